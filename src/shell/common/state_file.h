// The window state file: one placement record per window label, kept as
// pretty-printed JSON so that a person can read and mend it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace k7m::window_state {

// Everything the file holds about one window. Sizes are the inner size,
// positions the outer frame's, both in physical pixels. Only the size and
// the position (x, y) are ever applied back; the position before the latest
// move (prev_x, prev_y) and the flags are kept up to date because the file's
// layout has them, for its readers, and are never applied.
struct WindowRecord {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const WindowRecord&, const WindowRecord&) = default;
};

// Window label -> record. The transparent comparator allows lookups by
// std::string_view.
using Records = std::map<std::string, WindowRecord, std::less<>>;

// A genuine file is a few hundred bytes; anything beyond this is not ours and
// is ignored without being read whole.
inline constexpr std::uintmax_t kMaxStateFileBytes = 1u << 20;

// Reads the records out of a file's text. Whatever cannot be used gives no
// record: text that is not JSON or not an object gives none at all, and of the
// members only those whose value has all ten fields with the right type and
// range are kept (fields the writer does not know are ignored). Never throws.
Records parse_state_file(std::string_view text) noexcept;

// The file's text: a two-space indented object, labels in sorted order, the
// ten fields in their fixed order, ending with one newline. Labels that are
// not valid UTF-8 get U+FFFD in place of their bad bytes.
std::string serialize_state_file(const Records& records);

// Reads and parses the file. A missing, unreadable, oversized or non-regular
// file gives no records. Never throws.
Records read_state_file(const std::filesystem::path& file) noexcept;

// Creates the file's directory and its missing parents (private to the user),
// then replaces the whole file at once, so that a crash leaves either the old
// or the new file behind.
shell::Status write_state_file(const std::filesystem::path& file, const Records& records);

}  // namespace k7m::window_state
