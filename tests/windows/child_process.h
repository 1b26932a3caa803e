// A child process with pipes on its standard streams, for tests that run
// inside Wine. Whatever a test starts, the destructor ends.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "shell/win32/win32_login_item.h"
#include "shell/win32/win32_text.h"

namespace k7m::test {

// The directory of the running test executable, with a trailing backslash.
inline std::wstring test_directory() {
  std::wstring path = k7m::shell::win32::executable_path();
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

class Child {
 public:
  // Starts `program` with `args` (quoted as the login item quotes them) in
  // `cwd` (empty: ours).
  Child(const std::wstring& program, const std::vector<std::wstring>& args,
        const std::wstring& cwd = {}) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_write = nullptr;
    HANDLE in_read = nullptr;
    ::CreatePipe(&out_read_, &out_write, &inherit, 0);
    ::CreatePipe(&in_read, &in_write_, &inherit, 0);
    ::SetHandleInformation(out_read_, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(in_write_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = out_write;
    std::wstring line = k7m::shell::win32::command_line(program, args);
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                         cwd.empty() ? nullptr : cwd.c_str(), &startup, &info)) {
      process_ = info.hProcess;
      ::CloseHandle(info.hThread);
    }
    ::CloseHandle(out_write);
    ::CloseHandle(in_read);
  }
  ~Child() {
    close_stdin();
    if (process_ != nullptr) {
      if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
        ::TerminateProcess(process_, 99);
        ::WaitForSingleObject(process_, 5000);
      }
      ::CloseHandle(process_);
    }
    if (out_read_ != nullptr) ::CloseHandle(out_read_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return process_ != nullptr; }

  // The next line of the child's output; empty when none came in time.
  std::string read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      DWORD available = 0;
      if (!::PeekNamedPipe(out_read_, nullptr, 0, nullptr, &available, nullptr)) return {};
      if (available > 0) {
        std::string chunk(available, '\0');
        DWORD got = 0;
        if (!::ReadFile(out_read_, chunk.data(), available, &got, nullptr)) return {};
        buffer_.append(chunk.data(), got);
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline) return {};
      ::Sleep(20);
    }
  }

  // Everything the child writes until it exits (or `timeout`).
  std::string read_all(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string all = std::move(buffer_);
    buffer_.clear();
    for (;;) {
      DWORD available = 0;
      const bool open = ::PeekNamedPipe(out_read_, nullptr, 0, nullptr, &available, nullptr);
      if (open && available > 0) {
        std::string chunk(available, '\0');
        DWORD got = 0;
        if (!::ReadFile(out_read_, chunk.data(), available, &got, nullptr)) break;
        all.append(chunk.data(), got);
        continue;
      }
      if (!open || std::chrono::steady_clock::now() >= deadline) break;
      ::Sleep(20);
    }
    return all;
  }

  void close_stdin() {
    if (in_write_ != nullptr) ::CloseHandle(in_write_);
    in_write_ = nullptr;
  }

  // The exit code, or -1 when the child is still running after `timeout`.
  long wait(std::chrono::milliseconds timeout) {
    if (process_ == nullptr) return -1;
    if (::WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
      return -1;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return static_cast<long>(code);
  }

 private:
  HANDLE process_ = nullptr;
  HANDLE out_read_ = nullptr;
  HANDLE in_write_ = nullptr;
  std::string buffer_;
};

}  // namespace k7m::test
