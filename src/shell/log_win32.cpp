/*
 * Keeps the log file on Windows through Win32 calls, with wide paths and UTF-8 error texts.
 * Rotation has to come before opening: a handle follows its file through a rename, so a log
 * rotated while open would go on growing under the .1 name. Opening yields a handle carried as an
 * integer, which each append uses and close ends. Rotation reports nothing, while opening and
 * appending return the system's message with its code.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "shell/log.h"

namespace k7m::shell::log_native {
namespace {

namespace fs = std::filesystem;

// The first call only measures and the second fills the string. As `length` is explicit, no
// terminator is counted; zero length or a failed conversion gives an empty string.
std::string utf8(const wchar_t* text, int length) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

// https://learn.microsoft.com/windows/win32/api/winbase/nf-winbase-formatmessagew
std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = utf8(buffer, static_cast<int>(length));
  // FormatMessageW allocated this buffer with LocalAlloc, so it is released here, after the text
  // was copied out.
  if (buffer != nullptr) ::LocalFree(buffer);
  // System messages usually end in a line break, which would split the log line before the code is
  // added.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error";
  return text + " (" + std::to_string(code) + ")";
}

bool plain_file(DWORD attributes) {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                        FILE_ATTRIBUTE_DEVICE)) == 0;
}

fs::path with_suffix(const fs::path& file, const wchar_t* suffix) {
  fs::path out = file;
  out += suffix;
  return out;
}

}  // namespace

void rotate(const fs::path& file) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data) ||
      !plain_file(data.dwFileAttributes)) {
    return;
  }
  // The size comes in two 32-bit halves: high 1 and low 0 mean 4294967296 bytes. A file of exactly
  // 1048576 bytes stays, one byte more rotates it.
  const ULONGLONG size = (ULONGLONG{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  if (size <= kLogRotationBytes) return;
  const fs::path first = with_suffix(file, L".1");
  WIN32_FILE_ATTRIBUTE_DATA older{};
  // The former .1 moves on first, because the rename below replaces whatever file has that name.
  if (::GetFileAttributesExW(first.c_str(), GetFileExInfoStandard, &older) &&
      plain_file(older.dwFileAttributes)) {
    ::MoveFileExW(first.c_str(), with_suffix(file, L".2").c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  // Another copy writing the log keeps its handle (it was opened with
  // FILE_SHARE_DELETE, which a rename needs) and goes on in the .1 file.
  ::MoveFileExW(file.c_str(), first.c_str(), MOVEFILE_REPLACE_EXISTING);
}

Result<Handle> open_append(const fs::path& file) {
  // FILE_APPEND_DATA alone makes every WriteFile land at the end of the
  // file, also beside another copy of the program writing to it; a
  // reparse point at the path is opened as itself, never followed.
  // https://learn.microsoft.com/windows/win32/fileio/file-access-rights-constants
  HANDLE handle = ::CreateFileW(file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Error{error_text(::GetLastError())};
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
      !plain_file(info.dwFileAttributes)) {
    ::CloseHandle(handle);
    return Error{"not a plain file"};
  }
  // The caller now owns the handle and must pass it to close() once. It cannot equal kNoHandle,
  // since INVALID_HANDLE_VALUE, also -1, was turned away above.
  return reinterpret_cast<Handle>(handle);
}

Status append(Handle handle, std::string_view text) {
  DWORD written = 0;
  if (!::WriteFile(reinterpret_cast<HANDLE>(handle), text.data(), static_cast<DWORD>(text.size()),
                   &written, nullptr)) {
    return Error{error_text(::GetLastError())};
  }
  // A short write is an error and is not continued, as a second write could land after another
  // process's line.
  if (written != text.size()) return Error{"only part of the line was written (is the disk full?)"};
  return {};
}

void close(Handle handle) { ::CloseHandle(reinterpret_cast<HANDLE>(handle)); }

}  // namespace k7m::shell::log_native
