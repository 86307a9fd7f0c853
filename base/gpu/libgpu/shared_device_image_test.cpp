#include "base/gpu/libgpu/shared_device_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/core/data_type.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/gpu_exceptions.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/vulkan/data_image.h"
#include "base/gpu/libgpu/vulkan/engine.h"
#include "base/gpu/libgpu/vulkan/kernel_source.h"
#include "base/gpu/libgpu/vulkan/test_kernels/fixture_kernels.h"
#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"
#include "base/testing/failure_text.h"

namespace {

using halvestra::base::DataType;
using halvestra::testing::assertCondition;
using halvestra::testing::expectRaise;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(CudaChannelLayoutTest, ComponentsKindsAndRefusals) {
  const gpu::CudaChannelLayout rgb = gpu::cudaChannelLayout(3, DataType::UInt8);
  EXPECT_THAT(rgb.bits, ElementsAre(8, 8, 8, 0));
  EXPECT_EQ(rgb.kind, 1);  // unsigned
  EXPECT_EQ(gpu::cudaChannelLayout(1, DataType::Int16).kind, 0);
  const gpu::CudaChannelLayout floats = gpu::cudaChannelLayout(4, DataType::Float32);
  EXPECT_THAT(floats.bits, ElementsAre(32, 32, 32, 32));
  EXPECT_EQ(floats.kind, 2);

  for (const auto& [type, name] : {std::pair{DataType::Float16, "16f"}, std::pair{DataType::Int64, "64i"},
                                   std::pair{DataType::UInt64, "64u"}, std::pair{DataType::Float64, "64f"}}) {
    try {
      gpu::cudaChannelLayout(1, type);
      FAIL() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unsupported data type: ") + name);
    }
  }
  // A CUDA array has four channel components: more channels are refused before anything exists.
  EXPECT_EQ(assertCondition([] { gpu::cudaChannelLayout(5, DataType::UInt8); }), "cn <= 4");
}

TEST(SharedDeviceImageTest, EmptyImagesAndMissingContexts) {
  gpu::shared_device_image image;
  EXPECT_TRUE(image.isEmpty());
  EXPECT_EQ(image.cn(), 0U);
  EXPECT_EQ(image.dataType(), DataType::Undefined);
  image.decref();
  try {
    image.resize(4, 4, DataType::UInt8);
    FAIL();
  } catch (const gpu::gpu_exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("Failure at shared_device_image:"));
    EXPECT_THAT(e.what(), HasSubstr(": No GPU context"));
  }
  EXPECT_TRUE(image.isEmpty());
  EXPECT_EQ(assertCondition([&] { image.resize(4, 4, 0, DataType::UInt8); }), "cn >= 1");
}

class SharedDeviceImageOnVulkanTest : public halvestra::testing::VulkanContextTest {
 protected:
  avk2::VulkanEngine& engine() { return *context().vk(); }

  // The pixels of a one-layer float image, through the image-copy fixture kernel.
  std::vector<float> pixels(const gpu::shared_device_image& image) {
    struct Size {
      std::uint32_t width;
      std::uint32_t height;
    };
    const auto width = static_cast<std::uint32_t>(image.width());
    const auto height = static_cast<std::uint32_t>(image.height());
    gpu::shared_device_buffer_typed<float> copied(std::size_t{width} * height);
    avk2::KernelSource copy(avk2::kernels::gpu_fixture::program_900_image_plain);
    copy.exec(avk2::PushConstant(Size{width, height}), gpu::WorkSize(8, 8, width, height), image, copied);
    return copied.readVector();
  }
};

TEST_F(SharedDeviceImageOnVulkanTest, ChannelsAreLayersWithTheirOwnViews) {
  gpu::shared_device_image image;
  image.resize(20, 10, 3, DataType::Float32);
  EXPECT_EQ(image.type(), gpu::Context::TypeVulkan);
  EXPECT_EQ(image.channels(), 3U);
  const avk2::ImageData& data = *image.vkimage();
  EXPECT_EQ(data.nlayers(), 3U);
  EXPECT_EQ(data.getCurrentLayout(), vk::ImageLayout::eGeneral);
  EXPECT_EQ(data.aspectMask(), vk::ImageAspectFlags(vk::ImageAspectFlagBits::eColor));
  EXPECT_EQ(data.format(), vk::Format::eR32Sfloat);
  EXPECT_NE(*data.wholeView(), vk::ImageView());
  for (std::uint64_t layer = 0; layer < 3; ++layer) {
    EXPECT_NE(*data.layerView(layer, true), vk::ImageView());
    EXPECT_NE(*data.layerView(layer, false), vk::ImageView());
  }
  EXPECT_EQ(assertCondition([&] { data.layerView(3, false); }), "layer < cn_");
  EXPECT_EQ(assertCondition([&] { data.createImageView(4, true); }), "c < cn_ || c == cn_");

  // Copies share the image; the last one frees it.
  gpu::shared_device_image copy(image);
  gpu::shared_device_image assigned;
  assigned = copy;
  assigned = assigned;
  image.decref();
  EXPECT_TRUE(image.isEmpty());
  EXPECT_EQ(assigned.vkimage(), copy.vkimage());
  EXPECT_EQ(assigned.cn(), 3U);
}

