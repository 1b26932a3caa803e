// The one window, its page and the rules the page lives under.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace k7m {

// Builds the window "main" with its web view; errors go back to the setup step.
shell::Status create_meeting_window(shell::App& app, bool start_minimized);

// Hands a script to the meeting page without waiting for it. Any thread.
void eval_page_command(shell::App& app, std::string_view script);

bool on_navigation(shell::App& app, const std::string& url);
shell::PermissionAnswer on_permission_request(shell::App& app, shell::PermissionKind kind,
                                              const std::string& url);

}  // namespace k7m
