// WebView2.h first: it selects the COM headers' C binding.
#include "shell/win32/webview2_sdk.h"

#include "shell/win32/webview2_loader.h"

#include <memory>
#include <string>
#include <vector>

#include "shell/win32/webview2_options.h"
#include "shell/win32/win32_login_item.h"
#include "shell/win32/win32_text.h"

namespace k7m::shell::win32 {
namespace {

// The Evergreen runtime's client id in EdgeUpdate.
// https://learn.microsoft.com/microsoft-edge/webview2/concepts/distribution#detect-if-a-webview2-runtime-is-already-installed
constexpr wchar_t kRuntimeClientKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// CreateCoreWebView2EnvironmentWithOptions, the loader's documented export,
// as WebView2.h declares it.
// https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/webview2-idl#createcorewebview2environmentwithoptions
using CreateEnvironmentWithOptions = decltype(&::CreateCoreWebView2EnvironmentWithOptions);

bool usable_version(const std::wstring& version) {
  return !version.empty() && version != L"0.0.0.0";
}

}  // namespace

std::wstring read_registry_string(void* root, const wchar_t* subkey, const wchar_t* value,
                                  unsigned long wow64_flags) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(static_cast<HKEY>(root), subkey, 0, KEY_QUERY_VALUE | wow64_flags, &key) !=
      ERROR_SUCCESS) {
    return {};
  }
  std::wstring out;
  DWORD bytes = 0;
  // RegGetValue terminates the string, which RegQueryValueEx does not promise.
  if (::RegGetValueW(key, nullptr, value, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) ==
          ERROR_SUCCESS &&
      bytes >= sizeof(wchar_t)) {
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (::RegGetValueW(key, nullptr, value, RRF_RT_REG_SZ, nullptr, buffer.data(), &size) ==
        ERROR_SUCCESS) {
      out = buffer.data();
    }
  }
  ::RegCloseKey(key);
  return out;
}

std::wstring executable_directory() {
  const std::wstring path = executable_path();
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

Result<std::wstring> installed_webview2_runtime() {
  // A 64-bit program reads the machine-wide entry through the 32-bit view
  // (WOW6432Node on 64-bit Windows); a per-user install writes HKCU, which
  // has no such redirection.
  // https://learn.microsoft.com/microsoft-edge/webview2/concepts/distribution#detect-if-a-webview2-runtime-is-already-installed
  std::wstring version =
      read_registry_string(HKEY_LOCAL_MACHINE, kRuntimeClientKey, L"pv", KEY_WOW64_32KEY);
  if (!usable_version(version)) {
    version = read_registry_string(HKEY_CURRENT_USER, kRuntimeClientKey, L"pv", 0);
  }
  if (!usable_version(version)) {
    return Error{
        "the Microsoft Edge WebView2 Runtime is not installed (no version \"pv\" under "
        "EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5} in HKLM or HKCU)"};
  }
  return version;
}

Status start_webview2_environment(
    const std::wstring& user_data_folder, const std::wstring& browser_arguments,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler, bool& runtime_missing) {
  runtime_missing = false;
  // Without switches WebView2 gets no options object at all and keeps every
  // default that a null one means. The loader and the runtime take a
  // reference of their own where they keep the object.
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/webview2-idl#createcorewebview2environmentwithoptions
  const auto release = [](ICoreWebView2EnvironmentOptions* o) { o->lpVtbl->Release(o); };
  std::unique_ptr<ICoreWebView2EnvironmentOptions, decltype(release)> options(nullptr, release);
  if (!browser_arguments.empty()) {
    options.reset(new_environment_options(browser_arguments));
    if (!options) return Error{"cannot make the WebView2 environment's options: out of memory"};
  }

  const std::wstring directory = executable_directory();
  const std::wstring loader_path = directory + L"\\WebView2Loader.dll";
  if (directory.empty() || ::GetFileAttributesW(loader_path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    // Without the loader the registry is the one place that says whether a
    // runtime is there.
    if (auto runtime = installed_webview2_runtime(); !runtime) {
      runtime_missing = true;
      return Error{runtime.error()};
    }
    return start_webview2_environment_from_runtime(user_data_folder, options.get(), handler);
  }

  // By full path, and its own dependencies only from System32: nothing is
  // picked up from the current directory or PATH.
  HMODULE loader =
      ::LoadLibraryExW(loader_path.c_str(), nullptr,
                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (loader == nullptr) {
    return Error{"cannot load " + narrow(loader_path) + ": " + system_error_text(::GetLastError())};
  }
  auto create = reinterpret_cast<CreateEnvironmentWithOptions>(reinterpret_cast<void*>(
      ::GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (create == nullptr) {
    return Error{narrow(loader_path) + " has no CreateCoreWebView2EnvironmentWithOptions"};
  }
  // The loader stays loaded for the life of the process: the environment
  // it creates keeps calling into it.
  const HRESULT hr = create(nullptr, user_data_folder.c_str(), options.get(), handler);
  // The loader finds the runtime itself, and says so when there is none.
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/webview2-idl#createcorewebview2environmentwithoptions
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    runtime_missing = true;
    return Error{"the Microsoft Edge WebView2 Runtime is not installed (WebView2Loader.dll: " +
                 hresult_text(hr) + ")"};
  }
  if (FAILED(hr)) return Error{"WebView2Loader.dll cannot start WebView2: " + hresult_text(hr)};
  return {};
}

}  // namespace k7m::shell::win32
