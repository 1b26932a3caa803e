/*
 * Remembers per window label where the window was and how large, and works out what a new window
 * should get. Event handlers and the refresh before a write obtain their record through one lookup
 * that creates it on first sight, and positions go through one routine that keeps the previous
 * one. Labels that have a record but no position yet are tracked beside the records, so default
 * coordinates are not mistaken for a real place. The remaining functions are pure geometry on the
 * monitors passed in, with sums widened to 64 bits.
 */
#include "shell/common/placement.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace k7m::window_state {

namespace {

// The right and bottom edges are exclusive, so a point on the seam of two adjacent monitors
// belongs to one only: with widths of 1920 starting at 0 and 1920, x = 1920 is on the second.
bool on_monitor(std::int64_t x, std::int64_t y, const shell::MonitorRect& m) {
  const std::int64_t left = m.x;
  const std::int64_t top = m.y;
  const std::int64_t right = left + std::int64_t{m.width};
  const std::int64_t bottom = top + std::int64_t{m.height};
  return left <= x && x < right && top <= y && y < bottom;
}

}  // namespace

FirstPlacement first_placement(shell::Size wanted, shell::Size minimum, shell::Size frame,
                               const shell::MonitorRect& work_area) {
  const auto fit = [](std::uint32_t want, std::uint32_t least, std::uint32_t extra,
                      std::uint32_t room) {
    // The subtraction is unsigned, so a frame larger than the room must give 0 here instead of
    // wrapping to a huge size.
    const std::uint64_t space = room > extra ? room - extra : 0;
    // The minimum is applied last and so wins over the room: want 1200, least 400, extra 16 and
    // room 1000 give 984, but with room 300 the result is 400.
    return static_cast<std::uint32_t>(
        std::max<std::uint64_t>(least, std::min<std::uint64_t>(want, space)));
  };
  FirstPlacement out;
  out.client = shell::Size{fit(wanted.width, minimum.width, frame.width, work_area.width),
                           fit(wanted.height, minimum.height, frame.height, work_area.height)};
  // Signed arithmetic, because a minimum size can make the outer size exceed the room. Room 1920
  // and outer 816 give an offset of 552; room 600 gives -108, raised to 0 so the window starts at
  // the work area's edge.
  const auto centre = [](std::int32_t start, std::uint32_t room, std::uint64_t outer) {
    const std::int64_t offset = (static_cast<std::int64_t>(room) - static_cast<std::int64_t>(outer)) / 2;
    return static_cast<std::int32_t>(start + std::max<std::int64_t>(0, offset));
  };
  out.outer = shell::Position{
      centre(work_area.x, work_area.width, std::uint64_t{out.client.width} + frame.width),
      centre(work_area.y, work_area.height, std::uint64_t{out.client.height} + frame.height)};
  return out;
}

bool position_may_be_applied(shell::Position remembered, shell::Size remembered_size,
                             std::span<const shell::MonitorRect> monitors) {
  const std::int64_t left = remembered.x;
  const std::int64_t top = remembered.y;
  const std::int64_t right = left + std::int64_t{remembered_size.width};
  const std::int64_t bottom = top + std::int64_t{remembered_size.height};
  const std::array<std::array<std::int64_t, 2>, 4> corners{
      {{left, top}, {right, top}, {left, bottom}, {right, bottom}}};
  // One corner is enough: on a 1920x1080 monitor at (0, 0), an 800x600 window at (-100, 50) passes
  // by its top right corner (700, 50).
  for (const auto& monitor : monitors) {
    for (const auto& [cx, cy] : corners) {
      if (on_monitor(cx, cy, monitor)) return true;
    }
  }
  return false;
}

// Null for an unknown label. The pointer leads into records_, so do not keep it across load().
const WindowRecord* PlacementMemory::find(std::string_view label) const {
  const auto it = records_.find(label);
  return it == records_.end() ? nullptr : &it->second;
}

WindowRecord& PlacementMemory::record_for(std::string_view label) {
  auto it = records_.find(label);
  if (it == records_.end()) {
    it = records_.emplace(std::string(label), WindowRecord{}).first;
    // Marked together with the record's creation; move_to() clears the mark. Loaded records never
    // get it, so their stored position counts at once.
    unplaced_.emplace(label);
  }
  return it->second;
}

