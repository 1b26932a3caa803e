// Launch at login on Linux desktops: a desktop entry in the user's autostart
// directory, the way freedesktop.org's "Desktop Application Autostart"
// document describes it.
// Plain C++ without Qt, so that it can be tested on its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace k7m::shell::qt {

// The value of an Exec key that starts `program` (an absolute path) with
// `args`, quoted and escaped for a desktop entry file (freedesktop.org
// "Desktop Entry" document, "The Exec key" and "Possible value types"). Fails
// for what a desktop entry cannot carry safely: a relative program path,
// control characters, text that is not UTF-8, or a program path that holds
// both "%" and "=".
Result<std::string> desktop_exec_line(const std::string& program,
                                      const std::vector<std::string>& args);

// The entry "<identifier>.desktop" in $XDG_CONFIG_HOME/autostart, or in
// ~/.config/autostart when XDG_CONFIG_HOME is unset, empty or relative. The
// environment is read at each call.
class XdgAutostart final : public LoginItem {
 public:
  // `identifier` names the file and the icon; `product_name` is the entry's
  // Name and `russian_name` its Name[ru] (left out when empty); `executable`
  // must be an absolute path, started with `args`.
  XdgAutostart(std::string identifier, std::string product_name, std::string executable,
               std::vector<std::string> args, std::string russian_name = {});

  // True when our entry exists and is switched off neither by Hidden=true
  // nor by X-GNOME-Autostart-enabled=false.
  Result<bool> is_enabled() override;
  // Writes the entry atomically, creating the directory if needed.
  Status enable() override;
  // Removes our entry; nothing to remove is success.
  Status disable() override;

  Result<std::filesystem::path> entry_path() const;

 private:
  std::string identifier_;
  std::string product_name_;
  std::string executable_;
  std::vector<std::string> args_;
  std::string russian_name_;
};

}  // namespace k7m::shell::qt
