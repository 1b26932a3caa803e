#include "shell/atomic_file.h"

#include <string>
#include <system_error>

namespace k7m::shell {
namespace {

// "." + target name + "." + 16 lower-case hex digits + ".tmp", the names
// both implementations of replace_file_atomically() give their temporary
// files.
template <class Char>
bool is_temporary_of(const std::basic_string<Char>& name, const std::basic_string<Char>& target) {
  constexpr std::size_t kDigits = 16;
  const std::size_t expected = 1 + target.size() + 1 + kDigits + 4;
  if (name.size() != expected || name[0] != Char('.')) return false;
  if (name.compare(1, target.size(), target) != 0 || name[1 + target.size()] != Char('.')) {
    return false;
  }
  for (std::size_t i = 2 + target.size(); i < 2 + target.size() + kDigits; ++i) {
    const Char c = name[i];
    if (!((c >= Char('0') && c <= Char('9')) || (c >= Char('a') && c <= Char('f')))) return false;
  }
  const Char suffix[] = {Char('.'), Char('t'), Char('m'), Char('p')};
  return name.compare(expected - 4, 4, suffix, 4) == 0;
}

}  // namespace

std::string too_large(std::size_t max_bytes) {
  if (max_bytes >= (1u << 20) && max_bytes % (1u << 20) == 0) {
    return "it is larger than " + std::to_string(max_bytes >> 20) + " MiB";
  }
  if (max_bytes >= 1024 && max_bytes % 1024 == 0) {
    return "it is larger than " + std::to_string(max_bytes >> 10) + " KiB";
  }
  return "it is larger than " + std::to_string(max_bytes) + " bytes";
}

std::size_t remove_stale_temporary_files(const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto target_name = target.filename().native();
  if (target_name.empty()) return 0;
  std::size_t removed = 0;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().native();
    if (!is_temporary_of(name, target_name)) continue;
    // Only regular files of ours: a directory or link under that name is left alone.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::error_code removing;
    if (fs::remove(it->path(), removing)) ++removed;
  }
  return removed;
}

}  // namespace k7m::shell
