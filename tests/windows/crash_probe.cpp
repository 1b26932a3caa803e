// A program that installs the client's crash dump writer, as the client
// does at start, and then crashes:
//   crash_probe FOLDER   an access violation nobody handles
//   crash_probe FOLDER terminate   an exception nobody catches
#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "shell/win32/win32_crash_dump.h"
#include "shell/win32/win32_text.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  k7m::shell::win32::install_crash_dump_writer(k7m::shell::win32::widen(argv[1]));
  if (argc > 2 && std::string(argv[2]) == "terminate") throw std::runtime_error("nobody catches");
  // An address the compiler cannot see is null, so the store stays.
  volatile std::uintptr_t nowhere = 0;
  *reinterpret_cast<volatile int*>(nowhere) = 1;
  return 0;
}
