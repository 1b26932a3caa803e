// The application on Win32: a GetMessage loop on the main thread, a hidden
// message window that carries work from any thread to it in order, and the
// native sides of the components; every decision is in AppBase.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/common/app_base.h"

namespace k7m::shell::win32 {

class NetworkWatch;

class Win32App final : public AppBase {
 public:
  Win32App(AppContext context, SetupStep setup);
  ~Win32App() override;
  Win32App(const Win32App&) = delete;
  Win32App& operator=(const Win32App&) = delete;

  // COM and the message window, and the settings read before any web view
  // starts; the builder calls it first.
  Status start();

  // The switches every WebView2 browser process of this run gets.
  const std::wstring& browser_arguments() const { return browser_arguments_; }

  // Any thread: `task` runs on the main thread, after every task posted
  // before it. Fails only when the main thread cannot be reached.
  Status post(std::function<void()> task);

  // Main thread: dispatches messages until `done()` holds. False when an
  // exit was asked for meanwhile; the exit then stays pending for run().
  bool wait_until(const std::function<bool()>& done);

  bool on_main_thread() const;

  // The dispatcher window's procedure calls this.
  void run_posted_tasks();

 protected:
  Result<std::unique_ptr<WindowBase>> create_window_impl(WindowSpec spec) override;
  int run_loop_impl(std::function<void()> when_ready) override;
  void quit_loop_impl(int status) override;
  std::vector<MonitorRect> monitors_impl() override;
  std::unique_ptr<UrlOpener> make_url_opener_impl() override;
  std::unique_ptr<Clipboard> make_clipboard_impl() override;
  std::unique_ptr<Hotkeys> make_hotkeys_impl() override;
  Result<std::filesystem::path> state_directory_impl() override;
  std::unique_ptr<LoginItem> make_login_item_impl(const std::vector<std::string>& args) override;
  std::unique_ptr<Tray> make_tray_impl() override;

 private:
  std::uint32_t main_thread_ = 0;
  bool com_initialized_ = false;
  std::wstring browser_arguments_;

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool signalled_ = false;
  void* dispatcher_ = nullptr;  // HWND of the message-only window

  std::unique_ptr<NetworkWatch> network_watch_;

  std::atomic<bool> quit_asked_{false};
  std::atomic<int> exit_status_{0};
};

// Binds the C runtime's stderr to the process's standard error handle when
// the runtime started without it, so that the lines the program writes
// reach a redirected stream; and makes abort() end the process without the
// C runtime's message box.
void connect_standard_error();

}  // namespace k7m::shell::win32
