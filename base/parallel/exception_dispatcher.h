#pragma once

// The failure rule of every group of threads: the first exception wins, every registered blocking
// hand-off point is cancelled at once, the owner joins its threads and rethrows the first failure.

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace halvestra::base::parallel {

// Thrown by a worker that notices a stop request; travels like any other failure.
class CooperativeCancellationError : public std::runtime_error {
 public:
  CooperativeCancellationError();
};

// Something threads block on. cancel() must make every blocked thread return promptly, refuse
// further work, and never throw.
class ExceptionCancellationTarget {
 public:
  virtual ~ExceptionCancellationTarget() = default;
  virtual void cancel() noexcept = 0;
};

class ExceptionDispatcher {
 public:
  ExceptionDispatcher() = default;
  ExceptionDispatcher(const ExceptionDispatcher&) = delete;
  ExceptionDispatcher& operator=(const ExceptionDispatcher&) = delete;

  // Records the first non-null failure and cancels every registered target; later ones are dropped.
  void dispatch(const std::exception_ptr& error);
  // The body of the catch-all block with which every worker thread ends.
  void dispatchCurrentException();
  void rethrowIfFailed();
  // Registers a target once; a target added after a failure is cancelled at once.
  void addTarget(ExceptionCancellationTarget* target);
  void removeTarget(ExceptionCancellationTarget* target);
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::exception_ptr first_;
  std::atomic<bool> failed_{false};
  std::vector<ExceptionCancellationTarget*> targets_;
};

}  // namespace halvestra::base::parallel
