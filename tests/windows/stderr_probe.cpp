// A GUI-subsystem program like the client, for the standard-error tests:
//   stderr_probe rebind FILE   descriptor 2 unconnected, the standard error
//                              handle pointing at FILE: the line must land
//                              in FILE
//   stderr_probe abort         a failure line, then abort(): the line and
//                              status 3, no message box
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/win32/win32_app.h"
#include "shell/win32/win32_text.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "rebind" && argc == 3) {
    // As a GUI program's runtime may start: no descriptor behind stderr,
    // while the process does have a standard error handle.
    _close(2);
    const std::wstring file = k7m::shell::win32::widen(argv[2]);
    HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return 4;
    ::SetStdHandle(STD_ERROR_HANDLE, handle);
    k7m::shell::win32::connect_standard_error();
    std::fprintf(stderr, "routed line\n");
    std::fflush(stderr);
    return 0;
  }
  if (mode == "abort") {
    k7m::shell::win32::connect_standard_error();
    std::fprintf(stderr, "Failed to setup app: probe\n");
    std::fflush(stderr);
    std::abort();
  }
  return 2;
}
