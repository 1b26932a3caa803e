// UTF-8 <-> UTF-16 at the Win32 boundary, and the system's own words for its
// error codes. No Windows types: wchar_t strings are UTF-16 on Windows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace k7m::shell::win32 {

// Invalid UTF-8 becomes U+FFFD; the result holds no embedded terminator
// unless the input did.
std::wstring widen(std::string_view utf8);

// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// FormatMessage's text for a Win32 error code, as UTF-8, with the code.
std::string system_error_text(std::uint32_t code);

// The same for an HRESULT, with the code in hexadecimal.
std::string hresult_text(std::int32_t hr);

}  // namespace k7m::shell::win32
