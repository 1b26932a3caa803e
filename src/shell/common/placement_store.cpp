#include "shell/common/placement_store.h"

#include <utility>

#include "shell/atomic_file.h"
#include "shell/log.h"

namespace k7m::shell {

PlacementStore::PlacementStore(std::filesystem::path file, unsigned parts, WindowList windows,
                               MonitorList monitors)
    : file_(std::move(file)),
      parts_(parts),
      windows_(std::move(windows)),
      monitors_(std::move(monitors)) {
  if (file_.empty()) return;
  (void)remove_stale_temporary_files(file_);
  memory_.load(window_state::read_state_file(file_));
}

Status PlacementStore::save_now(unsigned parts) {
  if (file_.empty()) return Error{"the window state has no file"};
  // Only size and position are ever applied back; the other members are
  // written from the live window as the file layout asks.
  if (windows_) {
    for (const auto& [label, window] : windows_()) {
      memory_.refresh_for_write(label, window->live_placement(), parts & parts_);
    }
  }
  Status written = window_state::write_state_file(file_, memory_.records());
  if (written) {
    failing_ = false;
  } else if (!std::exchange(failing_, true)) {
    log_line("cannot save the window's place: " + written.error());
  }
  return written;
}

Status PlacementStore::restore(Window& window, unsigned parts) {
  auto* placed = dynamic_cast<PlacedWindow*>(&window);
  if (placed == nullptr) return Error{"not a window of this shell"};
  restore(window.label(), *placed, parts);
  return {};
}

void PlacementStore::restore(const std::string& label, PlacedWindow& window, unsigned parts) {
  const auto monitors = monitors_ ? monitors_() : std::vector<MonitorRect>();
  auto placement = memory_.placement_to_apply(label, monitors);
  if (!(parts & parts_ & kStatePosition)) placement.position.reset();
  if (!(parts & parts_ & kStateSize)) placement.size.reset();
  if (!placement.position && !placement.size) return;
  window.apply_placement(placement);
}

void PlacementStore::moved(const std::string& label, const PlacedWindow& window) {
  if (!(parts_ & kStatePosition)) return;
  const auto live = window.live_placement();
  if (!live.position_known) return;
  memory_.on_moved(label, live.outer, live.minimized);
}

void PlacementStore::resized(const std::string& label, const PlacedWindow& window) {
  if (!(parts_ & kStateSize)) return;
  const auto live = window.live_placement();
  memory_.on_resized(label, live.inner, live.minimized, live.maximized);
}

void PlacementStore::close_requested(const std::string& label, const PlacedWindow& window) {
  memory_.on_close_requested(label, window.live_placement(), parts_);
}

}  // namespace k7m::shell
