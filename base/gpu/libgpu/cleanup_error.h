#pragma once

// Destructors and teardown paths of GPU resources must not throw. They report the error on standard
// error and store the first one in the capture installed on their thread, so that the job owning the
// capture can fail with it once it reaches a clean point.

#include <exception>

namespace gpu {

class CleanupErrorCapture {
 public:
  // Installs this capture on the calling thread; the destructor reinstalls the previous one.
  CleanupErrorCapture() noexcept;
  CleanupErrorCapture(const CleanupErrorCapture&) = delete;
  CleanupErrorCapture& operator=(const CleanupErrorCapture&) = delete;
  ~CleanupErrorCapture();

  // Rethrows the stored error, if any (it stays stored).
  void rethrowIfCaptured() const;
  const std::exception_ptr& capturedError() const noexcept { return error_; }

  // The capture installed on the calling thread, or null.
  static CleanupErrorCapture* current() noexcept;

 private:
  friend void reportCleanupError(const char* stage) noexcept;

  CleanupErrorCapture* previous_ = nullptr;
  std::exception_ptr error_;
};

// To be called inside a catch handler: stores the caught exception in the thread's capture if that
// is still empty and prints one line on standard error. Never throws.
void reportCleanupError(const char* stage) noexcept;

}  // namespace gpu
