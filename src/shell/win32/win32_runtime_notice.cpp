#include "shell/win32/win32_runtime_notice.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "shell/win32/win32_text.h"

namespace k7m::shell::win32 {

std::wstring webview2_missing_text(std::string_view title) {
  const std::wstring name = widen(title);
  // Microsoft's Evergreen Bootstrapper: a small installer that fetches the
  // runtime for the machine's architecture. The WebView2 download page offers
  // it and "a link to download it programmatically"; Microsoft's own
  // PowerToys installs the runtime from this link.
  // https://developer.microsoft.com/microsoft-edge/webview2/
  // https://github.com/microsoft/PowerToys/blob/main/README.md ("Requirements")
  return L"Для работы " + name +
         L" нужна среда выполнения Microsoft Edge WebView2, "
         L"а на этом компьютере её нет.\r\n\r\n"
         L"Скачайте и установите её с сайта Microsoft:\r\n"
         L"https://go.microsoft.com/fwlink/p/?LinkId=2124703\r\n\r\n"
         L"Затем запустите " +
         name + L" снова.";
}

void tell_user_webview2_is_missing(std::string_view title) {
  const std::wstring caption = widen(title);
  const std::wstring text = webview2_missing_text(title);
  // No owner window exists yet. MB_SETFOREGROUND: the box may come from a
  // start at logon, behind whatever the user opened meanwhile; MB_TOPMOST
  // keeps it from being lost under other windows.
  ::MessageBoxW(nullptr, text.c_str(), caption.c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace k7m::shell::win32
