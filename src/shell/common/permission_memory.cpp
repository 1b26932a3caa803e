#include "shell/common/permission_memory.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "shell/atomic_file.h"
#include "shell/log.h"

namespace k7m::shell {
namespace {

// The names in the file; they must never change, or answers are lost.
constexpr std::array<std::pair<PermissionKind, std::string_view>, 14> kKindNames{{
    {PermissionKind::Microphone, "microphone"},
    {PermissionKind::Camera, "camera"},
    {PermissionKind::Geolocation, "geolocation"},
    {PermissionKind::Notifications, "notifications"},
    {PermissionKind::OtherSensors, "sensors"},
    {PermissionKind::ClipboardRead, "clipboard-read"},
    {PermissionKind::MultipleAutomaticDownloads, "downloads"},
    {PermissionKind::FileReadWrite, "files"},
    {PermissionKind::Autoplay, "autoplay"},
    {PermissionKind::LocalFonts, "local-fonts"},
    {PermissionKind::MidiSysex, "midi-sysex"},
    {PermissionKind::WindowManagement, "window-management"},
    {PermissionKind::ScreenCapture, "screen-capture"},
    {PermissionKind::Other, "other"},
}};

std::optional<PermissionKind> kind_named(std::string_view name) {
  for (const auto& [kind, kind_name] : kKindNames) {
    if (kind_name == name) return kind;
  }
  return std::nullopt;
}

std::string_view name_of(PermissionKind kind) {
  for (const auto& [known, name] : kKindNames) {
    if (known == kind) return name;
  }
  return "other";
}

// An origin key is one word of printable ASCII, so that a line always reads
// back as the answer it was written for.
bool writable_origin(std::string_view origin) {
  if (origin.empty()) return false;
  for (char c : origin) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

void report(const std::string& what, const std::string& why) {
  log_line(what + ": " + why);
}

}  // namespace

PermissionMemory::PermissionMemory(std::filesystem::path file) : file_(std::move(file)) {
  if (file_.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return;
  std::ifstream in(file_);
  if (!in) {
    report("cannot read the permission answers in " + file_.string(),
           "the prompt asks again this run");
    return;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string answer, kind_name, origin, rest;
    if (!(words >> answer >> kind_name >> origin) || (words >> rest)) continue;
    const auto kind = kind_named(kind_name);
    if (!kind || (answer != "allow" && answer != "deny") || !writable_origin(origin)) continue;
    answers_[{origin, *kind}] = answer == "allow";
  }
}

std::optional<bool> PermissionMemory::answer(const std::string& origin, PermissionKind kind) const {
  const auto it = answers_.find({origin, kind});
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

void PermissionMemory::remember(const std::string& origin, PermissionKind kind, bool granted) {
  const auto it = answers_.find({origin, kind});
  if (it != answers_.end() && it->second == granted) return;
  answers_[{origin, kind}] = granted;
  write();
}

Status PermissionMemory::forget_all() {
  answers_.clear();
  if (file_.empty()) return {};
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  if (ec) return Error{"cannot remove " + file_.string() + ": " + ec.message()};
  return {};
}

void PermissionMemory::write() {
  if (file_.empty()) return;
  std::string text;
  for (const auto& [key, granted] : answers_) {
    if (!writable_origin(key.first)) continue;
    text += granted ? "allow " : "deny ";
    text += name_of(key.second);
    text += ' ';
    text += key.first;
    text += '\n';
  }
  Status written = create_private_directories(file_.parent_path());
  if (written) written = replace_file_atomically(file_, text);
  if (!written) {
    report("cannot keep the permission answers", written.error() + " (kept for this run only)");
  }
}

}  // namespace k7m::shell