TEST_F(SharedDeviceImageOnVulkanTest, ResizeKeepsOrRecreates) {
  gpu::shared_device_buffer_typed<float> source(16);
  std::vector<float> values(16);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<float>(i) + 0.5F;
  }
  source.write(values.data(), values.size());
  gpu::shared_device_image image;
  image.resize(4, 4, DataType::Float32);
  image.write(source, 4, 4, 0, 0, 0, false);
  const avk2::ImageData* before = image.vkimage();
  image.resize(4, 4, 1, DataType::Float32);
  EXPECT_EQ(image.vkimage(), before);
  EXPECT_EQ(pixels(image), values);

  image.resize(4, 4, DataType::UInt8);
  EXPECT_EQ(image.dataType(), DataType::UInt8);
  EXPECT_EQ(image.vkimage()->format(), vk::Format::eR8Unorm);
}

TEST_F(SharedDeviceImageOnVulkanTest, WritesCopyBlocksFromBufferViews) {
  // 8 x 6 image; a 3 x 2 block at (4, 3) from a view 64 floats into the buffer.
  std::vector<float> host(64 + 6);
  for (std::size_t i = 0; i < host.size(); ++i) {
    host[i] = static_cast<float>(i);
  }
  gpu::shared_device_buffer_typed<float> buffer(host.size());
  buffer.write(host.data(), host.size());
  const gpu::shared_device_buffer view(buffer, 64 * sizeof(float));
  gpu::shared_device_buffer_typed<float> zeros(48);
  zeros.fill(0.0F);

  gpu::shared_device_image_typed<float> image(8, 6);
  image.write(zeros, 8, 6, 0, 0, 0, false);
  image.write(view, 3, 2, 0, 4, 3, false);
  const std::vector<float> result = pixels(image);
  EXPECT_EQ(result[3 * 8 + 4], 64.0F);
  EXPECT_EQ(result[3 * 8 + 6], 66.0F);
  EXPECT_EQ(result[4 * 8 + 4], 67.0F);
  EXPECT_EQ(result[4 * 8 + 6], 69.0F);
  EXPECT_EQ(result[3 * 8 + 3], 0.0F);
  EXPECT_EQ(result[5 * 8 + 4], 0.0F);
  // The byte offset is added to the view's own offset.
  image.write(view, 1, 1, 2 * sizeof(float), 0, 0, false);
  EXPECT_EQ(pixels(image)[0], 66.0F);

  EXPECT_EQ(assertCondition([&] { image.write(view, 3, 2, 0, 0, 0, true); }), "!async");
  EXPECT_EQ(assertCondition([&] { image.write(view, 3, 2, 0, 6, 0, false); }),
            "dst_x_offset + width <= image_dst.width()");
  EXPECT_EQ(assertCondition([&] { image.write(view, 3, 2, 0, 0, 5, false); }),
            "dst_y_offset + height <= image_dst.height()");
  EXPECT_EQ(assertCondition([&] { image.write(view, 0, 2, 0, 0, 0, false); }), "width > 0 && height > 0");
  gpu::shared_device_image_typed<float> three(8, 6, 3);
  EXPECT_EQ(assertCondition([&] { three.write(view, 3, 2, 0, 0, 0, false); }), "image_dst.channels() == 1");
  gpu::detachCurrentContext();
  try {
    image.write(view, 3, 2, 0, 0, 0, false);
    ADD_FAILURE();
  } catch (const gpu::gpu_exception& e) {
    EXPECT_THAT(e.what(), HasSubstr(": Incompatible GPU context"));
  }
  context().activate();
}

