#include <functional>
#include <string>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "shell/win32/win32_components.h"
#include "shell/win32/win32_text.h"

namespace k7m::shell::win32 {
namespace {

class Win32Clipboard final : public Clipboard {
 public:
  // Text placed as CF_UNICODETEXT is handed out by the system without asking
  // its owner, so the read finishes at once and `done` runs before returning.
  // https://learn.microsoft.com/windows/win32/dataxchg/clipboard-operations
  void read_text(std::function<void(Result<std::string>)> done) override { done(read_now()); }

 private:
  static Result<std::string> read_now() {
    // Another program may have the clipboard open for a moment; a few short
    // tries ride that out without keeping the handler waiting.
    // https://learn.microsoft.com/windows/win32/api/winuser/nf-winuser-openclipboard
    bool open = false;
    for (int attempt = 0; attempt < 5 && !open; ++attempt) {
      open = ::OpenClipboard(nullptr) != FALSE;
      if (!open) ::Sleep(10);
    }
    if (!open) return Error{"cannot open the clipboard: " + system_error_text(::GetLastError())};
    Result<std::string> text = read_open_clipboard();
    ::CloseClipboard();
    return text;
  }

  static Result<std::string> read_open_clipboard() {
    // CF_UNICODETEXT: the system converts from CF_TEXT and CF_OEMTEXT when
    // a program put only those.
    HANDLE data = ::GetClipboardData(CF_UNICODETEXT);
    if (data == nullptr) return Error{"the clipboard holds no text"};
    const auto* chars = static_cast<const wchar_t*>(::GlobalLock(data));
    if (chars == nullptr) return Error{"cannot read the clipboard's text"};
    // The text ends at its terminator, but never beyond the memory block.
    const std::size_t limit = ::GlobalSize(data) / sizeof(wchar_t);
    std::size_t length = 0;
    while (length < limit && chars[length] != L'\0') ++length;
    std::string text = narrow(std::wstring_view(chars, length));
    ::GlobalUnlock(data);
    return text;
  }
};

}  // namespace

std::unique_ptr<Clipboard> make_clipboard() { return std::make_unique<Win32Clipboard>(); }

}  // namespace k7m::shell::win32
