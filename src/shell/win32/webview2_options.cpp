// WebView2.h first: it selects the COM headers' C binding.
#include "shell/win32/webview2_sdk.h"

#include "shell/win32/webview2_options.h"

#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <string>

namespace k7m::shell::win32 {
namespace {

// The Runtime version the SDK the program is built with targets
// (CORE_WEBVIEW_TARGET_PRODUCT_VERSION, cmake/WebView2Sdk.cmake): the
// documented default of TargetCompatibleBrowserVersion, by which the loader
// tells whether an installed Runtime serves the program.
constexpr wchar_t kTargetCompatibleBrowserVersion[] = L"" K7M_WEBVIEW2_TARGET_VERSION;

// The properties' values, set by the program before it hands the object to
// WebView2; unset strings read as null, as in the SDK's own implementation.
class EnvironmentOptions {
 public:
  static ICoreWebView2EnvironmentOptions* make(const std::wstring& additional_browser_arguments) {
    auto* options = new (std::nothrow) EnvironmentOptions();
    if (options == nullptr) return nullptr;
    try {
      options->additional_browser_arguments_ = additional_browser_arguments;
      options->target_compatible_browser_version_ = kTargetCompatibleBrowserVersion;
    } catch (const std::bad_alloc&) {
      delete options;
      return nullptr;
    }
    return &options->object_.iface;
  }

 private:
  // What COM sees is `iface`, whose first member is the table pointer.
  struct Object {
    ICoreWebView2EnvironmentOptions iface;
    EnvironmentOptions* owner;
  };

  EnvironmentOptions() : object_{ICoreWebView2EnvironmentOptions{&kVtbl}, this} {}

  static EnvironmentOptions* of(ICoreWebView2EnvironmentOptions* self) {
    return reinterpret_cast<Object*>(self)->owner;
  }

  static HRESULT STDMETHODCALLTYPE query(ICoreWebView2EnvironmentOptions* self, REFIID riid,
                                         void** out) {
    if (out == nullptr) return E_POINTER;
    // Only the first options interface: the program sets nothing that the
    // later ones (ICoreWebView2EnvironmentOptions2, ...) hold.
    if (riid == IID_IUnknown || riid == IID_ICoreWebView2EnvironmentOptions) {
      *out = self;
      add_ref(self);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE add_ref(ICoreWebView2EnvironmentOptions* self) {
    return ++of(self)->refs_;
  }
  static ULONG STDMETHODCALLTYPE release(ICoreWebView2EnvironmentOptions* self) {
    EnvironmentOptions* options = of(self);
    const ULONG left = --options->refs_;
    if (left == 0) delete options;
    return left;
  }

  // A string getter hands out a copy that the caller frees with
  // CoTaskMemFree ("API Conventions", Strings):
  // https://learn.microsoft.com/microsoft-edge/webview2/concepts/win32-api-conventions#strings
  static HRESULT get(const std::optional<std::wstring>& value, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!value) return S_OK;
    const std::size_t bytes = (value->size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
    if (copy == nullptr) return E_OUTOFMEMORY;
    std::memcpy(copy, value->c_str(), bytes);
    *out = copy;
    return S_OK;
  }
  static HRESULT put(std::optional<std::wstring>& value, LPCWSTR in) {
    try {
      value = in != nullptr ? std::optional<std::wstring>(in) : std::nullopt;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  static HRESULT STDMETHODCALLTYPE get_arguments(ICoreWebView2EnvironmentOptions* self,
                                                 LPWSTR* value) {
    return get(of(self)->additional_browser_arguments_, value);
  }
  static HRESULT STDMETHODCALLTYPE put_arguments(ICoreWebView2EnvironmentOptions* self,
                                                 LPCWSTR value) {
    return put(of(self)->additional_browser_arguments_, value);
  }
  static HRESULT STDMETHODCALLTYPE get_language(ICoreWebView2EnvironmentOptions* self,
                                                LPWSTR* value) {
    return get(of(self)->language_, value);
  }
  static HRESULT STDMETHODCALLTYPE put_language(ICoreWebView2EnvironmentOptions* self,
                                                LPCWSTR value) {
    return put(of(self)->language_, value);
  }
  static HRESULT STDMETHODCALLTYPE get_target(ICoreWebView2EnvironmentOptions* self,
                                              LPWSTR* value) {
    return get(of(self)->target_compatible_browser_version_, value);
  }
  static HRESULT STDMETHODCALLTYPE put_target(ICoreWebView2EnvironmentOptions* self,
                                              LPCWSTR value) {
    return put(of(self)->target_compatible_browser_version_, value);
  }
  static HRESULT STDMETHODCALLTYPE get_single_sign_on(ICoreWebView2EnvironmentOptions* self,
                                                      BOOL* allow) {
    if (allow == nullptr) return E_POINTER;
    *allow = of(self)->single_sign_on_;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE put_single_sign_on(ICoreWebView2EnvironmentOptions* self,
                                                      BOOL allow) {
    of(self)->single_sign_on_ = allow;
    return S_OK;
  }

  static constexpr ICoreWebView2EnvironmentOptionsVtbl kVtbl{
      .QueryInterface = &query,
      .AddRef = &add_ref,
      .Release = &release,
      .get_AdditionalBrowserArguments = &get_arguments,
      .put_AdditionalBrowserArguments = &put_arguments,
      .get_Language = &get_language,
      .put_Language = &put_language,
      .get_TargetCompatibleBrowserVersion = &get_target,
      .put_TargetCompatibleBrowserVersion = &put_target,
      .get_AllowSingleSignOnUsingOSPrimaryAccount = &get_single_sign_on,
      .put_AllowSingleSignOnUsingOSPrimaryAccount = &put_single_sign_on,
  };

  Object object_;
  std::atomic<ULONG> refs_{1};
  std::optional<std::wstring> additional_browser_arguments_;
  std::optional<std::wstring> language_;
  std::optional<std::wstring> target_compatible_browser_version_;
  // Single sign-on with the Windows account is off by default.
  BOOL single_sign_on_ = FALSE;
};

}  // namespace

ICoreWebView2EnvironmentOptions* new_environment_options(
    const std::wstring& additional_browser_arguments) {
  return EnvironmentOptions::make(additional_browser_arguments);
}

}  // namespace k7m::shell::win32
