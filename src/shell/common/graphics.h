// How the window and the web engine draw: in software, or on the engine's
// GPU path. Software costs far less where there is no GPU (Mesa's llvmpipe
// standing in for one: bench/README.md), the GPU path serves video tiles and
// screen shares better where there is one. The choice is made at start,
// before any toolkit exists, from what the machine shows in its device
// folders and environment, without opening an OpenGL context.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace k7m::shell {

enum class Drawing { Software, Gpu };

// The environment variables of Mesa that force software rendering
// (https://docs.mesa3d.org/envvars.html); nothing: not set.
struct GraphicsEnvironment {
  std::optional<std::string> libgl_always_software;  // LIBGL_ALWAYS_SOFTWARE
  std::optional<std::string> gallium_driver;          // GALLIUM_DRIVER
};

struct DrawingChoice {
  Drawing drawing = Drawing::Software;
  // Why, in a few words, for diagnostics.
  std::string reason;
};

// Decides from the setting and, on "auto", from the machine: `root` is the
// folder holding dev/dri and sys/class/drm ("/" for the real machine; a
// test lays out a temporary one). Reads directory entries and symbolic links
// only.
DrawingChoice choose_drawing(GraphicsSetting setting, const std::filesystem::path& root,
                             const GraphicsEnvironment& environment);

// The command-line switches, for Chromium's browser process, that carry the
// setting to a web engine which picks its own way of drawing (WebView2 on
// Windows: there are no device folders to judge the machine by, and the
// engine judges it better): "software" turns its GPU off, "auto" and "gpu"
// leave the choice to the engine. Empty: no switch.
std::string_view engine_browser_arguments(GraphicsSetting setting);

// The setting as the settings file gave it (shell.h: GraphicsFromFile); the
// line about an unusable value, if any, goes to the log.
GraphicsSetting load_graphics_setting(const GraphicsFromFile& from_file);

// The word the settings file gives for each setting: "auto", "software", "gpu".
std::string_view graphics_setting_name(GraphicsSetting setting);

}  // namespace k7m::shell
