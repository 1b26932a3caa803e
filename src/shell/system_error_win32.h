// The system's own words for a Win32 error code, for the shell layer's
// Windows files; the backend has its own in win32/.
#pragma once

#include <string>

namespace k7m::shell {

// The text FormatMessage gives for `code`, as UTF-8, with the code beside
// it ("Access is denied. (5)").
std::string system_error_text(unsigned long code);

}  // namespace k7m::shell
