#include "base/gpu/libgpu/cleanup_error.h"

#include <cstdio>

namespace gpu {

namespace {
thread_local CleanupErrorCapture* installed_capture = nullptr;
}  // namespace

CleanupErrorCapture::CleanupErrorCapture() noexcept : previous_(installed_capture) { installed_capture = this; }

CleanupErrorCapture::~CleanupErrorCapture() { installed_capture = previous_; }

void CleanupErrorCapture::rethrowIfCaptured() const {
  if (error_) {
    std::rethrow_exception(error_);
  }
}

CleanupErrorCapture* CleanupErrorCapture::current() noexcept { return installed_capture; }

void reportCleanupError(const char* stage) noexcept {
  const std::exception_ptr error = std::current_exception();
  if (!error) {
    return;
  }
  CleanupErrorCapture* capture = installed_capture;
  if (capture != nullptr && !capture->error_) {
    capture->error_ = error;
  }
  const int captured = capture != nullptr ? 1 : 0;
  const char* stage_text = stage != nullptr ? stage : "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "GPU cleanup error stage=%s captured=%d: %s\n", stage_text, captured, e.what());
  } catch (...) {
    std::fprintf(stderr, "GPU cleanup error stage=%s captured=%d: unknown exception\n", stage_text, captured);
  }
}

}  // namespace gpu
