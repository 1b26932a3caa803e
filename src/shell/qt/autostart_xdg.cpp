#include "shell/qt/autostart_xdg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "shell/atomic_file.h"
#include "shell/qt/xdg_paths.h"

namespace k7m::shell::qt {

namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& path) {
  const auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

Error failure(const std::string& what, const fs::path& path, int err) {
  return Error{what + " '" + text_of(path) + "': " +
               std::error_code(err, std::generic_category()).message()};
}

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// Well-formed UTF-8 (RFC 3629): desktop entry files are UTF-8 throughout,
// and readers reject the whole file over one bad sequence.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t more = 0;
    char32_t code = 0;
    char32_t lowest = 0;
    if ((lead & 0xe0) == 0xc0) {
      more = 1;
      code = lead & 0x1f;
      lowest = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
      more = 2;
      code = lead & 0x0f;
      lowest = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
      more = 3;
      code = lead & 0x07;
      lowest = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i <= more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += more + 1;
  }
  return true;
}

std::optional<std::string> unrepresentable(std::string_view what, std::string_view text) {
  if (has_control_character(text)) return std::string(what) + " contains a control character";
  if (!is_utf8(text)) return std::string(what) + " is not valid UTF-8";
  return std::nullopt;
}

// One word of an Exec value before the general string escaping.
std::string exec_word(std::string_view word) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quoted = word.empty() || word.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quoted) out += '"';
  for (const char c : word) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    // "%%" is the field code of a literal percent sign, quoted or not.
    if (c == '%') out += '%';
    out += c;
  }
  if (quoted) out += '"';
  return out;
}

// Values of type string and localestring: "\\" is the escape of a backslash
// (freedesktop.org "Desktop Entry" document, "Possible value types"). The callers have
// already refused the characters that would need \n, \t or \r.
std::string escape_value(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Whether the entry is switched off the ways desktops honour: Hidden=true
// (freedesktop.org "Desktop Application Autostart": the entry is treated as
// deleted) and GNOME's own switch, X-GNOME-Autostart-enabled=false, which
// GNOME's and other sessions' autostart settings write instead of removing
// the entry. Read leniently, since the user or a settings tool may have
// edited the file: CRLF line ends, a byte order mark and blanks around "="
// are accepted. A value that is no boolean leaves the key's default.
bool switched_off(std::string_view text) {
  if (text.substr(0, 3) == "\xef\xbb\xbf") text.remove_prefix(3);
  bool in_main_group = false;
  bool hidden = false;
  bool enabled = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!in_main_group || equals == std::string_view::npos) continue;
    const auto key = trim(line.substr(0, equals));
    const auto value = trim(line.substr(equals + 1));
    const bool is_true = value == "true" || value == "1";
    const bool is_false = value == "false" || value == "0";
    if (!is_true && !is_false) continue;
    if (key == "Hidden") {
      hidden = is_true;
    } else if (key == "X-GNOME-Autostart-enabled") {
      enabled = is_true;
    }
  }
  return hidden || !enabled;
}

// A desktop entry is a few hundred bytes; anything near this is not ours.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// The entry's text, or nothing when there is no entry: none under that name,
// or a non-directory where the directory should be. The entry may be a
// symlink to a regular file (dotfile managers make those), but a FIFO would
// block the start and a device would feed it without end, so only a regular
// file of sane size is read; the checks run on the opened file, and the
// non-blocking open never waits for a FIFO's writer.
Result<std::optional<std::string>> read_entry(const fs::path& path) {
  // Some devices act on being opened; leave every non-regular file unopened.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Error{"'" + path.string() + "' is not a regular file"};
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>();
    return failure("cannot open", path, err);
  }
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return failure("cannot inspect", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{"'" + path.string() + "' is not a regular file"};
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    if (text.size() > kMaxEntryBytes) {
      ::close(fd);
      return Error{"'" + path.string() + "' is larger than a desktop entry can be"};
    }
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failure("cannot read", path, err);
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<std::string> desktop_exec_line(const std::string& program,
                                      const std::vector<std::string>& args) {
  if (auto bad = unrepresentable("the program path", program)) return Error{*bad};
  if (program.empty() || program.front() != '/') {
    return Error{"the program path '" + program + "' is not absolute"};
  }
  for (const auto& arg : args) {
    if (auto bad = unrepresentable("an argument", arg)) return Error{*bad};
  }

  std::string line;
  // GLib (seen with 2.74) looks for the first word as a file before it
  // replaces "%%", finds none and drops the whole entry; env starts such a
  // program instead, but takes a word with "=" for a variable assignment
  // (env(1): "env [OPTION]... [-] [NAME=VALUE]... [COMMAND [ARG]...]").
  if (program.find('%') != std::string::npos) {
    if (program.find('=') != std::string::npos) {
      return Error{"the program path '" + program +
                   "' holds both '%' and '=', which no launcher starts reliably"};
    }
    line = "env ";
  }
  line += exec_word(program);
  for (const auto& arg : args) line += ' ' + exec_word(arg);
  return escape_value(line);
}

XdgAutostart::XdgAutostart(std::string identifier, std::string product_name,
                           std::string executable, std::vector<std::string> args,
                           std::string russian_name)
    : identifier_(std::move(identifier)),
      product_name_(std::move(product_name)),
      executable_(std::move(executable)),
      args_(std::move(args)),
      russian_name_(std::move(russian_name)) {}

Result<fs::path> XdgAutostart::entry_path() const {
  // The identifier becomes a file name: keep it to the characters of a
  // desktop file ID, so that it can never leave the directory.
  const bool plain =
      !identifier_.empty() && identifier_.front() != '.' &&
      identifier_.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                    "0123456789._-") == std::string::npos;
  if (!plain) return Error{"the identifier '" + identifier_ + "' cannot name a desktop entry"};
  auto base = find_base_dir(XdgBase::Config);
  if (!base) return Error{base.error()};
  return base.value() / "autostart" / (identifier_ + ".desktop");
}

Result<bool> XdgAutostart::is_enabled() {
  auto path = entry_path();
  if (!path) return Error{path.error()};
  auto text = read_entry(path.value());
  if (!text) return Error{text.error()};
  return text.value().has_value() && !switched_off(*text.value());
}

Status XdgAutostart::enable() {
  auto path = entry_path();
  if (!path) return Error{path.error()};
  auto exec = desktop_exec_line(executable_, args_);
  if (!exec) return Error{exec.error()};
  if (product_name_.empty()) return Error{"the product name is empty"};
  if (auto bad = unrepresentable("the product name", product_name_)) return Error{*bad};

  std::string localized;
  if (!russian_name_.empty()) {
    if (auto bad = unrepresentable("the Russian name", russian_name_)) return Error{*bad};
    localized = "Name[ru]=" + escape_value(russian_name_) + "\n";
  }
  const std::string text = "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=" + escape_value(product_name_) + "\n" + localized +
                           "Exec=" + exec.value() + "\n"
                           "Icon=" + identifier_ + "\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n";
  if (auto made = create_private_directories(path.value().parent_path()); !made) return made;
  return replace_file_atomically(path.value(), text);
}

Status XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return Error{path.error()};
  if (::unlink(path.value().c_str()) == 0) return Status::ok();
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) return Status::ok();
  return failure("cannot remove", path.value(), err);
}

}  // namespace k7m::shell::qt
