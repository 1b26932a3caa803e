// What the log says about this system, and where it goes, on Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// clang-format off
#include <objbase.h>
// clang-format on

#include <string>

#include "shell/log.h"
#include "shell/win32/webview2_loader.h"
#include "shell/win32/win32_crash_dump.h"
#include "shell/win32/win32_text.h"
#include "shell/win32/win32_window_state.h"

namespace k7m::shell {
namespace {

// GetAvailableCoreWebView2BrowserVersionString, the loader's export.
// https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/webview2-idl#getavailablecorewebview2browserversionstring
using GetVersionString = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// The version the loader beside the program finds, as the program's own
// start of WebView2 will; empty without a loader or a runtime.
std::wstring version_from_loader() {
  const std::wstring directory = win32::executable_directory();
  if (directory.empty()) return {};
  const std::wstring loader_path = directory + L"\\WebView2Loader.dll";
  if (::GetFileAttributesW(loader_path.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
  // Loaded the way the program loads it to start WebView2, and kept.
  HMODULE loader = ::LoadLibraryExW(loader_path.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (loader == nullptr) return {};
  auto get = reinterpret_cast<GetVersionString>(
      reinterpret_cast<void*>(::GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
  if (get == nullptr) return {};
  LPWSTR version = nullptr;
  std::wstring out;
  if (SUCCEEDED(get(nullptr, &version)) && version != nullptr) out = version;
  if (version != nullptr) ::CoTaskMemFree(version);
  return out;
}

void write_all(HANDLE handle, std::string_view text) {
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    const std::wstring wide = win32::widen(text);
    DWORD written = 0;
    ::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  DWORD written = 0;
  ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

Result<std::filesystem::path> log_directory(std::string_view identifier) {
  auto local = win32::local_app_data();
  if (!local) return Error{local.error()};
  return local.value() / win32::widen(identifier);
}

std::string platform_description() {
  // GetVersionEx answers what the manifest declares; ntdll's RtlGetVersion
  // the system's own numbers.
  // https://learn.microsoft.com/windows-hardware/drivers/ddi/wdm/nf-wdm-rtlgetversion
  std::string out = "Windows";
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  if (auto get = ntdll == nullptr ? nullptr
                                  : reinterpret_cast<RtlGetVersion>(reinterpret_cast<void*>(
                                        ::GetProcAddress(ntdll, "RtlGetVersion")))) {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (get(&info) == 0) {
      out += " " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) +
             "." + std::to_string(info.dwBuildNumber);
    }
  }
  out += " x64";
  // Wine says what it is through an export of its ntdll.
  using WineVersion = const char*(CDECL*)();
  if (auto wine = ntdll == nullptr ? nullptr
                                   : reinterpret_cast<WineVersion>(reinterpret_cast<void*>(
                                         ::GetProcAddress(ntdll, "wine_get_version")))) {
    if (const char* version = wine(); version != nullptr) out += std::string(" (Wine ") + version + ")";
  }
  return out;
}

std::string web_engine_description() {
  std::wstring version = version_from_loader();
  if (version.empty()) {
    if (auto installed = win32::installed_webview2_runtime(); installed) version = installed.value();
  }
  return "WebView2 Runtime " + (version.empty() ? std::string("unknown") : win32::narrow(version));
}

void print_for_user(std::string_view text) {
  // A GUI-subsystem program has no console of its own. Output redirected
  // to a file or pipe is there as standard output; otherwise the text goes
  // to the console of the command prompt it was started from, if any
  // (which does not wait for a GUI program, so it may come after the next
  // prompt).
  // https://learn.microsoft.com/windows/console/attachconsole
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE && ::GetFileType(out) != FILE_TYPE_UNKNOWN) {
    write_all(out, text);
    return;
  }
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
  if (console != INVALID_HANDLE_VALUE) {
    write_all(console, text);
    ::CloseHandle(console);
  }
  ::FreeConsole();
}

void keep_crash_dumps(const std::filesystem::path& dir) { win32::install_crash_dump_writer(dir); }

}  // namespace k7m::shell
