// What the user answered to the permission prompt, kept across runs as a
// browser keeps site permissions: an answer stays until the user asks for
// the answers to be forgotten. One line per answer in a small text file
// the user may also edit or delete:
//
//   allow notifications https://k7m.example
//   deny geolocation https://maps.example:8443
//
// Lines that do not read as an answer are dropped when the file is next
// written; a file that cannot be read or written leaves the answers for
// this run only, with one line on standard error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "shell/shell.h"

namespace k7m::shell {

// A file of answers is a few lines per site the user was asked about.
inline constexpr std::size_t kMaxAnswersBytes = 64 * 1024;

class PermissionMemory {
 public:
  // An empty `file` keeps the answers for this run only.
  explicit PermissionMemory(std::filesystem::path file);

  // The answer for an origin key ("https://host[:port]"), if one was given.
  std::optional<bool> answer(const std::string& origin, PermissionKind kind) const;
  void remember(const std::string& origin, PermissionKind kind, bool granted);
  // Every answer goes, from this run and from the file.
  Status forget_all();

  const std::filesystem::path& file() const { return file_; }

 private:
  void write();

  std::filesystem::path file_;
  std::map<std::pair<std::string, PermissionKind>, bool> answers_;
};

}  // namespace k7m::shell
