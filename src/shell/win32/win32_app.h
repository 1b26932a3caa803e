// The application on Win32: a GetMessage loop on the main thread, a hidden
// message window that carries work from any thread to it in order, the six
// components and the tray.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace k7m::shell::win32 {

class SingleInstance;
class Win32Window;
class Win32WindowState;

class Win32App final : public App {
 public:
  Win32App(AppContext context, SetupStep setup);
  ~Win32App() override;
  Win32App(const Win32App&) = delete;
  Win32App& operator=(const Win32App&) = delete;

  Window* window(std::string_view label) override;
  Result<Window*> build_window(WindowSpec spec) override;
  int run() override;
  void exit(int status) override;
  StateStore& state() override { return state_; }
  const std::optional<Icon>& default_icon() const override { return context_.default_icon; }
  UrlOpener& url_opener() override { return *url_opener_; }
  Clipboard& clipboard() override { return *clipboard_; }
  Hotkeys& hotkeys() override { return *hotkeys_; }
  WindowState& window_state() override;
  LoginItem& login_item() override { return *login_item_; }
  Tray& tray() override { return *tray_; }

  // The builder's steps, in this order.
  Status start();
  void init_component(const Component& component);
  void serve_reactivation(
      std::unique_ptr<SingleInstance> guard,
      std::function<void(App&, std::vector<std::string>, std::string)> on_reactivate);
  void finish_components();

  // Any thread: `task` runs on the main thread, after every task posted
  // before it. Fails only when the main thread cannot be reached.
  Status post(std::function<void()> task);

  // Main thread: dispatches messages until `done()` holds. False when an
  // exit was asked for meanwhile; the exit then stays pending for run().
  bool wait_until(const std::function<bool()>& done);

  Win32WindowState* win32_window_state() { return window_state_.get(); }
  const AppContext& context() const { return context_; }

  // The dispatcher window's procedure calls this.
  void run_posted_tasks();

 private:
  void run_setup();
  void announce_exit();
  std::vector<std::pair<std::string, void*>> native_windows();

  AppContext context_;
  SetupStep setup_;
  StateStore state_;
  std::uint32_t main_thread_ = 0;
  bool com_initialized_ = false;

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool signalled_ = false;
  void* dispatcher_ = nullptr;  // HWND of the message-only window

  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_status_{0};

  std::unique_ptr<SingleInstance> single_instance_;
  std::unique_ptr<UrlOpener> url_opener_;
  std::unique_ptr<Clipboard> clipboard_;
  std::unique_ptr<Hotkeys> hotkeys_;
  std::unique_ptr<Win32WindowState> window_state_;
  std::unique_ptr<LoginItem> login_item_;
  std::unique_ptr<Tray> tray_;

  std::mutex windows_mutex_;  // other threads look windows up
  std::map<std::string, std::unique_ptr<Win32Window>, std::less<>> windows_;
};

// Binds the C runtime's stderr to the process's standard error handle when
// the runtime started without it, so that the lines the program writes
// reach a redirected stream; and makes abort() end the process without the
// C runtime's message box.
void connect_standard_error();

}  // namespace k7m::shell::win32
