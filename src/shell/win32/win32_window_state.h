// Window placement memory on Windows: the state file in the roaming
// application data folder, kept up to date from the windows' messages and
// applied with the monitor rule against the monitors attached right now.
//
// Coordinates are the ones this process sees. The executable's manifest
// declares no DPI awareness, so on a monitor scaled above 100 % Windows
// runs it in 96-DPI coordinates and stretches its windows (DPI
// virtualization); there these are the system's logical pixels, on a
// monitor at 100 % they equal the physical ones. Monitors are read in the
// same coordinates, so the monitor rule compares like with like.
// https://learn.microsoft.com/windows/win32/hidpi/high-dpi-desktop-application-development-on-windows
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.h"
#include "window/placement.h"

namespace k7m::shell::win32 {

// The monitors attached now (EnumDisplayMonitors), full areas.
std::vector<MonitorRect> attached_monitors();

// FOLDERID_RoamingAppData, e.g. C:\Users\<user>\AppData\Roaming.
Result<std::filesystem::path> roaming_app_data();
// FOLDERID_LocalAppData, e.g. C:\Users\<user>\AppData\Local.
Result<std::filesystem::path> local_app_data();

// What the memory needs to know about one window at one moment.
window_state::LiveWindow live_window(void* hwnd);

class Win32WindowState final : public WindowState {
 public:
  // Label and HWND of every window of the application, for save_now.
  using WindowList = std::function<std::vector<std::pair<std::string, void*>>()>;

  // Reads the file now; a missing or unusable one gives an empty memory.
  Win32WindowState(std::filesystem::path file, unsigned parts, WindowList windows);

  Status save_now(unsigned parts) override;
  Status restore(Window& window, unsigned parts) override;

  // Applies the remembered position (when a corner of the remembered
  // rectangle is on an attached monitor), then the remembered inner size.
  void apply(const std::string& label, void* hwnd, unsigned parts);

  // Raw events from a window's procedure.
  void moved(const std::string& label, void* hwnd);
  void resized(const std::string& label, void* hwnd, bool minimized, bool maximized);
  void close_requested(const std::string& label, void* hwnd);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  unsigned parts_;
  WindowList windows_;
  window_state::PlacementMemory memory_;
};

}  // namespace k7m::shell::win32
