/*
 * Turns wide strings the caller owns into narrow ones.
 */
#include "shell/win32/webview2_com.h"

namespace k7m::shell::win32 {

std::string take_string(LPWSTR text) {
  if (text == nullptr) return {};
  // Converted first: `text` dangles once freed.
  std::string out = narrow(text);
  ::CoTaskMemFree(text);
  return out;
}

}  // namespace k7m::shell::win32
