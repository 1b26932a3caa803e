// Process entry: assemble the shell, build the application, run the loop.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

#include "app/lifecycle.h"
#include "app/start_args.h"
#include "product/identity.h"
#include "shell/user_config.h"
#include "shortcuts/hotkey_settings.h"

namespace k7m::assets {
extern const std::string_view kOfflinePage;
}

namespace {

k7m::shell::AppContext app_context() {
  k7m::shell::AppContext context;
  context.product_name = std::string(k7m::identity::kProductName);
  context.local_name = std::string(k7m::identity::kAppTitle);
  context.identifier = std::string(k7m::identity::kAppIdentifier);
  context.default_icon = k7m::shell::load_default_icon();
  context.offline_page = k7m::assets::kOfflinePage;
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  const bool minimized = k7m::start_minimized(k7m::args_from_main(argc, argv));

  // Without a configuration folder there is no settings file: the built-in
  // settings, and a line saying why.
  std::optional<std::filesystem::path> settings_file;
  if (auto folder = k7m::shell::user_config_dir(k7m::identity::kAppIdentifier); folder) {
    settings_file = folder.value() / k7m::hotkeys::kSettingsFileName;
  } else {
    std::fprintf(stderr, "no settings file: %s\n", folder.error().c_str());
    std::fflush(stderr);
  }

  auto builder = k7m::shell::create_app_builder(argc, argv);
  for (auto& component : k7m::components()) builder->component(std::move(component));
  builder->setup([minimized, settings_file](k7m::shell::App& app) {
    return k7m::setup(app, minimized, settings_file);
  });

  k7m::shell::AppContext context = app_context();
  context.settings_file = settings_file;
  auto app = builder->build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "error while building %s: %s\n",
                 std::string(k7m::identity::kProductName).c_str(), app.error().c_str());
    std::fflush(stderr);
    std::abort();
  }
  return app.value()->run();
}
