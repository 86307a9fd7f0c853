#include "base/parallel/exception_dispatcher.h"

#include <algorithm>

namespace halvestra::base::parallel {

CooperativeCancellationError::CooperativeCancellationError() : std::runtime_error("processing canceled") {}

void ExceptionDispatcher::dispatch(const std::exception_ptr& error) {
  if (!error) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (first_) {
    return;
  }
  first_ = error;
  failed_.store(true, std::memory_order_release);
  for (ExceptionCancellationTarget* target : targets_) {
    target->cancel();
  }
}

void ExceptionDispatcher::dispatchCurrentException() { dispatch(std::current_exception()); }

void ExceptionDispatcher::rethrowIfFailed() {
  std::exception_ptr error;
  {
    std::lock_guard lock(mutex_);
    error = first_;
  }
  if (error) {
    std::rethrow_exception(error);
  }
}

void ExceptionDispatcher::addTarget(ExceptionCancellationTarget* target) {
  std::lock_guard lock(mutex_);
  if (std::find(targets_.begin(), targets_.end(), target) == targets_.end()) {
    targets_.push_back(target);
  }
  if (first_) {
    target->cancel();
  }
}

void ExceptionDispatcher::removeTarget(ExceptionCancellationTarget* target) {
  std::lock_guard lock(mutex_);
  const auto found = std::find(targets_.begin(), targets_.end(), target);
  if (found != targets_.end()) {
    targets_.erase(found);
  }
}

}  // namespace halvestra::base::parallel
