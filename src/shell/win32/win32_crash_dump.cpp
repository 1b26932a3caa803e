#include "shell/win32/win32_crash_dump.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// clang-format off
#include <dbghelp.h>
// clang-format on

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "shell/win32/win32_text.h"

namespace k7m::shell::win32 {
namespace {

namespace fs = std::filesystem;

// Filled in once at installation: the filter runs in a broken process and
// allocates nothing.
wchar_t g_folder[MAX_PATH * 2] = {};
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
volatile LONG g_dumping = 0;

bool write_dump_to(const wchar_t* path, EXCEPTION_POINTERS* exception) {
  HANDLE file = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  MINIDUMP_EXCEPTION_INFORMATION info{};
  info.ThreadId = ::GetCurrentThreadId();
  info.ExceptionPointers = exception;
  info.ClientPointers = FALSE;
  // In-process, as the filter must: MiniDumpNormal holds the threads' stacks
  // and the module list, which is what a crash's cause needs, and no heap
  // (where page content and the like would be).
  // https://learn.microsoft.com/windows/win32/api/minidumpapiset/nf-minidumpapiset-minidumpwritedump
  const BOOL written =
      ::MiniDumpWriteDump(::GetCurrentProcess(), ::GetCurrentProcessId(), file, MiniDumpNormal,
                          exception != nullptr ? &info : nullptr, nullptr, nullptr);
  ::CloseHandle(file);
  if (!written) ::DeleteFileW(path);
  return written != FALSE;
}

// Appends `value` in decimal with at least `width` digits.
wchar_t* put_number(wchar_t* out, unsigned long value, int width) {
  wchar_t digits[16];
  int count = 0;
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0 && count < 16);
  while (count < width) digits[count++] = L'0';
  while (count > 0) *out++ = digits[--count];
  return out;
}

wchar_t* put_text(wchar_t* out, const wchar_t* text) {
  while (*text != L'\0') *out++ = *text++;
  return out;
}

// Once per process, whichever way the crash came.
void dump_once(EXCEPTION_POINTERS* exception) {
  if (::InterlockedExchange(&g_dumping, 1) != 0 || g_folder[0] == L'\0') return;
  SYSTEMTIME t{};
  ::GetSystemTime(&t);
  wchar_t path[MAX_PATH * 2 + 64];
  wchar_t* p = put_text(path, g_folder);
  p = put_text(p, L"\\crash-");
  p = put_number(p, t.wYear, 4);
  p = put_number(p, t.wMonth, 2);
  p = put_number(p, t.wDay, 2);
  *p++ = L'-';
  p = put_number(p, t.wHour, 2);
  p = put_number(p, t.wMinute, 2);
  p = put_number(p, t.wSecond, 2);
  *p++ = L'-';
  p = put_number(p, t.wMilliseconds, 3);
  *p++ = L'-';
  p = put_number(p, ::GetCurrentProcessId(), 1);
  p = put_text(p, L".dmp");
  *p = L'\0';
  write_dump_to(path, exception);
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* exception) {
  // Whoever filtered before (the C runtime's signal emulation) decides
  // first whether this is a crash at all.
  if (g_previous_filter != nullptr) {
    const LONG verdict = g_previous_filter(exception);
    if (verdict != EXCEPTION_CONTINUE_SEARCH) return verdict;
  }
  dump_once(exception);
  return EXCEPTION_CONTINUE_SEARCH;
}

[[noreturn]] void on_terminate() {
  dump_once(nullptr);
  std::abort();
}

bool is_crash_dump_name(const std::wstring& name) {
  return name.size() > 10 && name.rfind(L"crash-", 0) == 0 &&
         name.compare(name.size() - 4, 4, L".dmp") == 0;
}

}  // namespace

Status write_minidump(const fs::path& file, void* exception_pointers) {
  if (!write_dump_to(file.c_str(), static_cast<EXCEPTION_POINTERS*>(exception_pointers))) {
    return Error{"cannot write the dump " + narrow(file.native()) + ": " +
                 system_error_text(::GetLastError())};
  }
  return {};
}

void remove_old_crash_dumps(const fs::path& dir, std::size_t kept) {
  std::vector<fs::path> dumps;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    if (is_crash_dump_name(it->path().filename().native()) && it->is_regular_file(type_error)) {
      dumps.push_back(it->path());
    }
  }
  // The names begin with the time, so they sort oldest first.
  std::sort(dumps.begin(), dumps.end());
  const std::size_t keep = kept > 0 ? kept - 1 : 0;
  for (std::size_t i = 0; i + keep < dumps.size(); ++i) {
    std::error_code ignored;
    fs::remove(dumps[i], ignored);
  }
}

void install_crash_dump_writer(const fs::path& dir) {
  const std::wstring& folder = dir.native();
  if (folder.empty() || folder.size() >= MAX_PATH * 2) return;
  remove_old_crash_dumps(dir, kCrashDumpsKept);
  std::copy(folder.begin(), folder.end(), g_folder);
  g_folder[folder.size()] = L'\0';
  // https://learn.microsoft.com/windows/win32/api/errhandlingapi/nf-errhandlingapi-setunhandledexceptionfilter
  LPTOP_LEVEL_EXCEPTION_FILTER previous = ::SetUnhandledExceptionFilter(on_unhandled_exception);
  if (previous != on_unhandled_exception) g_previous_filter = previous;
  std::set_terminate(on_terminate);
}

}  // namespace k7m::shell::win32
