// Handing URLs to the user's default browser, the one way every part of the
// client does it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace k7m::shell {

// The opener hands only these to the desktop.
bool is_http_or_https(std::string_view url);

// The application's opener: `native` sees web addresses only. Anything else
// would reach the desktop as a file or a program to start (xdg-open and
// ShellExecute both take paths), so it is refused here, once for every
// platform, with an error.
std::unique_ptr<UrlOpener> web_only(std::unique_ptr<UrlOpener> native);

// The line open_in_browser() (shell.h) writes, for openers that finish
// their work later.
void report_browser_failure(const std::string& url, const std::string& error);

}  // namespace k7m::shell
