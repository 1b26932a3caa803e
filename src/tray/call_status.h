// Reading the call state back out of the page title.
#pragma once

#include <string_view>

namespace k7m {

// The action the microphone entry offers for this title: the two phrases are
// searched anywhere, case-sensitively, the muted one first.
std::string_view microphone_state_label(std::string_view title);

}  // namespace k7m
