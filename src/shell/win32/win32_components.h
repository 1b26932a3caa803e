// The small components of the Windows shell that need no state of the
// application: URL opener and clipboard.
#pragma once

#include <memory>

#include "shell/shell.h"

namespace k7m::shell::win32 {

std::unique_ptr<UrlOpener> make_url_opener();
std::unique_ptr<Clipboard> make_clipboard();

}  // namespace k7m::shell::win32
