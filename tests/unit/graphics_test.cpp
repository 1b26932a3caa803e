// Software drawing or the GPU path, decided from a device folder laid out
// like /dev/dri and /sys/class/drm, Mesa's variables and the "graphics"
// setting; and the setting as settings.json gives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "shell/common/graphics.h"
#include "shell/common/settings_json.h"
#include "unit/temp_folder.h"

namespace k7m::shell {
namespace {

// A render node in the fake machine: its name and the driver its device is
// bound to ("": a node without a device link; "-": a device without a driver).
struct Node {
  std::string name;
  std::string driver;
};

class FakeMachine {
 public:
  FakeMachine() = default;
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  // Lays out dev/dri and sys/class/drm as the kernel does: the node's
  // device a link into the device tree, its driver a link to the driver's
  // folder on the bus. False where the file system makes no symbolic links.
  [[nodiscard]] bool lay_out(const std::vector<Node>& nodes, bool with_dri = true) {
    std::error_code error;
    std::filesystem::remove_all(root() / "dev");
    std::filesystem::remove_all(root() / "sys");
    if (with_dri) std::filesystem::create_directories(root() / "dev" / "dri");
    if (with_dri) std::ofstream(root() / "dev" / "dri" / "card0") << "";
    for (const Node& node : nodes) {
      std::ofstream(root() / "dev" / "dri" / node.name) << "";
      const auto drm = root() / "sys" / "class" / "drm" / node.name;
      std::filesystem::create_directories(drm);
      if (node.driver.empty()) continue;
      const auto device = root() / "sys" / "devices" / ("pci-" + node.name);
      std::filesystem::create_directories(device);
      std::filesystem::create_directory_symlink(device, drm / "device", error);
      if (!error && node.driver != "-") {
        std::filesystem::create_directory_symlink("../../bus/pci/drivers/" + node.driver,
                                                  device / "driver", error);
      }
      if (error) return false;
    }
    return true;
  }

  const std::filesystem::path& root() const { return folder_.path(); }

 private:
  test::TempFolder folder_{"k7m-graphics"};
};

TEST(Graphics, TheMachineTheEnvironmentAndTheSettingDecide) {
  const GraphicsEnvironment none;
  struct Case {
    const char* name;
    bool with_dri;
    std::vector<Node> nodes;
    GraphicsEnvironment environment;
    GraphicsSetting setting;
    Drawing drawing;
    std::string reason;
  } cases[] = {
      {"no /dev/dri", false, {}, none, GraphicsSetting::Auto, Drawing::Software,
       "no DRM render node in /dev/dri"},
      {"a display node only", true, {}, none, GraphicsSetting::Auto, Drawing::Software,
       "no DRM render node in /dev/dri"},
      {"vgem", true, {{"renderD128", "vgem"}}, none, GraphicsSetting::Auto, Drawing::Software,
       "no GPU behind the render nodes (renderD128: vgem)"},
      {"vkms and a node without a device", true, {{"renderD128", "vkms"}, {"renderD129", ""}},
       none, GraphicsSetting::Auto, Drawing::Software,
       "no GPU behind the render nodes (renderD128: vkms, renderD129: no driver)"},
      {"a device without a driver", true, {{"renderD128", "-"}}, none, GraphicsSetting::Auto,
       Drawing::Software, "no GPU behind the render nodes (renderD128: no driver)"},
      {"virtio_gpu", true, {{"renderD128", "virtio_gpu"}}, none, GraphicsSetting::Auto,
       Drawing::Software, "no GPU behind the render nodes (renderD128: virtio_gpu)"},
      {"i915", true, {{"renderD128", "i915"}}, none, GraphicsSetting::Auto, Drawing::Gpu,
       "renderD128: i915"},
      {"amdgpu behind vgem", true, {{"renderD128", "vgem"}, {"renderD129", "amdgpu"}}, none,
       GraphicsSetting::Auto, Drawing::Gpu, "renderD129: amdgpu"},
      {"LIBGL_ALWAYS_SOFTWARE=1", true, {{"renderD128", "i915"}}, {"1", std::nullopt},
       GraphicsSetting::Auto, Drawing::Software, "LIBGL_ALWAYS_SOFTWARE=1"},
      {"LIBGL_ALWAYS_SOFTWARE=true", true, {{"renderD128", "i915"}}, {"true", std::nullopt},
       GraphicsSetting::Auto, Drawing::Software, "LIBGL_ALWAYS_SOFTWARE=true"},
      {"LIBGL_ALWAYS_SOFTWARE=0", true, {{"renderD128", "i915"}}, {"0", std::nullopt},
       GraphicsSetting::Auto, Drawing::Gpu, "renderD128: i915"},
      {"GALLIUM_DRIVER=llvmpipe", true, {{"renderD128", "amdgpu"}}, {std::nullopt, "llvmpipe"},
       GraphicsSetting::Auto, Drawing::Software, "GALLIUM_DRIVER=llvmpipe"},
      {"GALLIUM_DRIVER=softpipe", true, {{"renderD128", "amdgpu"}}, {std::nullopt, "softpipe"},
       GraphicsSetting::Auto, Drawing::Software, "GALLIUM_DRIVER=softpipe"},
      {"GALLIUM_DRIVER=zink", true, {{"renderD128", "amdgpu"}}, {std::nullopt, "zink"},
       GraphicsSetting::Auto, Drawing::Gpu, "renderD128: amdgpu"},
      {"software over a GPU", true, {{"renderD128", "i915"}}, none, GraphicsSetting::Software,
       Drawing::Software, "\"graphics\": \"software\" in the settings"},
      {"gpu without one", false, {}, {"1", "llvmpipe"}, GraphicsSetting::Gpu, Drawing::Gpu,
       "\"graphics\": \"gpu\" in the settings"},
  };
  FakeMachine machine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!machine.lay_out(c.nodes, c.with_dri)) GTEST_SKIP() << "no symbolic links here";
    const DrawingChoice choice = choose_drawing(c.setting, machine.root(), c.environment);
    EXPECT_EQ(choice.drawing, c.drawing);
    EXPECT_EQ(choice.reason, c.reason);
  }
}

