// Telling the user, not only standard error, that the WebView2 Runtime is
// missing: a GUI program's error lines reach nobody unless its stream is
// redirected, and without the runtime the program cannot show its window.
#pragma once

#include <string>
#include <string_view>

namespace k7m::shell::win32 {

// Shows a modal error box, in Russian, naming the program (`title`, its
// name for the user), the missing Microsoft Edge WebView2 Runtime and where
// to get it, and returns when the user closes it. Main thread; for the
// missing runtime only, not for other failures.
void tell_user_webview2_is_missing(std::string_view title);

// The text of that box (UTF-16), for tests that read it back; its caption
// is the title.
std::wstring webview2_missing_text(std::string_view title);

}  // namespace k7m::shell::win32
