// One press per hold and a release only after its press, whatever the
// platform reports: X11 and Win32 both repeat a held key's press (auto-repeat
// through a passive grab, WM_HOTKEY without MOD_NOREPEAT honoured), and a
// release can come without a press (a key already down when the grab was
// taken, a second source reporting the same release). Backends report every
// raw key event here and deliver only what it lets through.
#pragma once

#include <set>

namespace k7m::shell {

class HoldLatch {
 public:
  // True when this press starts a hold and is to be delivered.
  bool press(int key);
  // True when this release ends a delivered hold and is to be delivered.
  bool release(int key);
  bool held(int key) const;
  // Whether any key is held, e.g. to know when releases need no watching.
  bool any_held() const;

 private:
  // Each latch is one thread's: the thread that sees the raw key events
  // (the X connection's own, or the main thread).
  std::set<int> held_;
};

}  // namespace k7m::shell
