#include "shell/common/hold_latch.h"

namespace k7m::shell {

bool HoldLatch::press(int key) {
  return held_.insert(key).second;
}

bool HoldLatch::release(int key) {
  return held_.erase(key) == 1;
}

bool HoldLatch::held(int key) const {
  return held_.contains(key);
}

bool HoldLatch::any_held() const {
  return !held_.empty();
}

}  // namespace k7m::shell
