// The Linux pieces behind the components that are not plain Qt: the
// single-instance guard, X11 hotkeys and the XDG autostart entry.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/common/app_base.h"

namespace k7m::shell::qt {

// The guard, taken before QApplication exists.
std::unique_ptr<SingleInstance> acquire_single_instance(const std::string& identifier, int argc,
                                                        char** argv);

// `app_id`: the basename of the installed desktop entry, by which the
// desktop portal knows the program on Wayland.
std::unique_ptr<Hotkeys> make_hotkeys(App& app, const std::string& app_id);

std::unique_ptr<LoginItem> make_login_item(const AppContext& context,
                                           const std::vector<std::string>& args);

}  // namespace k7m::shell::qt
