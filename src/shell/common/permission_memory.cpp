#include "shell/common/permission_memory.h"

#include <array>
#include <cstdio>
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
  const std::string where = "the permission answers in " + file_.string();
  // Answers grant a page what the user would otherwise be asked about: only
  // a file nobody but the user could have written holds the user's answers.
  if (Status own = check_private_file(file_); !own) {
    report("not using " + where, own.error() + "; the prompt asks again");
    return;
  }
  auto text = read_small_file(file_, kMaxAnswersBytes);
  if (!text) {
    report("cannot read " + where, text.error() + "; the prompt asks again");
    return;
  }
  if (!text.value()) return;
  std::istringstream in(*text.value());
  std::string line;
  std::size_t unknown = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string answer, kind_name, origin, rest;
    if (!(words >> answer >> kind_name >> origin) || (words >> rest)) continue;
    const auto kind = kind_named(kind_name);
    if (!kind) {
      ++unknown;
      continue;
    }
    // Sharing the screen is asked every time, whatever a file says: the
    // program never writes such an answer, so one here was put by someone else.
    if (*kind == PermissionKind::ScreenCapture) continue;
    if ((answer != "allow" && answer != "deny") || !writable_origin(origin)) continue;
    answers_[{origin, *kind}] = answer == "allow";
  }
  if (unknown > 0) {
    report(where, std::to_string(unknown) + " line(s) of an unknown kind ignored");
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
    if (!writable_origin(key.first) || key.second == PermissionKind::ScreenCapture) continue;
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
