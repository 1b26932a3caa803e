// From start-up to exit: the assembly, the setup step and what keeps the
// program alive in the tray.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace k7m {

// A later launch: its arguments and directory mean nothing, it only brings
// the window back.
void on_reactivate(shell::App& app, std::vector<std::string> args, std::string cwd);

// The setup step: tray, meeting window, hotkeys. The hotkeys are the ones
// the settings file asks for, where there is one.
shell::Status setup(shell::App& app, bool start_minimized,
                    const shell::HotkeysFromFile& settings = {});

// The six components, in the order they must be initialised.
std::vector<shell::Component> components();

}  // namespace k7m
