// The program's lines for the user and for support. Each goes to standard
// error as it is (a redirected stream, a terminal) and, once the log file is
// open, with a time stamp to a file the user can send: a GUI program started
// from a menu or at login has no standard error anyone reads.
//
// A line is the program's own text: never page content, clipboard text or a
// URL that may carry a room code (loggable_url() shows where a URL went).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

#if defined(__GNUC__)
#define K7M_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))
#else
#define K7M_PRINTF_FORMAT(format_index, first_arg)
#endif

namespace k7m::shell {

// Writes `line` (no trailing newline) to standard error and to the log
// file, each in one piece. Callable from any thread; never blocks on the
// file beyond one write.
void log_line(std::string_view line);
// The same with printf formatting.
void log_printf(const char* format, ...) K7M_PRINTF_FORMAT(1, 2);

inline constexpr std::string_view kLogFileName = "k7m-voice.log";
// A start that finds the log larger than this moves it aside, as
// k7m-voice.log.1, and the one before that to k7m-voice.log.2.
inline constexpr std::uintmax_t kLogRotationBytes = std::uintmax_t{1} << 20;

// Creates `dir` if needed, rotates the log there and opens it for appending
// (readable by the user alone on POSIX), then writes `first_line` to it.
// Anything but a plain file at the log's path is refused, without blocking.
// On failure nothing is open and the error says why; lines still go to
// standard error. A later write that fails closes the file with one line
// on standard error.
Status open_log_file(const std::filesystem::path& dir, std::string_view first_line);
// Closes the file; further lines go to standard error only.
void close_log_file();

// "2026-01-31T17:04:05.123Z": ISO 8601, UTC, milliseconds.
std::string log_time_stamp(std::chrono::system_clock::time_point when);

// The first line of a run: the program and its version, the platform, the
// web engine and the command line's flags. Only arguments after the program
// path that start with '-' are named, and a flag's value after '=' never is
// (it could be an invite link); a flag name that is not plain letters,
// digits, '-' and '_' is left out as well.
std::string log_first_line(std::string_view product, std::string_view version,
                           std::string_view platform, std::string_view engine,
                           const std::vector<std::string>& args);

// Where a URL went, for a line: its scheme and host ("https://host/…"),
// without the path, query or fragment that may hold a room code.
std::string loggable_url(std::string_view url);

// ---- Given by each backend ----------------------------------------------

// The folder of the log (and, on Windows, crash dumps): the identifier's
// folder in $XDG_STATE_HOME (~/.local/state) on Linux, in %LOCALAPPDATA% on
// Windows. It may not exist yet.
Result<std::filesystem::path> log_directory(std::string_view identifier);
// The system the program runs on, for the log's first line.
std::string platform_description();
// The web engine and its version, as far as known before it starts.
std::string web_engine_description();
// Text for a user who asked at the command line (--version): standard
// output, or on Windows the console the program was started from.
void print_for_user(std::string_view text);
// On Windows, makes a crash of the program leave a minidump in `dir`
// (crash-<UTC time>-<process id>.dmp) and removes all but the newest few
// older ones. On Linux the system's own core dump handling (core(5),
// systemd-coredump) records crashes, and this leaves it to that.
void keep_crash_dumps(const std::filesystem::path& dir);

// ---- The native half of the log file, one file per platform -------------

namespace log_native {

using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

// Moves `file` to `file`.1 (and a former .1 to .2) when it is a plain file
// over kLogRotationBytes; anything else at the path stays.
void rotate(const std::filesystem::path& file);
// Opens or creates `file` for appending; refuses anything but a plain file.
Result<Handle> open_append(const std::filesystem::path& file);
// One write of the whole text.
Status append(Handle handle, std::string_view text);
void close(Handle handle);

}  // namespace log_native

}  // namespace k7m::shell
