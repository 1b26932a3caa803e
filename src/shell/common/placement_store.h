// The window-state component: which size and position each window gets back,
// kept up to date from what the windows report, written to the state file and
// applied to new windows against the monitors attached now. The backends only
// read and set native geometry (PlacedWindow); every decision is here.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shell/common/placement.h"
#include "shell/shell.h"

namespace k7m::shell {

// A window as the placement memory sees it, in physical pixels.
class PlacedWindow {
 public:
  virtual ~PlacedWindow() = default;
  virtual window_state::LiveWindow live_placement() const = 0;
  // Sets the outer position (when given), then the inner size (when given).
  virtual void apply_placement(const window_state::Placement& placement) = 0;
};

class PlacementStore final : public WindowState {
 public:
  using WindowList = std::function<std::vector<std::pair<std::string, PlacedWindow*>>()>;
  using MonitorList = std::function<std::vector<MonitorRect>()>;

  // Reads the file now (a missing or unusable one gives an empty memory) and
  // removes what a save that was killed half-way left beside it. An empty
  // path keeps the memory for this run only. `parts` are the parts followed
  // and applied at all.
  PlacementStore(std::filesystem::path file, unsigned parts, WindowList windows,
                 MonitorList monitors);

  // Refreshes the given parts of every window from the window itself, then
  // writes the whole file. A write that fails says so in one line on
  // standard error, once for a run of failures: a full disk or a folder
  // made read-only fails every save of the day, and the user needs to hear
  // of it once, not at every move.
  Status save_now(unsigned parts) override;
  Status restore(Window& window, unsigned parts) override;
  void restore(const std::string& label, PlacedWindow& window, unsigned parts);

  // Raw events of a window.
  void moved(const std::string& label, const PlacedWindow& window);
  void resized(const std::string& label, const PlacedWindow& window);
  void close_requested(const std::string& label, const PlacedWindow& window);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  unsigned parts_;
  WindowList windows_;
  MonitorList monitors_;
  window_state::PlacementMemory memory_;
  bool failing_ = false;
};

}  // namespace k7m::shell
