// Finding the WebView2 runtime and starting an environment on it.
#pragma once

#include <string>

#include "shell/shell.h"

// WebView2.h's, which this header does not include (it brings in windows.h).
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
struct ICoreWebView2EnvironmentOptions;

namespace k7m::shell::win32 {

// The version of the installed WebView2 Runtime, read where Microsoft says
// to look for it; an error naming what is missing when there is none.
Result<std::wstring> installed_webview2_runtime();

// Starts creating a WebView2 environment whose browser data live in
// `user_data_folder` and whose browser process gets the command-line
// switches `browser_arguments` (none: empty). `handler` is invoked later, on this thread, from its
// message loop. Uses WebView2Loader.dll beside the executable when it is
// there (the installer puts Microsoft's there), else, as a fallback for a
// missing loader, loads the runtime directly (webview2_runtime_fallback.cpp).
// Fails at once, with a description of what is missing, when neither works;
// `runtime_missing` then tells whether the cause is that no WebView2 Runtime
// is installed, as the loader or the registry says.
Status start_webview2_environment(
    const std::wstring& user_data_folder, const std::wstring& browser_arguments,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler, bool& runtime_missing);

// The fallback for a missing WebView2Loader.dll: the runtime's own,
// undocumented entry point. `options` may be null.
Status start_webview2_environment_from_runtime(
    const std::wstring& user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// Reads a REG_SZ value; empty when it is missing or not a string.
// `wow64_flags` selects the registry view (KEY_WOW64_32KEY, KEY_WOW64_64KEY or 0).
std::wstring read_registry_string(void* root, const wchar_t* subkey, const wchar_t* value,
                                  unsigned long wow64_flags);

// The folder of the running executable, without a trailing separator.
std::wstring executable_directory();

}  // namespace k7m::shell::win32
