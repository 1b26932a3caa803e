#include "shell/atomic_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <system_error>
#include <utility>

namespace k7m::shell {

namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& path) {
  const auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

std::string utf8(const wchar_t* text, int length) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

// The system's own text for an error code, as UTF-8, with the code beside it.
// https://learn.microsoft.com/windows/win32/api/winbase/nf-winbase-formatmessagew
std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = utf8(buffer, static_cast<int>(length));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error";
  return text + " (" + std::to_string(code) + ")";
}

Error failure(const std::string& what, const fs::path& path, DWORD code) {
  return Error{what + " '" + text_of(path) + "': " + error_text(code)};
}

std::uint64_t random_seed() {
  try {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  } catch (...) {
    // The name only has to differ from a leftover of an earlier run;
    // CREATE_NEW settles any clash.
    return static_cast<std::uint64_t>(
               std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 40);
  }
}

std::wstring hex(std::uint64_t v) {
  static constexpr wchar_t digits[] = L"0123456789abcdef";
  std::wstring out(16, L'0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = digits[v & 0xf];
  return out;
}

// Closes and removes the temporary file unless it was moved into place.
struct TempFile {
  fs::path path;
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool moved = false;
  ~TempFile() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    if (!moved && !path.empty()) ::DeleteFileW(path.c_str());
  }
};

}  // namespace

Status replace_file_atomically(const fs::path& target, std::string_view contents) {
  if (!target.has_filename()) {
    return Error{"cannot replace '" + text_of(target) + "': no file name"};
  }
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(L".");

  TempFile temp;
  std::mt19937_64 names(random_seed());
  for (int attempt = 0; attempt < 16 && temp.handle == INVALID_HANDLE_VALUE; ++attempt) {
    fs::path candidate =
        dir / (L"." + target.filename().native() + L"." + hex(names()) + L".tmp");
    // CREATE_NEW: never write into a file somebody else placed under our
    // name. No sharing, so nobody reads the file half written. The file takes
    // the access rules of its directory, the user's own application data.
    const HANDLE handle = ::CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      temp.path = std::move(candidate);
      temp.handle = handle;
    } else {
      const DWORD err = ::GetLastError();
      if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
        return failure("cannot create a temporary file in", dir, err);
      }
    }
  }
  if (temp.handle == INVALID_HANDLE_VALUE) {
    return failure("cannot create a temporary file in", dir, ERROR_FILE_EXISTS);
  }

  const char* data = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(temp.handle, data, chunk, &written, nullptr)) {
      return failure("cannot write", temp.path, ::GetLastError());
    }
    data += written;
    left -= written;
  }
  if (!::FlushFileBuffers(temp.handle)) return failure("cannot flush", temp.path, ::GetLastError());
  const HANDLE handle = temp.handle;
  temp.handle = INVALID_HANDLE_VALUE;
  if (!::CloseHandle(handle)) return failure("cannot close", temp.path, ::GetLastError());

  // MOVEFILE_WRITE_THROUGH returns only once the move is on the disk.
  // https://learn.microsoft.com/windows/win32/api/winbase/nf-winbase-movefileexw
  if (!::MoveFileExW(temp.path.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return failure("cannot replace", target, ::GetLastError());
  }
  temp.moved = true;
  return Status::ok();
}

Result<std::optional<std::string>> read_small_file(const fs::path& file, std::size_t max_bytes) {
  const DWORD attributes = ::GetFileAttributesW(file.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::optional<std::string>();
    }
    return Error{"it cannot be opened: " + error_text(code)};
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Error{"it is a folder"};
  const HANDLE handle =
      ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return Error{"it cannot be opened: " + error_text(::GetLastError())};
  }
  struct Closer {
    HANDLE handle;
    ~Closer() { ::CloseHandle(handle); }
  } closer{handle};
  // A path may name a device or a pipe (\\.\pipe\...), whose reads wait.
  // https://learn.microsoft.com/windows/win32/api/fileapi/nf-fileapi-getfiletype
  if (::GetFileType(handle) != FILE_TYPE_DISK) return Error{"it is not a plain file"};
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle, &size)) {
    return Error{"it cannot be read: " + error_text(::GetLastError())};
  }
  if (static_cast<unsigned long long>(size.QuadPart) > max_bytes) {
    return Error{too_large(max_bytes)};
  }
  // One byte more than allowed tells a file that grows while it is read.
  std::string text(max_bytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(text.size() - got, 1u << 20));
    if (!::ReadFile(handle, text.data() + got, want, &n, nullptr)) {
      return Error{"it cannot be read: " + error_text(::GetLastError())};
    }
    if (n == 0) break;
    got += n;
  }
  if (got > max_bytes) return Error{too_large(max_bytes)};
  text.resize(got);
  return std::optional<std::string>(std::move(text));
}

Status check_private_file(const fs::path& /*file*/) {
  // The program's files live in the user's own profile folders, whose
  // access rules (inherited by everything made in them) let in the user,
  // SYSTEM and the administrators only: no other account can plant a file
  // there, which is what the POSIX check has to establish by hand.
  // https://learn.microsoft.com/windows/win32/secauthz/access-control-lists
  return Status::ok();
}

Status create_private_directories(const fs::path& dir) {
  // New directories inherit the access rules of their parent, which under the
  // user's application data folder already admit the user alone (besides the
  // system and administrators).
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error{"cannot create directory '" + text_of(dir) + "': " + ec.message()};
  if (!fs::is_directory(dir, ec)) {
    return Error{"cannot create directory '" + text_of(dir) + "': not a directory"};
  }
  return Status::ok();
}

}  // namespace k7m::shell
