// Tests are written against the default host; this rewrites them for the
// host a build was configured with, so they hold for every build.
#pragma once

#include <string>
#include <string_view>

#include "build_config.h"

namespace k7m::test {

inline std::string with_host(std::string_view text) {
  constexpr std::string_view kDefault = "k7m.example";
  std::string out;
  std::size_t pos = 0;
  for (auto hit = text.find(kDefault); hit != std::string_view::npos;
       hit = text.find(kDefault, pos)) {
    out.append(text.substr(pos, hit - pos)).append(build::kServiceHost);
    pos = hit + kDefault.size();
  }
  return out.append(text.substr(pos));
}

}  // namespace k7m::test
