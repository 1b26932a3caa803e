// The Linux pieces behind the components that are not plain Qt: the
// single-instance guard, X11 hotkeys and the XDG autostart entry.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace k7m::shell::qt {

class QtApp;

// Takes the guard, or hands over to the running copy and ends the process
// with status 0. Runs before QApplication exists.
std::shared_ptr<void> take_single_instance(const std::string& identifier, int argc, char** argv);

// Starts listening for later copies in the running one.
std::shared_ptr<void> serve_reactivation(
    QtApp& app, std::shared_ptr<void> guard,
    std::function<void(App&, std::vector<std::string>, std::string)> on_reactivate);

std::unique_ptr<Hotkeys> make_hotkeys(QtApp& app);

std::unique_ptr<LoginItem> make_login_item(const AppContext& context,
                                           const std::vector<std::string>& args);

}  // namespace k7m::shell::qt
