#include "base/gpu/libgpu/cleanup_error.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

void reportFailure(const char* stage, const std::string& text) {
  try {
    throw std::runtime_error(text);
  } catch (...) {
    gpu::reportCleanupError(stage);
  }
}

TEST(CleanupErrorCaptureTest, FirstErrorIsKeptAndEveryErrorIsPrinted) {
  testing::internal::CaptureStderr();
  {
    gpu::CleanupErrorCapture capture;
    reportFailure("buffer_destructor", "first");
    reportFailure("image_destructor", "second");
    try {
      capture.rethrowIfCaptured();
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "first");
    }
  }
  reportFailure("buffer_release_wait", "uncaptured");
  try {
    throw 17;
  } catch (...) {
    gpu::reportCleanupError("vulkan_retirement");
  }
  gpu::reportCleanupError("outside_handler");  // no current exception: prints nothing
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "GPU cleanup error stage=buffer_destructor captured=1: first\n"
            "GPU cleanup error stage=image_destructor captured=1: second\n"
            "GPU cleanup error stage=buffer_release_wait captured=0: uncaptured\n"
            "GPU cleanup error stage=vulkan_retirement captured=0: unknown exception\n");
}

TEST(CleanupErrorCaptureTest, CapturesNestAndRestore) {
  EXPECT_EQ(gpu::CleanupErrorCapture::current(), nullptr);
  testing::internal::CaptureStderr();
  {
    gpu::CleanupErrorCapture outer;
    {
      gpu::CleanupErrorCapture inner;
      EXPECT_EQ(gpu::CleanupErrorCapture::current(), &inner);
      reportFailure("s", "inner error");
      EXPECT_TRUE(inner.capturedError());
    }
    EXPECT_EQ(gpu::CleanupErrorCapture::current(), &outer);
    EXPECT_FALSE(outer.capturedError());
    EXPECT_NO_THROW(outer.rethrowIfCaptured());
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(gpu::CleanupErrorCapture::current(), nullptr);
}

}  // namespace
