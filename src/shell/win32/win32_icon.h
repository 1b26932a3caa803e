// The default window icon out of the executable's icon resources.
#pragma once

#include <optional>

#include "shell/shell.h"

namespace k7m::shell::win32 {

// The resource id of the application's icon group.
inline constexpr int kAppIconResource = 32512;

// The pixels of an icon (an HICON), RGBA top-down. When no pixel carries
// alpha, transparency comes from the icon's mask. Nothing for a monochrome
// icon or when its bitmaps cannot be read.
std::optional<Icon> icon_pixels(void* icon);

}  // namespace k7m::shell::win32
