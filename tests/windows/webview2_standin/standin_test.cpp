// The stand-in engine's own promises, which the end-to-end tests rely on:
// completions come later from the message loop of the calling thread, calls
// from other threads fail and are reported, and the references a client
// holds are counted per object. One environment per process, so one test.
// WebView2.h first: it selects the COM headers' C binding.
#include "shell/win32/webview2_sdk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// A handler object that records its calls; the test keeps it alive.
template <class Interface, class... Args>
class Recorder {
 public:
  using Callback = std::function<void(Args...)>;
  explicit Recorder(Callback callback = {}) : callback_(std::move(callback)) {}
  Interface* get() { return &face_.iface; }
  int calls = 0;
  DWORD thread = 0;
  long refs = 1;

 private:
  struct Face {
    Interface iface;
    Recorder* owner;
  };
  static Recorder* of(Interface* self) { return reinterpret_cast<Face*>(self)->owner; }
  static HRESULT STDMETHODCALLTYPE query(Interface* self, REFIID, void** out) {
    *out = self;
    ++of(self)->refs;
    return S_OK;
  }
  static ULONG STDMETHODCALLTYPE add_ref(Interface* self) { return ++of(self)->refs; }
  static ULONG STDMETHODCALLTYPE release(Interface* self) { return --of(self)->refs; }
  static HRESULT STDMETHODCALLTYPE invoke(Interface* self, Args... args) {
    Recorder* r = of(self);
    ++r->calls;
    r->thread = ::GetCurrentThreadId();
    if (r->callback_) r->callback_(args...);
    return S_OK;
  }
  static constexpr typename std::remove_pointer_t<decltype(Interface::lpVtbl)> kVtbl{
      &query, &add_ref, &release, &invoke};
  Face face_{Interface{&kVtbl}, this};
  Callback callback_;
};

void pump(int milliseconds) {
  const DWORD end = ::GetTickCount() + static_cast<DWORD>(milliseconds);
  while (static_cast<int>(end - ::GetTickCount()) > 0) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    ::Sleep(5);
  }
}

std::vector<std::string> log_lines(const std::wstring& path) {
  std::vector<std::string> lines;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return lines;
  std::string text(1 << 20, '\0');
  DWORD got = 0;
  ::ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &got, nullptr);
  ::CloseHandle(file);
  text.resize(got);
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

bool logged(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

using CreateEnvironment = decltype(&::CreateCoreWebView2EnvironmentWithOptions);

TEST(WebView2StandIn, CompletesLaterOnItsThreadRefusesOthersAndCountsReferences) {
  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  const std::wstring log = std::wstring(temp) + L"k7m-standin-test-" +
                           std::to_wstring(::GetCurrentProcessId()) + L".log";
  ::DeleteFileW(log.c_str());
  ::SetEnvironmentVariableW(L"K7M_WV2_STANDIN_LOG", log.c_str());

  HMODULE dll = ::LoadLibraryA(K7M_STANDIN_DLL);
  ASSERT_NE(dll, nullptr) << K7M_STANDIN_DLL;
  auto create = reinterpret_cast<CreateEnvironment>(
      reinterpret_cast<void*>(::GetProcAddress(dll, "CreateCoreWebView2EnvironmentWithOptions")));
  ASSERT_NE(create, nullptr);

  // The environment: not inside the call, but from this thread's loop.
  ICoreWebView2Environment* environment = nullptr;
  Recorder<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
           ICoreWebView2Environment*>
      on_environment([&](HRESULT hr, ICoreWebView2Environment* made) {
        EXPECT_EQ(hr, S_OK);
        environment = made;
        made->lpVtbl->AddRef(made);
      });
  ASSERT_EQ(create(nullptr, temp, nullptr, on_environment.get()), S_OK);
  EXPECT_EQ(on_environment.calls, 0);
  EXPECT_EQ(on_environment.refs, 2) << "held until it has been called";
  pump(200);
  ASSERT_EQ(on_environment.calls, 1);
  EXPECT_EQ(on_environment.thread, ::GetCurrentThreadId());
  EXPECT_EQ(on_environment.refs, 1) << "let go after the call";
  ASSERT_NE(environment, nullptr);

  // Message-only: the test needs no display.
  HWND parent =
      ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  ICoreWebView2Controller* controller = nullptr;
  Recorder<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
           ICoreWebView2Controller*>
      on_controller([&](HRESULT, ICoreWebView2Controller* made) {
        controller = made;
        made->lpVtbl->AddRef(made);
      });
  ASSERT_EQ(
      environment->lpVtbl->CreateCoreWebView2Controller(environment, parent, on_controller.get()),
      S_OK);
  EXPECT_EQ(on_controller.calls, 0);
  pump(200);
  ASSERT_NE(controller, nullptr);
  ICoreWebView2* view = nullptr;
  ASSERT_EQ(controller->lpVtbl->get_CoreWebView2(controller, &view), S_OK);

  // A script's completion, later; from another thread, a refusal.
  Recorder<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR> on_script;
  EXPECT_EQ(view->lpVtbl->ExecuteScript(view, L"1 + 1", on_script.get()), S_OK);
  EXPECT_EQ(on_script.calls, 0);
  HRESULT elsewhere = S_OK;
  std::thread([&] { elsewhere = view->lpVtbl->ExecuteScript(view, L"2 + 2", nullptr); }).join();
  EXPECT_EQ(elsewhere, RPC_E_WRONG_THREAD);
  pump(200);
  EXPECT_EQ(on_script.calls, 1);

  // A second reference to the web view is still held at Close; one
  // release too many is a fault.
  view->lpVtbl->AddRef(view);
  EXPECT_EQ(controller->lpVtbl->Close(controller), S_OK);
  auto lines = log_lines(log);
  EXPECT_TRUE(logged(lines, "held-at-close\tWebView#2\t2"));
  EXPECT_TRUE(logged(lines, "closed\t4"));  // environment, controller, web view twice
  EXPECT_TRUE(logged(lines, "fault\tcalled from a thread other than the UI thread"));
  EXPECT_FALSE(logged(lines, "fault\treleased"));
  for (int i = 0; i < 3; ++i) view->lpVtbl->Release(view);
  controller->lpVtbl->Release(controller);
  environment->lpVtbl->Release(environment);
  lines = log_lines(log);
  EXPECT_TRUE(logged(lines, "fault\treleased more often than referenced\tWebView#2"));
  ::DestroyWindow(parent);
  ::DeleteFileW(log.c_str());
}

}  // namespace