TEST(Graphics, TheSettingAsTheFileGivesIt) {
  constexpr char kFile[] = "/home/u/.config/x.voice/settings.json";
  const std::string unusable =
      std::string(kFile) + ": \"graphics\": expected \"auto\", \"software\" or \"gpu\", found ";
  struct Case {
    const char* name;
    std::optional<std::string> text;
    GraphicsSetting setting;
    std::optional<std::string> problem;
  } cases[] = {
      {"no file", std::nullopt, GraphicsSetting::Auto, std::nullopt},
      {"no key", "{\"toggle_mute\": \"Ctrl+Alt+K\"}", GraphicsSetting::Auto, std::nullopt},
      // The hotkeys' reader names a broken file; one line is enough.
      {"not JSON", "{\"graphics\": \"gpu\",", GraphicsSetting::Auto, std::nullopt},
      {"not an object", "[\"gpu\"]", GraphicsSetting::Auto, std::nullopt},
      {"auto", "{\"graphics\": \"auto\"}", GraphicsSetting::Auto, std::nullopt},
      {"software", "{\"graphics\": \"software\"}", GraphicsSetting::Software, std::nullopt},
      {"gpu", "{\"graphics\": \"gpu\", \"push_to_talk\": \"F9\"}", GraphicsSetting::Gpu,
       std::nullopt},
      {"unknown word", "{\"graphics\": \"fast\"}", GraphicsSetting::Auto,
       unusable + "\"fast\"; \"auto\" is used"},
      {"another case", "{\"graphics\": \"GPU\"}", GraphicsSetting::Auto,
       unusable + "\"GPU\"; \"auto\" is used"},
      {"not text", "{\"graphics\": true}", GraphicsSetting::Auto,
       unusable + "true; \"auto\" is used"},
      // Control bytes reach standard error escaped, on one line.
      {"control bytes", "{\"graphics\": \"\\u001b[2J\\n\\u007f\"}", GraphicsSetting::Auto,
       unusable + "\"\\u001b[2J\\n\\u007f\"; \"auto\" is used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GraphicsFromFile read = parse_user_settings(c.text, kFile).graphics;
    EXPECT_EQ(read.setting, c.setting);
    EXPECT_EQ(read.problem, c.problem.value_or(""));
  }
}

TEST(Graphics, TheFileIsReadWithOneLineOnlyForAnUnusableValue) {
  FakeMachine folder;
  const auto file = folder.root() / "settings.json";
  ::testing::internal::CaptureStderr();
  // Missing, then a folder: "auto" (the hotkeys alone name the folder).
  EXPECT_EQ(load_graphics_setting(read_settings_file(file).graphics), GraphicsSetting::Auto);
  std::filesystem::create_directory(file);
  EXPECT_EQ(load_graphics_setting(read_settings_file(file).graphics), GraphicsSetting::Auto);
  std::filesystem::remove(file);
  std::ofstream(file) << "{\"graphics\": \"software\"}";
  EXPECT_EQ(load_graphics_setting(read_settings_file(file).graphics), GraphicsSetting::Software);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  std::ofstream(file) << "{\"graphics\": \"none\"}";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_graphics_setting(read_settings_file(file).graphics), GraphicsSetting::Auto);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            file.string() +
                ": \"graphics\": expected \"auto\", \"software\" or \"gpu\", found \"none\"; "
                "\"auto\" is used\n");
}

}  // namespace
}  // namespace k7m::shell
