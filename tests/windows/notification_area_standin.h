// A notification area of the test's own, in place of Wine's, for the
// tests of a notification area that refuses icons.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace k7m::test {

// A notification area that refuses icons until told to take them, as
// Explorer does while a logon or its restart is under way. Shell_NotifyIconW
// hands every request to the first top-level window of the class
// "Shell_TrayWnd" as a WM_COPYDATA and returns the window's answer, so a
// newer topmost window of that class gets them before Wine's. Wine's request
// (dlls/shell32/systray.c, Wine 8) carries the NIM_ message in dwData and
// starts with the owner window (32 bits), the icon id, the flags, the
// callback message and the 128-unit tooltip; the icon's width, height,
// planes and bits per pixel follow at byte 944, then its bits.
class StandInNotificationArea {
 public:
  struct Request {
    DWORD message = 0;
    HWND owner = nullptr;
    UINT id = 0;
    UINT flags = 0;
    std::wstring tip;
    bool accepted = false;
    // The icon's image, where the request carries one (NIF_ICON).
    UINT width = 0;
    UINT height = 0;
    std::vector<unsigned char> bits;
  };

  StandInNotificationArea() {
    thread_ = std::thread([this] { run(); });
    for (int i = 0; i < 500 && hwnd_ == nullptr; ++i) Sleep(10);
  }
  ~StandInNotificationArea() {
    if (hwnd_ != nullptr) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  StandInNotificationArea(const StandInNotificationArea&) = delete;
  StandInNotificationArea& operator=(const StandInNotificationArea&) = delete;

  // Shell_NotifyIconW will talk to this window, not to Wine's.
  bool found_first() const {
    return hwnd_ != nullptr && FindWindowW(L"Shell_TrayWnd", nullptr) == hwnd_;
  }
  void accept() { accepting_ = true; }
  // Takes icons, but refuses to speak NOTIFYICON_VERSION_4 with them.
  void refuse_version(bool refuse) { refusing_version_ = refuse; }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<Request> adds() const {
    std::vector<Request> out;
    for (const auto& r : requests()) {
      if (r.message == NIM_ADD) out.push_back(r);
    }
    return out;
  }

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<StandInNotificationArea*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr && message == WM_COPYDATA) {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      Request request;
      request.message = static_cast<DWORD>(data->dwData);
      request.accepted =
          self->accepting_ && !(request.message == NIM_SETVERSION && self->refusing_version_);
      if (data->cbData >= 16 + 128 * sizeof(wchar_t)) {
        const auto* bytes = static_cast<const unsigned char*>(data->lpData);
        LONG owner = 0;
        std::memcpy(&owner, bytes, 4);
        std::memcpy(&request.id, bytes + 4, 4);
        std::memcpy(&request.flags, bytes + 8, 4);
        request.owner = reinterpret_cast<HWND>(static_cast<LONG_PTR>(owner));
        wchar_t tip[128];
        std::memcpy(tip, bytes + 16, sizeof tip);
        tip[127] = L'\0';
        request.tip = tip;
        constexpr std::size_t kIconAt = 944;
        if ((request.flags & NIF_ICON) != 0 && data->cbData > kIconAt + 16) {
          std::memcpy(&request.width, bytes + kIconAt, 4);
          std::memcpy(&request.height, bytes + kIconAt + 4, 4);
          request.bits.assign(bytes + kIconAt + 16, bytes + data->cbData);
        }
      }
      std::lock_guard lock(self->mutex_);
      self->requests_.push_back(request);
      return request.accepted ? TRUE : FALSE;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  void run() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"Shell_TrayWnd";
    RegisterClassW(&window_class);
    HWND hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"Shell_TrayWnd", L"", WS_POPUP,
                                0, 0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    hwnd_ = hwnd;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    UnregisterClassW(L"Shell_TrayWnd", GetModuleHandleW(nullptr));
  }

  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<bool> accepting_{false};
  std::atomic<bool> refusing_version_{false};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace k7m::test
