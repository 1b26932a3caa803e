/*
 * Keeps the program's log: each line goes to standard error and, while a log file is open, to that
 * file with a UTC time stamp. One process-wide logger holds the file handle, and its mutex lets
 * threads log at once. Opening closes the previous file first, then makes the directory, rotates,
 * writes the first line and only then hands the new handle to the logger, so a failure on the way
 * leaves logging on standard error alone. The remaining functions build text fit for a log,
 * leaving out flag values and most of a URL.
 */
#include "shell/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

#include "shell/atomic_file.h"
#include "shell/url.h"

namespace k7m::shell {
namespace {

namespace fs = std::filesystem;

// A host name has at most 253 characters; anything longer is not one.
constexpr std::size_t kShownHostChars = 253;

// The mutex guards both other fields. The path text outlives the handle, so that a failed write
// can still name its file after closing it.
struct Logger {
  std::mutex mutex;
  log_native::Handle file = log_native::kNoHandle;
  std::string file_text;
};

Logger& logger() {
  // Never destroyed: lines may still come while statics are torn down.
  static Logger* const instance = new Logger;
  return *instance;
}

std::string text_of(const fs::path& path) {
  const auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

// One entry is one line of the file, whatever an error text holds.
std::string single_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Where char is signed, UTF-8 bytes from 0x80 up would compare below 0x20 and be blanked; the
    // cast keeps them.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  return out;
}

void write_standard_error(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// With the logger's lock held.
void close_file(Logger& l) {
  if (l.file == log_native::kNoHandle) return;
  log_native::close(l.file);
  l.file = log_native::kNoHandle;
}

bool plain_flag_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

void log_line(std::string_view line) {
  // Taken before the lock, so the stamp does not include the wait for other threads; neighbouring
  // entries may therefore be slightly out of order.
  const auto now = std::chrono::system_clock::now();
  std::string text(line);
  text += '\n';
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  write_standard_error(text);
  if (l.file == log_native::kNoHandle) return;
  const Status written =
      log_native::append(l.file, log_time_stamp(now) + " " + single_line(line) + "\n");
  if (!written) {
    // One failed append ends file logging until open_log_file runs again. The notice goes straight
    // to standard error, since log_line would lock the mutex already held here.
    close_file(l);
    write_standard_error("log file unavailable: " + l.file_text + ": " + written.error() + "\n");
  }
}

void log_printf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  // The measuring pass uses up its argument list, so the formatting pass needs a copy.
  va_copy(again, args);
  const int needed = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (needed > 0) {
    // vsnprintf also writes a terminating null: 3 characters need a buffer of 4, cut back to 3
    // afterwards. A format error or empty result logs an empty line.
    text.resize(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<std::size_t>(needed));
  }
  va_end(again);
  log_line(text);
}

Status open_log_file(const fs::path& dir, std::string_view first_line) {
  const fs::path file = dir / kLogFileName;
  Logger& l = logger();
  {
    // The lock covers only the closing; lines logged until the new handle is set below reach
    // standard error only.
    std::lock_guard lock(l.mutex);
    close_file(l);
  }
  if (Status made = create_private_directories(dir); !made) return made;
  log_native::rotate(file);
  auto opened = log_native::open_append(file);
  if (!opened) return Error{text_of(file) + ": " + opened.error()};
  const Status written = log_native::append(
      opened.value(),
      log_time_stamp(std::chrono::system_clock::now()) + " " + single_line(first_line) + "\n");
  if (!written) {
    log_native::close(opened.value());
    return Error{text_of(file) + ": " + written.error()};
  }
  std::lock_guard lock(l.mutex);
  l.file = opened.value();
  l.file_text = text_of(file);
  return {};
}

void close_log_file() {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  close_file(l);
}

std::string log_time_stamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so the time of day is never negative: 1 ms
  // before the epoch gives 23:59:59.999 on the previous day.
  const auto ms = floor<milliseconds>(when);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss time{ms - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return text;
}

std::string log_first_line(std::string_view product, std::string_view version,
                           std::string_view platform, std::string_view engine,
                           const std::vector<std::string>& args) {
  std::string flags;
  // Starts at 1 to skip the program's name. Arguments without a leading dash are left out
  // entirely, and "--name=value" becomes "--name=…".
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.empty() || arg.front() != '-') continue;
    const auto equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    if (!plain_flag_name(name)) continue;
    if (!flags.empty()) flags += ' ';
    flags += name;
    if (equals != std::string_view::npos) flags += "=…";
  }
  std::string line(product);
  line += ' ';
  line += version;
  line += " on ";
  line += platform;
  line += "; web engine: ";
  line += engine;
  line += "; flags: ";
  line += flags.empty() ? "none" : flags;
  return single_line(line);
}

std::string loggable_url(std::string_view url) {
  const auto parts = parse_url(url);
  if (!parts) return "(not a URL)";
  std::string shown(parts->scheme);
  if (!parts->has_authority) return single_line(shown + ":…");
  shown += "://";
  shown += parts->host.substr(0, kShownHostChars);
  if (!parts->port.empty() && parts->well_formed_port && parts->port.size() <= 5) {
    shown += ':';
    shown += parts->port;
  }
  // Whatever follows the authority (path, query, fragment) may name a room.
  const std::size_t authority = parts->scheme.size() + 3;
  // Searching from the start would find the slashes of "://"; for "https" the search begins at 5 +
  // 3 = 8. A lone trailing delimiter is shown as "/", with more behind it as "/…".
  const std::size_t rest = url.find_first_of("/?#", authority);
  if (rest != std::string_view::npos && rest + 1 < url.size()) shown += "/…";
  else if (rest != std::string_view::npos) shown += '/';
  return single_line(shown);
}

}  // namespace k7m::shell
