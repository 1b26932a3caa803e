// The placement memory: which size and position each window gets back, kept
// up to date from the raw events a backend sees. No platform calls here; the
// backend asks and applies.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "shell/shell.h"
#include "shell/common/state_file.h"

namespace k7m::window_state {

// True when at least one corner of the rectangle at `remembered` with the
// size `remembered_size` lies on one of `monitors`. The corners of (x, y, w, h)
// are (x, y), (x + w, y), (x, y + h) and (x + w, y + h); a corner is on a
// monitor when mx <= cx < mx + mw and my <= cy < my + mh. Only corners count:
// a rectangle that covers a whole monitor with all four corners off every
// monitor is not placed. Computed in 64 bits, so no sum overflows.
bool position_may_be_applied(shell::Position remembered, shell::Size remembered_size,
                             std::span<const shell::MonitorRect> monitors);

// Where a window goes the first time, before anything is remembered: the
// size its description asks for, made smaller where the work area (the
// screen less its panels) cannot hold it, never below its minimum, and
// centred in the work area, its top left corner never off it, so the title
// bar stays reachable. `frame` is what the window manager adds around the
// client area; all in one unit (a backend's logical or physical pixels).
struct FirstPlacement {
  shell::Size client;
  shell::Position outer;  // the frame's top left corner
  friend bool operator==(const FirstPlacement&, const FirstPlacement&) = default;
};
FirstPlacement first_placement(shell::Size wanted, shell::Size minimum, shell::Size frame,
                               const shell::MonitorRect& work_area);

// What a window looks like at the moment the memory is refreshed from it.
struct LiveWindow {
  shell::Size inner;
  shell::Position outer;
  bool minimized = false;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  // False where the platform does not tell a window where it is (Wayland):
  // the remembered position then stays as it is.
  bool position_known = true;
};

// What to apply to a window as it is created: the position first, then the
// size; an empty member leaves that part as the window has it.
struct Placement {
  std::optional<shell::Position> position;
  std::optional<shell::Size> size;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// A remembered size no larger than the monitor the window lands on (the one
// holding `at`, or the largest where that is not known): a state file may
// hold any size, and a window larger than every monitor costs memory for
// pixels nobody sees and cannot be handled.
shell::Size fit_to_monitor(shell::Size size, std::optional<shell::Position> at,
                           std::span<const shell::MonitorRect> monitors);

class PlacementMemory {
 public:
  PlacementMemory() = default;
  explicit PlacementMemory(Records records) : records_(std::move(records)) {}

  // Replaces everything remembered, e.g. with what read_state_file found.
  void load(Records records) {
    records_ = std::move(records);
    unplaced_.clear();
  }
  const Records& records() const { return records_; }
  const WindowRecord* find(std::string_view label) const;

  // The window's inner size changed. Sizes seen while minimised or maximised
  // are not the ones to reopen with, so they are not taken.
  void on_resized(std::string_view label, shell::Size inner, bool minimized, bool maximized);
  // A window seen for the first time gets a record with default values; its
  // first position is also its previous one, and until it has one no
  // position is applied from it.
  //
  // The window's outer frame moved. The former position is kept as the
  // previous one; a minimised window's position is a parking place of the
  // system (e.g. -32000 on Windows) and is not taken. A report of the
  // position already remembered changes nothing, so the previous position
  // survives repeated reports.
  void on_moved(std::string_view label, shell::Position outer, bool minimized);
  // The user asked to close the window: refreshed as for a write.
  void on_close_requested(std::string_view label, const LiveWindow& live,
                          unsigned parts = shell::kStateSize | shell::kStatePosition);
  // Before the file is written: takes the inner size (when neither dimension
  // is zero) and the outer position, of those in `parts`, unless the window
  // is minimised or maximised, when the remembered ones stay; the flags
  // always follow the window.
  void refresh_for_write(std::string_view label, const LiveWindow& live,
                         unsigned parts = shell::kStateSize | shell::kStatePosition);

  // The remembered position when position_may_be_applied holds for the
  // remembered rectangle and `monitors`, and the remembered size, fitted to
  // its monitor, when both dimensions are non-zero. Nothing for a window
  // without a record.
  Placement placement_to_apply(std::string_view label,
                               std::span<const shell::MonitorRect> monitors) const;

 private:
  WindowRecord& record_for(std::string_view label);
  void move_to(std::string_view label, WindowRecord& record, shell::Position outer);

  Records records_;
  // Labels whose record was made here and has no position yet.
  std::set<std::string, std::less<>> unplaced_;
};

}  // namespace k7m::window_state
