// Minidumps of a crashed program, for support: written by the program itself
// from its unhandled-exception filter, since a per-user program cannot
// count on Windows Error Reporting keeping local dumps for it (that needs
// machine-wide registry settings).
// https://learn.microsoft.com/windows/win32/wer/collecting-user-mode-dumps
#pragma once

#include <cstddef>
#include <filesystem>

#include "shell/shell.h"

namespace k7m::shell::win32 {

// Dumps kept at a start: with the next crash's there are at most this many.
inline constexpr std::size_t kCrashDumpsKept = 5;

// Writes a MiniDumpNormal dump of this process to `file`, which must not
// exist. `exception_pointers` is the crash's EXCEPTION_POINTERS, or null.
Status write_minidump(const std::filesystem::path& file, void* exception_pointers);

// Removes the oldest crash-*.dmp files in `dir` until fewer than `kept`
// remain, so that the next crash makes at most `kept`.
void remove_old_crash_dumps(const std::filesystem::path& dir, std::size_t kept);

// From now on a crash (an unhandled exception, or std::terminate) writes
// `dir`\crash-<UTC date>-<time>-<milliseconds>-<process id>.dmp before the
// process ends as it would have. Older dumps beyond kCrashDumpsKept go first.
void install_crash_dump_writer(const std::filesystem::path& dir);

}  // namespace k7m::shell::win32
