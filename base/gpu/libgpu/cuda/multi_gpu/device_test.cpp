#include "base/gpu/libgpu/cuda/multi_gpu/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/cuda/cuda_api.h"
#include "base/gpu/libgpu/gpu_exceptions.h"
#include "base/gpu/libgpu/gpu_test_support.h"
#include "base/testing/failure_text.h"

namespace {

using halvestra::testing::assertCondition;
using halvestra::testing::cudaDriverPresent;
using halvestra::testing::expectRaise;
using halvestra::testing::thrownText;
using ::testing::HasSubstr;

constexpr int kInsufficientDriver = 35;

TEST(CudaDeviceChecksTest, DeviceIdsProductsAndRanges) {
  EXPECT_NO_THROW(gpu::cuda::validateDeviceId(0, 1));
  for (const auto& [device, count] : std::vector<std::pair<int, int>>{{-1, 1}, {1, 1}, {0, 0}}) {
    EXPECT_EQ(expectRaise([&] { gpu::cuda::validateDeviceId(device, count); },
                          "device_id >= 0 && device_id < device_count"),
              std::to_string(device) + " " + std::to_string(count))
        << device << " of " << count;
  }

  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(gpu::cuda::checkedProduct(0, kMax), 0U);
  EXPECT_EQ(gpu::cuda::checkedProduct(2, kMax / 2), kMax - 1);
  EXPECT_EQ(assertCondition([] { gpu::cuda::checkedProduct(2, kMax / 2 + 1); }),
            "lhs == 0u || rhs <= std::numeric_limits<std::size_t>::max() / lhs");

  // Sixteen 4-byte elements in one allocation: source offset 4, destination offset 0.
  const std::uintptr_t base = 0x10000;
  EXPECT_NO_THROW(gpu::cuda::validateDisjointRanges(base, base + 16, 16));
  EXPECT_NO_THROW(gpu::cuda::validateDisjointRanges(base + 16, base, 16));
  EXPECT_EQ(assertCondition([&] { gpu::cuda::validateDisjointRanges(base, base + 16, 20); }),
            "destination_address + bytes <= source_address || source_address + bytes <= destination_address");
  EXPECT_EQ(assertCondition([&] { gpu::cuda::validateDisjointRanges(base, base, 4); }),
            "destination_address + bytes <= source_address || source_address + bytes <= destination_address");
  constexpr std::uintptr_t kTop = std::numeric_limits<std::uintptr_t>::max();
  EXPECT_EQ(assertCondition([&] { gpu::cuda::validateDisjointRanges(kTop - 3, base, 8); }),
            "destination_address <= std::numeric_limits<std::uintptr_t>::max() - bytes && "
            "source_address <= std::numeric_limits<std::uintptr_t>::max() - bytes");
}

TEST(CudaDeviceChecksTest, PeerCopyOffsetsAreCheckedBeforeAnyDriverCall) {
  gpu::shared_device_buffer_typed<float> destination;
  gpu::shared_device_buffer_typed<float> source;
  const auto validate = [&](std::size_t destination_offset, std::size_t source_offset, std::size_t count) {
    return assertCondition([&] {
      gpu::cuda::validatePeerCopy(destination, destination_offset, 0, source, source_offset, 1, count);
    });
  };
  EXPECT_EQ(validate(1, 0, 0), "destination_offset <= destination.number() && count <= destination.number() - destination_offset");
  EXPECT_EQ(validate(0, 0, 1), "destination_offset <= destination.number() && count <= destination.number() - destination_offset");
  EXPECT_EQ(validate(0, 1, 0), "source_offset <= source.number() && count <= source.number() - source_offset");

  gpu::shared_device_buffer_typed<std::uint32_t> words;
  EXPECT_EQ(assertCondition([&] { gpu::cuda::peerCopyTyped(words, 0, 0, words, 2, 0, 0); }),
            "source_offset <= source.number() && count <= source.number() - source_offset");

  if (cudaDriverPresent()) {
    GTEST_SKIP() << "the CUDA driver is installed here";
  }
  // Offset equal to number() with count 0 passes the offsets; the device count needs the driver.
  EXPECT_THAT(thrownText<cuda::cuda_exception>(
                  [&] { gpu::cuda::validatePeerCopy(destination, 0, 0, source, 0, 1, 0); }),
              HasSubstr("(35) at line "));
}

TEST(CudaDeviceChecksTest, ContextCopiesNeedACudaContext) {
  gpu::Context none;
  gpu::shared_device_buffer_typed<float> floats;
  gpu::shared_device_buffer_typed<std::uint32_t> words;
  EXPECT_EQ(assertCondition([&] { gpu::cuda::peerCopyTypedAsync(floats, 0, 0, floats, 0, 0, 0, none); }),
            "destination_context.type() == Context::TypeCUDA");
  EXPECT_EQ(assertCondition([&] { gpu::cuda::peerCopyTypedAsync(words, 0, 0, words, 0, 0, 0, none); }),
            "destination_context.type() == Context::TypeCUDA");
  EXPECT_EQ(assertCondition([&] { gpu::cuda::copyDeviceU32Async(words, 0, words, 0, 0, none); }),
            "context.type() == Context::TypeCUDA");
  EXPECT_EQ(assertCondition([&] { gpu::cuda::synchronizeCudaContext(none); }), "context.type() == Context::TypeCUDA");
}

TEST(CudaDeviceWithoutDriverTest, EveryPathFailsWithItsText) {
  if (cudaDriverPresent()) {
    GTEST_SKIP() << "the CUDA driver is installed here";
  }
  EXPECT_EQ(thrownText<cuda::cuda_exception>([] { gpu::cuda::ScopedCudaDevice scope; }), "Can't load nvcuda library");
  EXPECT_EQ(thrownText<cuda::cuda_exception>([] { gpu::cuda::ScopedCudaDevice scope(0); }),
            "Can't load nvcuda library");
  EXPECT_EQ(thrownText<cuda::cuda_exception>([] { gpu::cuda::synchronizeCudaDevice(0); }),
            "Can't load nvcuda library");
  const std::string count_failure = thrownText<cuda::cuda_exception>([] { gpu::cuda::cudaDeviceCount(); });
  EXPECT_THAT(count_failure, ::testing::StartsWith(cuda::runtimeErrorText(kInsufficientDriver) + " at line "));
  EXPECT_THAT(thrownText<cuda::cuda_exception>([] { gpu::cuda::currentCudaDevice(); }),
              ::testing::StartsWith(cuda::runtimeErrorText(kInsufficientDriver)));

  // An empty list needs nothing; any other list needs the device count first.
  EXPECT_NO_THROW(gpu::cuda::enableCudaPeerAccess({}, true));
  EXPECT_THAT(thrownText<cuda::cuda_exception>([] { gpu::cuda::enableCudaPeerAccess({1, 0, 1}, false); }),
              HasSubstr("(35) at line "));
}

TEST(CudaDeviceListTest, NoDriverIsAnEmptySilentList) {
  if (cudaDriverPresent()) {
    GTEST_SKIP() << "the CUDA driver is installed here";
  }
  std::vector<gpu::cuda::CudaDeviceInfo> devices;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(gpu::cuda::enumCudaDevices(devices, false));
  EXPECT_FALSE(gpu::cuda::printCudaDeviceInfo(0, "555.85"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(devices.empty());

  for (const int device : {-1, 0}) {
    const gpu::cuda::CudaMemoryQuery query = gpu::cuda::queryCudaDeviceMemory(device);
    EXPECT_FALSE(query.ok);
    EXPECT_EQ(query.free_bytes, 0U);
    EXPECT_EQ(query.total_bytes, 0U);
    // The runtime's text alone, without the code.
    EXPECT_EQ(query.error + " (35)", cuda::runtimeErrorText(kInsufficientDriver));
  }
}

TEST(CudaDeviceListTest, SortedByNameThenOrdinal) {
  const auto info = [](int index, const char* name) {
    gpu::cuda::CudaDeviceInfo device;
    device.index = index;
    device.name = name;
    return device;
  };
  std::vector<gpu::cuda::CudaDeviceInfo> devices = {info(3, "NVIDIA RTX A4000"), info(2, "NVIDIA GeForce RTX 4090"),
                                                    info(1, "NVIDIA RTX A4000"), info(0, "NVIDIA GeForce RTX 4090 ")};
  gpu::cuda::sortCudaDevices(devices);
  std::vector<int> order;
  for (const auto& device : devices) {
    order.push_back(device.index);
  }
  // Names are compared byte-wise and untrimmed: the trailing blank sorts after.
  EXPECT_THAT(order, ::testing::ElementsAre(2, 0, 1, 3));
}

}  // namespace
