#include "shell/win32/win32_window_state.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// clang-format off
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include <algorithm>

#include "shell/win32/win32_text.h"
#include "shell/win32/win32_window.h"
#include "window/state_file.h"

namespace k7m::shell::win32 {
namespace {

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (::GetMonitorInfoW(monitor, &info)) {
    const RECT& r = info.rcMonitor;
    reinterpret_cast<std::vector<MonitorRect>*>(data)->push_back(
        MonitorRect{r.left, r.top, static_cast<std::uint32_t>(r.right - r.left),
                    static_cast<std::uint32_t>(r.bottom - r.top)});
  }
  return TRUE;
}

Result<std::filesystem::path> known_folder(REFKNOWNFOLDERID id, const char* name) {
  PWSTR path = nullptr;
  // https://learn.microsoft.com/windows/win32/api/shlobj_core/nf-shlobj_core-shgetknownfolderpath
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr) || path == nullptr) {
    if (path != nullptr) ::CoTaskMemFree(path);
    return Error{std::string("cannot find the ") + name + " folder: " + hresult_text(hr)};
  }
  std::filesystem::path out(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

std::vector<MonitorRect> attached_monitors() {
  std::vector<MonitorRect> out;
  ::EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&out));
  return out;
}

Result<std::filesystem::path> roaming_app_data() {
  return known_folder(FOLDERID_RoamingAppData, "roaming application data");
}

Result<std::filesystem::path> local_app_data() {
  return known_folder(FOLDERID_LocalAppData, "local application data");
}

window_state::LiveWindow live_window(void* handle) {
  HWND hwnd = static_cast<HWND>(handle);
  window_state::LiveWindow live;
  RECT client{};
  if (::GetClientRect(hwnd, &client)) {
    live.inner = Size{static_cast<std::uint32_t>(std::max<LONG>(0, client.right - client.left)),
                      static_cast<std::uint32_t>(std::max<LONG>(0, client.bottom - client.top))};
  }
  RECT frame{};
  if (::GetWindowRect(hwnd, &frame)) live.outer = Position{frame.left, frame.top};
  live.minimized = ::IsIconic(hwnd) != FALSE;
  live.maximized = ::IsZoomed(hwnd) != FALSE;
  live.visible = ::IsWindowVisible(hwnd) != FALSE;
  live.decorated = (::GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_CAPTION) == WS_CAPTION;
  live.fullscreen = false;
  return live;
}

Win32WindowState::Win32WindowState(std::filesystem::path file, unsigned parts, WindowList windows)
    : file_(std::move(file)), parts_(parts), windows_(std::move(windows)) {
  memory_.load(window_state::read_state_file(file_));
}

Status Win32WindowState::save_now(unsigned /*parts*/) {
  // Only size and position are ever applied back; the other members are
  // written from the live window as the file layout asks.
  if (windows_) {
    for (const auto& [label, hwnd] : windows_()) {
      memory_.refresh_for_write(label, live_window(hwnd));
    }
  }
  return window_state::write_state_file(file_, memory_.records());
}

Status Win32WindowState::restore(Window& window, unsigned parts) {
  auto* native = dynamic_cast<Win32Window*>(&window);
  if (native == nullptr) return Error{"not a window of this shell"};
  apply(window.label(), native->native_handle(), parts);
  return {};
}

void Win32WindowState::apply(const std::string& label, void* handle, unsigned parts) {
  HWND hwnd = static_cast<HWND>(handle);
  const auto monitors = attached_monitors();
  const auto placement = memory_.placement_to_apply(label, monitors);
  constexpr UINT kKeep = SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER;
  if ((parts & parts_ & kStatePosition) && placement.position) {
    ::SetWindowPos(hwnd, nullptr, placement.position->x, placement.position->y, 0, 0,
                   kKeep | SWP_NOSIZE);
  }
  if ((parts & parts_ & kStateSize) && placement.size) {
    // The file holds the inner size; the frame comes on top of it.
    RECT rect{0, 0, static_cast<LONG>(placement.size->width),
              static_cast<LONG>(placement.size->height)};
    const auto style = static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_STYLE));
    const auto ex_style = static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
    ::AdjustWindowRectEx(&rect, style, FALSE, ex_style);
    ::SetWindowPos(hwnd, nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top,
                   kKeep | SWP_NOMOVE);
  }
}

void Win32WindowState::moved(const std::string& label, void* hwnd) {
  if (!(parts_ & kStatePosition)) return;
  const auto live = live_window(hwnd);
  memory_.on_moved(label, live.outer, live.minimized);
}

void Win32WindowState::resized(const std::string& label, void* hwnd, bool minimized,
                               bool maximized) {
  if (!(parts_ & kStateSize)) return;
  memory_.on_resized(label, live_window(hwnd).inner, minimized, maximized);
}

void Win32WindowState::close_requested(const std::string& label, void* hwnd) {
  memory_.on_close_requested(label, live_window(hwnd));
}

}  // namespace k7m::shell::win32
