#pragma once

// Turns a stop request into a failure of a thread group: while armed, a stop on the token dispatches
// a prepared CooperativeCancellationError, so every queue of the group is cancelled and every blocked
// thread wakes at once instead of at its next check point.

#include <exception>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/parallel/exception_dispatcher.h"

namespace halvestra::base::parallel {

class StopDispatch {
 public:
  StopDispatch(const std::stop_token& token, ExceptionDispatcher& dispatcher)
      : dispatcher_(dispatcher), prepared_(std::make_exception_ptr(CooperativeCancellationError())) {
    callback_.emplace(token, [this] { dispatcher_.dispatch(prepared_); });
  }
  StopDispatch(const StopDispatch&) = delete;
  StopDispatch& operator=(const StopDispatch&) = delete;

  // Unregisters the callback; waits for a callback that is running on another thread.
  void disarm() { callback_.reset(); }
  // Dispatches the prepared cancellation (it only counts if nothing failed before).
  void dispatchPrepared() { dispatcher_.dispatch(prepared_); }

 private:
  ExceptionDispatcher& dispatcher_;
  std::exception_ptr prepared_;
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

}  // namespace halvestra::base::parallel
