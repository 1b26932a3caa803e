// Process entry: assemble the shell, build the application, run the loop.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/lifecycle.h"
#include "app/start_args.h"
#include "product/identity.h"
#include "shell/log.h"
#include "shell/user_config.h"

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

// Opens the log before anything else has something to say, so that support
// sees every line of the run; without it the lines still reach standard
// error, with one more saying why there is no log.
void open_log(const std::vector<std::string>& args) {
  namespace shell = k7m::shell;
  auto dir = shell::log_directory(k7m::identity::kAppIdentifier);
  if (!dir) {
    shell::log_line("log file unavailable: " + dir.error());
    return;
  }
  const std::string first_line = shell::log_first_line(
      k7m::identity::kProductName, k7m::identity::kVersion, shell::platform_description(),
      shell::web_engine_description(), args);
  if (shell::Status opened = shell::open_log_file(dir.value(), first_line); !opened) {
    shell::log_line("log file unavailable: " + opened.error());
  }
  shell::keep_crash_dumps(dir.value());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = k7m::args_from_main(argc, argv);
  // Nothing else starts: no log, no window, no hand-over to a running copy.
  if (k7m::asks_for_version(args)) {
    k7m::shell::print_for_user(k7m::version_text() + "\n");
    return 0;
  }
  // The builder comes first: on Windows it connects standard error.
  auto builder = k7m::shell::create_app_builder(argc, argv);
  open_log(args);
  const bool minimized = k7m::start_minimized(args);

  // Without a configuration folder there is no settings file: the built-in
  // settings, and a line saying why.
  // Read once, here: the shell takes its value before the toolkit starts, the
  // hotkeys theirs in the setup step.
  k7m::shell::UserSettings settings;
  if (auto folder = k7m::shell::user_config_dir(k7m::identity::kAppIdentifier); folder) {
    settings = k7m::shell::read_user_settings(folder.value());
  } else {
    k7m::shell::log_line("no settings file: " + folder.error());
  }

  for (auto& component : k7m::components()) builder->component(std::move(component));
  builder->setup([minimized, hotkeys = std::move(settings.hotkeys)](k7m::shell::App& app) {
    return k7m::setup(app, minimized, hotkeys);
  });

  k7m::shell::AppContext context = app_context();
  context.graphics = std::move(settings.graphics);
  auto app = builder->build(std::move(context));
  if (!app) {
    k7m::shell::log_line("error while building " + std::string(k7m::identity::kProductName) +
                         ": " + app.error());
    std::abort();
  }
  return app.value()->run();
}
