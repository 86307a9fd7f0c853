#include "base/time/active_wall_time.h"

#include "base/core/rassert.h"
#include "base/time/elapsed_seconds.h"

namespace halvestra::base::time {

void ActiveWallTime::enter() {
  std::lock_guard lock(mutex_);
  if (active_++ == 0U) {
    started_ = std::chrono::steady_clock::now();
  }
}

void ActiveWallTime::leave() {
  std::lock_guard lock(mutex_);
  RASSERT(active_ > 0U, 0x27c92cb6a528f39bULL, active_);
  if (--active_ == 0U) {
    total_seconds_ += secondsSince(started_);
  }
}

double ActiveWallTime::seconds() const {
  std::lock_guard lock(mutex_);
  RASSERT(active_ == 0U, 0xaad5ec7c1f3c956fULL, active_);
  return total_seconds_;
}

}  // namespace halvestra::base::time
