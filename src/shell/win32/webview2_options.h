// The options a WebView2 environment starts with, as a COM object of the
// program's own: WebView2EnvironmentOptions.h, the SDK's implementation,
// is built on WRL, which the C binding of this backend has no use for.
#pragma once

#include <string>

// WebView2.h's, which this header does not include (it brings in windows.h).
struct ICoreWebView2EnvironmentOptions;

namespace k7m::shell::win32 {

// A new ICoreWebView2EnvironmentOptions holding one reference, which the
// caller gives back with Release; nullptr when memory runs out. Every
// property has its documented default but AdditionalBrowserArguments, which
// is `additional_browser_arguments`.
// https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2environmentoptions
ICoreWebView2EnvironmentOptions* new_environment_options(
    const std::wstring& additional_browser_arguments);

}  // namespace k7m::shell::win32
