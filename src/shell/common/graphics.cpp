#include "shell/common/graphics.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cstdio>
#include <system_error>
#include <vector>

#include "shell/url.h"
#include "shell/log.h"

namespace k7m::shell {
namespace {

bool is_one_of(const std::optional<std::string>& value,
               std::initializer_list<std::string_view> words) {
  return value && std::any_of(words.begin(), words.end(), [&](std::string_view word) {
           return equal_ignoring_ascii_case(*value, word);
         });
}

// Mesa reads LIBGL_ALWAYS_SOFTWARE as a yes/no word
// (https://docs.mesa3d.org/envvars.html: "if set to 1, true or yes").
bool says_yes(const std::optional<std::string>& value) {
  return is_one_of(value, {"1", "true", "yes", "y"});
}

// Gallium's software rasterizers, by the names GALLIUM_DRIVER takes.
bool names_software_rasterizer(const std::optional<std::string>& value) {
  return is_one_of(value, {"llvmpipe", "softpipe", "swr"});
}

// Kernel drivers whose render node does not mean a GPU worth drawing on:
// vgem and vkms render nothing (Mesa renders on the CPU behind them), the
// display-only adapters of virtual machines have no 3D engine, and the
// virtual GPUs of virtio and VMware have one only when the host passes it
// through, which cannot be told without opening the device; without it
// Mesa falls back to llvmpipe, the costly case that software drawing avoids.
// Every other driver (i915, xe, amdgpu, radeon, nouveau, nvidia, msm,
// panfrost, v3d, ...) counts as a GPU: hardware drivers are many and keep
// coming, virtual ones are few. "graphics": "gpu" overrides.
constexpr std::array<std::string_view, 12> kNoGpuDrivers = {
    "vgem",  "vkms",      "virtio_gpu", "vmwgfx",     "vboxvideo", "qxl",
    "bochs", "bochs-drm", "cirrus",     "simpledrm", "hyperv_drm", "udl"};

bool is_no_gpu_driver(std::string_view driver) {
  return std::find(kNoGpuDrivers.begin(), kNoGpuDrivers.end(), driver) != kNoGpuDrivers.end();
}

// The DRM render nodes (renderD128, ...) in root/dev/dri, sorted: the nodes
// Mesa renders through (https://docs.kernel.org/gpu/drm-uapi.html#render-nodes).
std::vector<std::string> render_nodes(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code error;
  std::filesystem::directory_iterator it(root / "dev" / "dri", error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.rfind("renderD", 0) == 0) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The kernel driver behind a render node: the last element of the link
// "driver" that the driver model puts in a bound device's sysfs folder
// (https://docs.kernel.org/driver-api/driver-model/binding.html), reached
// through the node's "device" link. Empty where there is no device or no
// driver bound to it.
std::string node_driver(const std::filesystem::path& root, const std::string& node) {
  std::error_code error;
  const auto target =
      std::filesystem::read_symlink(root / "sys" / "class" / "drm" / node / "device" / "driver",
                                    error);
  if (error) return {};
  return target.filename().string();
}

}  // namespace

DrawingChoice choose_drawing(GraphicsSetting setting, const std::filesystem::path& root,
                             const GraphicsEnvironment& environment) {
  if (setting == GraphicsSetting::Software) {
    return {Drawing::Software, "\"graphics\": \"software\" in the settings"};
  }
  if (setting == GraphicsSetting::Gpu) {
    return {Drawing::Gpu, "\"graphics\": \"gpu\" in the settings"};
  }
  if (says_yes(environment.libgl_always_software)) {
    return {Drawing::Software, "LIBGL_ALWAYS_SOFTWARE=" + *environment.libgl_always_software};
  }
  if (names_software_rasterizer(environment.gallium_driver)) {
    return {Drawing::Software, "GALLIUM_DRIVER=" + *environment.gallium_driver};
  }
  const std::vector<std::string> nodes = render_nodes(root);
  if (nodes.empty()) return {Drawing::Software, "no DRM render node in /dev/dri"};
  std::string seen;
  for (const std::string& node : nodes) {
    const std::string driver = node_driver(root, node);
    if (!driver.empty() && !is_no_gpu_driver(driver)) {
      return {Drawing::Gpu, node + ": " + driver};
    }
    if (!seen.empty()) seen += ", ";
    seen += node + ": " + (driver.empty() ? std::string("no driver") : driver);
  }
  return {Drawing::Software, "no GPU behind the render nodes (" + seen + ")"};
}

std::string_view engine_browser_arguments(GraphicsSetting setting) {
  // Chromium's switch that turns GPU acceleration off: the compositor and
  // the page draw in software, and no GPU process starts.
  return setting == GraphicsSetting::Software ? "--disable-gpu" : "";
}

std::string_view graphics_setting_name(GraphicsSetting setting) {
  switch (setting) {
    case GraphicsSetting::Software:
      return "software";
    case GraphicsSetting::Gpu:
      return "gpu";
    case GraphicsSetting::Auto:
      break;
  }
  return "auto";
}

GraphicsSetting load_graphics_setting(const GraphicsFromFile& from_file) {
  if (!from_file.problem.empty()) log_line(from_file.problem);
  return from_file.setting;
}

}  // namespace k7m::shell
