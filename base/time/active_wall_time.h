#pragma once

// Wall time during which at least one of several threads was busy: overlapping work counts once,
// gaps with nobody inside count not at all.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace halvestra::base::time {

class ActiveWallTime {
 public:
  void enter();
  void leave();
  // Total busy seconds; only valid once every user has left.
  double seconds() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t active_ = 0;
  std::chrono::steady_clock::time_point started_{};
  double total_seconds_ = 0.0;
};

// Enters on construction and leaves on destruction, on every path.
class ActiveWallTimeScope {
 public:
  explicit ActiveWallTimeScope(ActiveWallTime& time) : time_(time) { time_.enter(); }
  ActiveWallTimeScope(const ActiveWallTimeScope&) = delete;
  ActiveWallTimeScope& operator=(const ActiveWallTimeScope&) = delete;
  ~ActiveWallTimeScope() { time_.leave(); }

 private:
  ActiveWallTime& time_;
};

}  // namespace halvestra::base::time
