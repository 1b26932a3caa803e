// What the log says about this system, and where it goes, on Linux.
#include <QString>
#include <QSysInfo>
#include <QtWebEngineCore/qtwebenginecoreglobal.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/log.h"
#include "shell/qt/xdg_paths.h"

namespace k7m::shell {
namespace {

std::string environment_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

Result<std::filesystem::path> log_directory(std::string_view identifier) {
  return qt::state_home() / std::filesystem::path(identifier);
}

std::string platform_description() {
  // The session decides how tray, hotkeys and windows work, so support
  // needs it as much as the distribution.
  return QSysInfo::prettyProductName().toStdString() + ", kernel " +
         QSysInfo::kernelVersion().toStdString() + " " +
         QSysInfo::currentCpuArchitecture().toStdString() + ", session " +
         environment_or("XDG_SESSION_TYPE", "unknown") + " " +
         environment_or("XDG_CURRENT_DESKTOP", "(no desktop named)");
}

std::string web_engine_description() {
  return std::string("Qt WebEngine ") + qWebEngineVersion() + " (Chromium " +
         qWebEngineChromiumVersion() + ")";
}

void print_for_user(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void keep_crash_dumps(const std::filesystem::path& /*dir*/) {}

}  // namespace k7m::shell