// A rectangle the source buffer does not hold is refused before the device reads past the buffer:
// too short a buffer, an offset into its last rows, an offset past its end, and sizes whose byte count
// does not fit in 64 bits.
TEST_F(SharedDeviceImageOnVulkanTest, WriteRefusesRectanglesTheBufferDoesNotHold) {
  constexpr const char* kCondition =
      "representable && buffer_offset <= buffer.size() && source_bytes <= buffer.size() - buffer_offset";
  gpu::shared_device_buffer small;
  small.resize(64);
  gpu::shared_device_image_typed<float> image(512, 512);
  EXPECT_EQ(expectRaise([&] { image.write(small, 512, 512, 0, 0, 0, false); }, kCondition),
            "image write of 512 x 512 pixels needs 1048576 bytes of its source buffer from offset 0, the buffer "
            "holds 64");

  gpu::shared_device_buffer_typed<float> rows(4 * 4);
  rows.fill(1.0F);
  image.write(rows, 4, 4, 0, 0, 0, false);
  EXPECT_EQ(assertCondition([&] { image.write(rows, 4, 4, sizeof(float), 0, 0, false); }), kCondition);
  image.write(rows, 4, 3, 4 * sizeof(float), 0, 0, false);
  EXPECT_EQ(assertCondition([&] { image.write(rows, 1, 1, 17 * sizeof(float), 0, 0, false); }), kCondition);
  const std::uint64_t huge = std::uint64_t{1} << 62U;
  EXPECT_EQ(expectRaise([&] { image.write(rows, huge, huge, 0, 0, 0, false); }, kCondition),
            "image write of " + std::to_string(huge) + " x " + std::to_string(huge) +
                " pixels needs more than 2^64 bytes of its source buffer from offset 0, the buffer holds 64");
}

// Buffer and image of a write must both belong to the active context's device.
TEST_F(SharedDeviceImageOnVulkanTest, WriteRefusesResourcesOfAnotherContext) {
  gpu::shared_device_buffer_typed<float> mine(16);
  mine.fill(1.0F);
  gpu::shared_device_image_typed<float> image(4, 4);
  auto other = makeContext(deviceIndex(), false);
  other->makeCurrent();
  gpu::shared_device_buffer_typed<float> theirs(16);
  theirs.fill(2.0F);
  gpu::shared_device_image_typed<float> their_image(4, 4);
  EXPECT_EQ(assertCondition([&] { image.write(theirs, 4, 4, 0, 0, 0, false); }), "vkimage()->isFrom(engine.get())");
  EXPECT_EQ(assertCondition([&] { their_image.write(mine, 4, 4, 0, 0, 0, false); }),
            "buffer.vkbuffer()->isFrom(engine.get())");
  their_image.write(theirs, 4, 4, 0, 0, 0, false);
  their_image.decref();
  theirs.decref();
  gpu::detachCurrentContext();
  other.reset();
  context().activate();
  image.write(mine, 4, 4, 0, 0, 0, false);
  EXPECT_EQ(pixels(image), std::vector<float>(16, 1.0F));
}

TEST_F(SharedDeviceImageOnVulkanTest, EngineImageCreationRules) {
  const std::unique_ptr<avk2::ImageData> depth = engine().createImage2DArray(16, 16, 1, vk::Format::eD32Sfloat);
  EXPECT_EQ(depth->aspectMask(), vk::ImageAspectFlags(vk::ImageAspectFlagBits::eDepth));
  EXPECT_EQ(depth->getCurrentLayout(), vk::ImageLayout::eUndefined);
  depth->transitionLayout(engine(), vk::ImageLayout::eUndefined, vk::ImageLayout::eUndefined);
  EXPECT_EQ(assertCondition([&] {
              depth->transitionLayout(engine(), vk::ImageLayout::eGeneral, vk::ImageLayout::eUndefined);
            }),
            "old_layout == getCurrentLayout()");

  const std::uint32_t maximum = engine().device().max_image_dimension_2d;
  try {
    engine().createImage2DArray(maximum + 1, 4, 2, DataType::UInt8);
    FAIL();
  } catch (const avk2::vk_exception& e) {
    const std::string expected = "Vulkan device " + engine().device().name + " can't create image2DArray 2x" +
                                 std::to_string(maximum + 1) +
                                 "x4 (format=R8Unorm) because maximum image dimension is " + std::to_string(maximum);
    EXPECT_EQ(std::string(e.what()), expected);
  }
  EXPECT_EQ(assertCondition([&] { engine().createImage2DArray(0, 4, 1, DataType::UInt8); }),
            "width > 0 && height > 0");
  EXPECT_EQ(assertCondition([&] { engine().createImage2DArray(4, 4, 0, DataType::UInt8); }), "cn >= 1");
  EXPECT_EQ(assertCondition([&] { engine().createImage2DArray(4, 4, 1, vk::Format::eR8G8B8A8Unorm, 0U); }),
            "image_format_is_supported || format == depth_format || usage_flags != 0U");
}

}  // namespace
