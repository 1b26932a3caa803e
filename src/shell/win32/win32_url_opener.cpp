#include <string>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on

#include "shell/win32/win32_components.h"
#include "shell/win32/win32_text.h"

namespace k7m::shell::win32 {
namespace {

class ShellUrlOpener final : public UrlOpener {
 public:
  // The application's opener lets only web addresses through to here; the
  // shell would take any other text for a file or program to start.
  Status open_url(const std::string& url) override {
    // The shell may hand the URL to a shell extension, which needs COM;
    // the main thread has it (single-threaded apartment).
    // https://learn.microsoft.com/windows/win32/api/shellapi/nf-shellapi-shellexecutew
    const std::wstring wide = widen(url);
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
      return Error{"the shell cannot open the URL (code " + std::to_string(result) + ")"};
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<UrlOpener> make_url_opener() { return std::make_unique<ShellUrlOpener>(); }

}  // namespace k7m::shell::win32