void PlacementMemory::move_to(std::string_view label, WindowRecord& record,
                              shell::Position outer) {
  if (const auto it = unplaced_.find(label); it != unplaced_.end()) {
    // There is no former position yet; the first one is its own previous.
    unplaced_.erase(it);
    record.x = record.prev_x = outer.x;
    record.y = record.prev_y = outer.y;
    return;
  }
  // Without this return a repeated report would overwrite the previous position with the current
  // one. After moves to (10, 20) and (50, 60), a second (50, 60) still leaves (10, 20) as
  // previous.
  if (record.x == outer.x && record.y == outer.y) return;
  record.prev_x = record.x;
  record.prev_y = record.y;
  record.x = outer.x;
  record.y = outer.y;
}

void PlacementMemory::on_resized(std::string_view label, shell::Size inner, bool minimized,
                                 bool maximized) {
  // Fetched before the check, so even a window first seen minimised gets a record.
  WindowRecord& record = record_for(label);
  if (minimized || maximized) return;
  record.width = inner.width;
  record.height = inner.height;
}

void PlacementMemory::on_moved(std::string_view label, shell::Position outer, bool minimized) {
  WindowRecord& record = record_for(label);
  if (!minimized) move_to(label, record, outer);
}

void PlacementMemory::on_close_requested(std::string_view label, const LiveWindow& live,
                                         unsigned parts) {
  refresh_for_write(label, live, parts);
}

void PlacementMemory::refresh_for_write(std::string_view label, const LiveWindow& live,
                                        unsigned parts) {
  WindowRecord& record = record_for(label);
  // The flags are taken before the early return below, which guards only size and position.
  record.maximized = live.maximized;
  record.visible = live.visible;
  record.decorated = live.decorated;
  record.fullscreen = live.fullscreen;
  if (live.minimized || live.maximized) return;
  if ((parts & shell::kStateSize) && live.inner.width != 0 && live.inner.height != 0) {
    record.width = live.inner.width;
    record.height = live.inner.height;
  }
  if ((parts & shell::kStatePosition) && live.position_known) move_to(label, record, live.outer);
}

Placement PlacementMemory::placement_to_apply(
    std::string_view label, std::span<const shell::MonitorRect> monitors) const {
  const WindowRecord* record = find(label);
  if (record == nullptr) return {};
  Placement placement;
  // The position is tested with the full remembered size, before any fitting. A zero size does not
  // rule out a position; its four corners simply coincide.
  const shell::Size size{record->width, record->height};
  if (!unplaced_.contains(label) &&
      position_may_be_applied({record->x, record->y}, size, monitors)) {
    placement.position = shell::Position{record->x, record->y};
  }
  if (size.width != 0 && size.height != 0) {
    placement.size = fit_to_monitor(size, placement.position, monitors);
  }
  return placement;
}

shell::Size fit_to_monitor(shell::Size size, std::optional<shell::Position> at,
                           std::span<const shell::MonitorRect> monitors) {
  if (monitors.empty()) return size;
  // The monitor the window's corner lands on; where it lands is the
  // desktop's choice, the largest, so that no monitor is shrunk for nothing.
  const shell::MonitorRect* target = nullptr;
  // The top left corner alone picks the monitor. A position accepted through another corner may
  // match none here and then falls back to the largest.
  if (at) {
    for (const auto& monitor : monitors) {
      if (on_monitor(at->x, at->y, monitor)) target = &monitor;
    }
  }
  if (target == nullptr) {
    for (const auto& monitor : monitors) {
      // The strict comparison keeps the first listed of equally large monitors, and the 64-bit
      // product keeps the area from overflowing.
      if (target == nullptr || std::uint64_t{monitor.width} * monitor.height >
                                   std::uint64_t{target->width} * target->height) {
        target = &monitor;
      }
    }
  }
  return shell::Size{std::min(size.width, target->width), std::min(size.height, target->height)};
}

}  // namespace k7m::window_state
