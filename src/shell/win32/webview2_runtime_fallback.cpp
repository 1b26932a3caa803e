// Starting WebView2 without Microsoft's WebView2Loader.dll, by calling the
// runtime's own entry point, as well-known open-source webview libraries do.
// This entry point is not documented and may change. It is only the fallback
// for a loader that is missing beside the executable (the installer ships
// one); everything about it stays in this file.
#include "shell/win32/webview2_sdk.h"

#include <string>

#include "shell/win32/webview2_loader.h"
#include "shell/win32/win32_text.h"

namespace k7m::shell::win32 {
namespace {

constexpr wchar_t kRuntimeClientStateKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

using CreateWebViewEnvironmentWithOptionsInternal = HRESULT(STDAPICALLTYPE*)(
    bool check_running_instance, int runtime_type, PCWSTR user_data_folder,
    ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// The installed Evergreen runtime, as opposed to a fixed-version copy.
constexpr int kInstalledRuntime = 0;

}  // namespace

Status start_webview2_environment_from_runtime(
    const std::wstring& user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  std::wstring folder = read_registry_string(HKEY_LOCAL_MACHINE, kRuntimeClientStateKey,
                                             L"EBWebView", KEY_WOW64_32KEY);
  if (folder.empty()) {
    folder = read_registry_string(HKEY_CURRENT_USER, kRuntimeClientStateKey, L"EBWebView",
                                  KEY_WOW64_32KEY);
  }
  if (folder.empty()) {
    return Error{
        "WebView2Loader.dll is not next to the executable and the WebView2 Runtime's folder "
        "(\"EBWebView\" under EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}) "
        "is not registered"};
  }
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  const std::wstring dll = folder + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";

  HMODULE module = ::LoadLibraryExW(
      dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    return Error{"WebView2Loader.dll is not next to the executable and " + narrow(dll) +
                 " cannot be loaded: " + system_error_text(::GetLastError())};
  }
  auto create =
      reinterpret_cast<CreateWebViewEnvironmentWithOptionsInternal>(reinterpret_cast<void*>(
          ::GetProcAddress(module, "CreateWebViewEnvironmentWithOptionsInternal")));
  if (create == nullptr) {
    return Error{narrow(dll) + " has no CreateWebViewEnvironmentWithOptionsInternal"};
  }
  const HRESULT hr = create(true, kInstalledRuntime, user_data_folder.c_str(), options, handler);
  if (FAILED(hr)) return Error{"the WebView2 Runtime cannot start: " + hresult_text(hr)};
  return {};
}

}  // namespace k7m::shell::win32
