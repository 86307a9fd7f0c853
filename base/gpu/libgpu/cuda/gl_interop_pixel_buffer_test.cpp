#include "base/gpu/libgpu/cuda/gl_interop_pixel_buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "base/gpu/libgpu/gpu_test_support.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/testing/failure_text.h"

namespace gpu::cuda {

// Builds a buffer without registering anything, to reach copyFromDevice's checks here.
struct GlInteropPixelBufferTestAccess {
  static std::shared_ptr<GlInteropPixelBuffer> unregistered(std::size_t color_bytes, std::size_t depth_bytes) {
    return std::shared_ptr<GlInteropPixelBuffer>(new GlInteropPixelBuffer(0, 7, color_bytes, depth_bytes, nullptr));
  }
};

}  // namespace gpu::cuda

namespace {

using gpu::cuda::GlInteropPixelBuffer;
using halvestra::base::rassert::RuntimeAssertError;
using halvestra::testing::assertError;

TEST(GlInteropPixelBufferTest, InvalidInputCreatesNothing) {
  struct Row {
    int device;
    std::uint32_t gl_buffer;
    std::size_t color_bytes;
    std::size_t depth_bytes;
  };
  for (const Row row : {Row{-1, 7, 16, 16}, Row{0, 0, 16, 16}, Row{0, 7, 0, 16}, Row{0, 7, 16, 0}}) {
    std::string error = "stale";
    EXPECT_EQ(GlInteropPixelBuffer::create(row.device, row.gl_buffer, row.color_bytes, row.depth_bytes, &error),
              nullptr);
    EXPECT_EQ(error, "INVALID_INTEROP_INPUT");
    EXPECT_EQ(GlInteropPixelBuffer::create(row.device, row.gl_buffer, row.color_bytes, row.depth_bytes), nullptr);
  }
}

TEST(GlInteropPixelBufferTest, WithoutDriverRegistrationFailsAtTheDevice) {
  if (halvestra::testing::cudaDriverPresent()) {
    GTEST_SKIP() << "the CUDA driver is installed here";
  }
  std::string error;
  EXPECT_EQ(GlInteropPixelBuffer::create(0, 7, 64, 64, &error), nullptr);
  EXPECT_EQ(error,
            "cudaSetDevice:cudaErrorInsufficientDriver:CUDA driver version is insufficient for CUDA runtime version");
}

TEST(GlInteropPixelBufferTest, CopyChecksSizesBeforeAnyCudaCall) {
  const gpu::shared_device_buffer empty;
  std::string error = "stale";
  const auto check = [&](std::size_t color_bytes, std::size_t depth_bytes) {
    const auto pixels = gpu::cuda::GlInteropPixelBufferTestAccess::unregistered(color_bytes, depth_bytes);
    return assertError([&] { pixels->copyFromDevice(empty, empty, &error); });
  };
  const RuntimeAssertError small_color = check(16, 0);
  EXPECT_EQ(small_color.condition(), "packed_rgba.size() >= color_bytes_");
  EXPECT_EQ(small_color.function(), "copyFromDevice");
  EXPECT_EQ(small_color.message(), "0 16");
  EXPECT_EQ(error, "");
  EXPECT_EQ(check(0, 16).condition(), "view_depth.size() >= depth_bytes_");
  EXPECT_EQ(check(0, 0).condition(), "resource_ != nullptr");
}

}  // namespace
