// Device buffers and images and the synchronous transfers of the Vulkan engine: host data goes
// through two persistently mapped 8 MiB staging buffers per direction, used alternately so that the
// host copy of one chunk overlaps the device copy of the next.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/gpu_exceptions.h"
#include "base/gpu/libgpu/vulkan/data_buffer.h"
#include "base/gpu/libgpu/vulkan/data_image.h"
#include "base/gpu/libgpu/vulkan/engine.h"
#include "base/gpu/libgpu/vulkan/utils.h"
#include "base/gpu/libgpu/vulkan/vk_context.h"
#include "base/math/numeric.h"

namespace avk2 {

namespace {

constexpr VkBufferUsageFlags kDeviceBufferUsage = 0xE3;  // transfer src/dst, storage, index, vertex
constexpr std::uint32_t kDepthImageUsage = 0x23;         // transfer src/dst, depth-stencil attachment
constexpr std::uint32_t kColorImageUsage = 0x1F;         // transfer src/dst, sampled, storage, colour attachment

// Orders a transfer after every launch submitted before it.
void recordOrderingBarrier(const vk::raii::CommandBuffer& command_buffer, vk::AccessFlags destination_access) {
  const vk::MemoryBarrier barrier(vk::AccessFlagBits::eMemoryWrite, destination_access);
  command_buffer.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands, vk::PipelineStageFlagBits::eTransfer, {},
                                 barrier, {}, {});
}

// Makes the copies recorded before it visible to host reads of the mapped memory they wrote, which
// the host makes once the submission's fence has signalled (a fence alone does not).
void recordHostReadBarrier(const vk::raii::CommandBuffer& command_buffer) {
  const vk::MemoryBarrier barrier(vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eHostRead);
  command_buffer.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost, {}, barrier,
                                 {}, {});
}

void beginOneTimeSubmit(const vk::raii::CommandBuffer& command_buffer) {
  withCallText("vk::CommandBuffer::begin", [&] {
    command_buffer.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
  });
}

std::size_t chunkCount(std::size_t size) { return (size + kStagingChunkBytes - 1) / kStagingChunkBytes; }

std::size_t chunkSize(std::size_t size, std::size_t chunk) {
  return std::min(kStagingChunkBytes, size - chunk * kStagingChunkBytes);
}

vk::Buffer handleOf(const BufferData& buffer) { return vk::Buffer(buffer.getBuffer()); }

bool explicitReadbackWait() {
  static const bool enabled = [] {
    const bool on = isEnvEnabled("GPGPU_VULKAN_EXPLICIT_READBACK_WAIT", false);
    if (on) {
      std::fprintf(stderr,
                   "stage=vulkan_readback policy=producer_fence_and_transfer_barrier diagnostic=1 "
                   "retirement=deferred global_idle=0\n");
    }
    return on;
  }();
  return enabled;
}

}  // namespace

std::unique_ptr<BufferData> VulkanEngine::createBuffer(std::size_t size) {
  RASSERT(size > 0, 0xef848aa9e44aac1dULL);
  const std::uint32_t family = queueFamilyIndex();
  VkBufferCreateInfo buffer_create_info{};
  buffer_create_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  buffer_create_info.size = size;
  buffer_create_info.usage = kDeviceBufferUsage;
  buffer_create_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  buffer_create_info.queueFamilyIndexCount = 1;
  buffer_create_info.pQueueFamilyIndices = &family;
  VmaAllocationCreateInfo allocation_info;
  allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  allocation_info.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
  VkBuffer buffer = VK_NULL_HANDLE;
  VmaAllocation buffer_allocation = nullptr;
  checkResult(vmaCreateBuffer(getVma(), &buffer_create_info, &allocation_info, &buffer, &buffer_allocation, nullptr),
              0x6fabf5b1efbabb96ULL, __LINE__,
              "vmaCreateBuffer(getVma(), &buffer_create_info, &allocation_info, &buffer, &buffer_allocation, nullptr): ");
  return std::make_unique<BufferData>(avk2_context_, getVma(), weak_from_this(), buffer, buffer_allocation);
}

void VulkanEngine::createStagingPair(bool upload) {
  std::unique_ptr<BufferData>* pair = upload ? upload_staging_ : download_staging_;
  for (int slot = 0; slot < 2; ++slot) {
    VkBufferCreateInfo buffer_create_info{};
    buffer_create_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_create_info.size = kStagingChunkBytes;
    buffer_create_info.usage = upload ? VK_BUFFER_USAGE_TRANSFER_SRC_BIT : VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    buffer_create_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo allocation_info;
    allocation_info.usage = VMA_MEMORY_USAGE_AUTO;
    allocation_info.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT |
                            (upload ? VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT
                                    : VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT);
    VkBuffer staging_buffer = VK_NULL_HANDLE;
    VmaAllocation staging_buffer_allocation = nullptr;
    VmaAllocationInfo staging_alloc_info;
    checkResult(vmaCreateBuffer(getVma(), &buffer_create_info, &allocation_info, &staging_buffer,
                                &staging_buffer_allocation, &staging_alloc_info),
                0x3aea2bb1bbab92cdULL, __LINE__,
                "vmaCreateBuffer(getVma(), &buffer_create_info, &allocation_info, &staging_buffer, "
                "&staging_buffer_allocation, &staging_alloc_info): ");
    pair[slot] = std::make_unique<BufferData>(avk2_context_, getVma(), weak_from_this(), staging_buffer,
                                              staging_buffer_allocation, staging_alloc_info);
  }
}

void VulkanEngine::copyBuffer(const BufferData& source, std::size_t source_offset, const BufferData& destination,
                              std::size_t destination_offset, std::size_t size) {
  if (size == 0) {
    return;
  }
  const auto operations = lockOperations();
  vk::raii::CommandBuffer command_buffer = allocateCommandBuffer();
  beginOneTimeSubmit(command_buffer);
  recordOrderingBarrier(command_buffer, vk::AccessFlagBits::eTransferRead | vk::AccessFlagBits::eTransferWrite);
  command_buffer.copyBuffer(handleOf(source), handleOf(destination),
                            vk::BufferCopy(source_offset, destination_offset, size));
  command_buffer.end();
  const std::shared_ptr<vk::raii::Fence> fence = getOperationFence("copyBuffer");
  submitAndWait(command_buffer, *fence);
}

std::unique_ptr<ImageData> VulkanEngine::createImage2DArray(std::uint64_t width, std::uint64_t height, std::uint64_t cn,
                                                            vk::Format format, std::uint32_t usage_flags) {
  RASSERT(width > 0 && height > 0, 0xe77bd64ef3eef567ULL, width, height);
  RASSERT(cn >= 1, 0x5e60d61389d4df95ULL, cn);
  const vk::Format depth_format = typeToVkDepthStencilFormat(halvestra::base::DataType::Float32);
  bool image_format_is_supported = false;
  for (const halvestra::base::DataType type : supportedImageTypes()) {
    image_format_is_supported = image_format_is_supported || typeToVkFormat(type) == format;
  }
  RASSERT(image_format_is_supported || format == depth_format || usage_flags != 0U, 0x688d415a3b31db42ULL,
          vk::to_string(format));
  if (std::max(width, height) > device_.max_image_dimension_2d) {
    throw vk_exception("Vulkan device " + device_.name + " can't create image2DArray " + std::to_string(cn) + "x" +
                       std::to_string(width) + "x" + std::to_string(height) + " (format=" + vk::to_string(format) +
                       ")" + " because maximum image dimension is " + std::to_string(device_.max_image_dimension_2d));
  }
  const std::uint32_t family = queueFamilyIndex();
  VkImageCreateInfo image_create_info{};
  image_create_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  image_create_info.imageType = VK_IMAGE_TYPE_2D;
  image_create_info.format = static_cast<VkFormat>(format);
  image_create_info.extent = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 1};
  image_create_info.mipLevels = 1;
  image_create_info.arrayLayers = halvestra::base::math::narrowCast<std::uint32_t>(cn);
  image_create_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_create_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_create_info.usage = usage_flags;
  image_create_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  image_create_info.queueFamilyIndexCount = 1;
  image_create_info.pQueueFamilyIndices = &family;
  image_create_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VmaAllocationCreateInfo allocation_info;
  allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  allocation_info.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
  VkImage image = VK_NULL_HANDLE;
  VmaAllocation image_allocation = nullptr;
  checkResult(vmaCreateImage(getVma(), &image_create_info, &allocation_info, &image, &image_allocation, nullptr),
              0x4bcc11d0e7c4e747ULL, __LINE__,
              "vmaCreateImage(getVma(), &image_create_info, &allocation_info, &image, &image_allocation, nullptr): ");
  vk::raii::Sampler sampler = nullptr;
  try {
    const vk::SamplerCreateInfo sampler_info({}, vk::Filter::eLinear, vk::Filter::eLinear,
                                             vk::SamplerMipmapMode::eLinear, vk::SamplerAddressMode::eClampToEdge,
                                             vk::SamplerAddressMode::eClampToEdge, vk::SamplerAddressMode::eClampToEdge,
                                             0.0F, VK_FALSE, 1.0F, VK_FALSE, vk::CompareOp::eNever, 0.0F, 0.0F,
                                             vk::BorderColor::eFloatTransparentBlack, VK_FALSE);
    sampler = withCallText("Device::createSampler", [&] { return vk::raii::Sampler(getDevice(), sampler_info); });
  } catch (...) {
    vmaDestroyImage(getVma(), image, image_allocation);
    throw;
  }
  const vk::ImageAspectFlags aspect =
      format == depth_format ? vk::ImageAspectFlagBits::eDepth : vk::ImageAspectFlagBits::eColor;
  return std::make_unique<ImageData>(avk2_context_, getVma(), weak_from_this(), image, image_allocation,
                                     std::move(sampler), vk::ImageLayout::eUndefined, aspect, format, width, height,
                                     cn);
}

std::unique_ptr<ImageData> VulkanEngine::createImage2DArray(std::uint64_t width, std::uint64_t height, std::uint64_t cn,
                                                            vk::Format format) {
  const bool depth = format == typeToVkDepthStencilFormat(halvestra::base::DataType::Float32);
  return createImage2DArray(width, height, cn, format, depth ? kDepthImageUsage : kColorImageUsage);
}

std::unique_ptr<ImageData> VulkanEngine::createImage2DArray(std::uint64_t width, std::uint64_t height, std::uint64_t cn,
                                                            halvestra::base::DataType type) {
  return createImage2DArray(width, height, cn, typeToVkFormat(type));
}

void VulkanEngine::copyBufferToImage(const BufferData& source, std::size_t source_offset, ImageData& image_dst,
                                     std::uint64_t width, std::uint64_t height, std::uint64_t dst_x_offset,
                                     std::uint64_t dst_y_offset) {
  RASSERT(width > 0 && height > 0, 0x279bcfc1dcb0ce8ULL, width, height);
  RASSERT(dst_x_offset + width <= image_dst.width(), 0x80d0fba95e01ca27ULL, dst_x_offset, width, image_dst.width());
  RASSERT(dst_y_offset + height <= image_dst.height(), 0x5056da4f30124456ULL, dst_y_offset, height, image_dst.height());
  RASSERT(image_dst.channels() == 1, 0x826f769b92ed6041ULL, image_dst.channels());
  using halvestra::base::math::narrowCast;
  const vk::BufferImageCopy region(
      source_offset, 0, 0, vk::ImageSubresourceLayers(image_dst.aspectMask(), 0, 0, 1),
      vk::Offset3D(narrowCast<std::int32_t>(dst_x_offset), narrowCast<std::int32_t>(dst_y_offset), 0),
      vk::Extent3D(narrowCast<std::uint32_t>(width), narrowCast<std::uint32_t>(height), 1));
  // The copy runs in the transfer layout, between two transitions that also order it after earlier
  // launches and earlier launches' reads, and later work after it; the image stays in its layout.
  const vk::ImageLayout layout = image_dst.getCurrentLayout();
  const vk::ImageSubresourceRange whole(image_dst.aspectMask(), 0, 1, 0, image_dst.nlayers());
  const vk::ImageMemoryBarrier to_transfer(vk::AccessFlagBits::eMemoryWrite, vk::AccessFlagBits::eTransferWrite, layout,
                                           vk::ImageLayout::eTransferDstOptimal, VK_QUEUE_FAMILY_IGNORED,
                                           VK_QUEUE_FAMILY_IGNORED, image_dst.image(), whole);
  const vk::ImageMemoryBarrier back(vk::AccessFlagBits::eTransferWrite,
                                    vk::AccessFlagBits::eMemoryRead | vk::AccessFlagBits::eMemoryWrite,
                                    vk::ImageLayout::eTransferDstOptimal, layout, VK_QUEUE_FAMILY_IGNORED,
                                    VK_QUEUE_FAMILY_IGNORED, image_dst.image(), whole);
  const auto operations = lockOperations();
  vk::raii::CommandBuffer command_buffer = allocateCommandBuffer();
  beginOneTimeSubmit(command_buffer);
  recordOrderingBarrier(command_buffer, vk::AccessFlagBits::eTransferRead | vk::AccessFlagBits::eTransferWrite);
  command_buffer.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands, vk::PipelineStageFlagBits::eTransfer, {}, {},
                                 {}, to_transfer);
  command_buffer.copyBufferToImage(handleOf(source), image_dst.image(), vk::ImageLayout::eTransferDstOptimal, region);
  command_buffer.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eAllCommands, {}, {},
                                 {}, back);
  withCallText("vk::CommandBuffer::end", [&] { command_buffer.end(); });
  const std::shared_ptr<vk::raii::Fence> fence = getOperationFence("copyBufferToImage");
  submitAndWait(command_buffer, *fence);
}

void VulkanEngine::fillBuffer(const BufferData& buffer, std::size_t offset, std::size_t size, std::uint32_t value) {
  RASSERT(offset % sizeof(uint32_t) == 0, 0xab1114f1a87073d3ULL, offset);
  RASSERT(size % sizeof(uint32_t) == 0, 0xa04caca0dc9c6145ULL, size);
  const auto operations = lockOperations();
  vk::raii::CommandBuffer command_buffer = allocateCommandBuffer();
  beginOneTimeSubmit(command_buffer);
  recordOrderingBarrier(command_buffer, vk::AccessFlagBits::eTransferRead | vk::AccessFlagBits::eTransferWrite);
  command_buffer.fillBuffer(handleOf(buffer), offset, size, value);
  command_buffer.end();
  const std::shared_ptr<vk::raii::Fence> fence_holder = getOperationFence("fillBuffer");
  const vk::raii::Fence& fence = *fence_holder;
  submitCommandBuffer(command_buffer, fence);
  waitTransfer(command_buffer, fence, 0xe7c16310ad778b9aULL, __LINE__,
               "getDevice().waitForFences(vk::Fence(fence), true, VULKAN_TIMEOUT_NANOSECS)");
}

void VulkanEngine::readBuffer(const BufferData& buffer, std::size_t offset, std::size_t size, void* destination) {
  const auto operations = lockOperations();
  throwIfFailed();
  if (explicitReadbackWait()) {
    const auto wait_writers = [&](std::deque<ComputeLaunch>& launches, std::mutex& mutex) {
      std::lock_guard<std::mutex> lock(mutex);
      for (const ComputeLaunch& launch : launches) {
        const bool writes =
            std::any_of(launch.accesses.begin(), launch.accesses.end(), [&](const ResourceAccess& access) {
              return access.resource == &buffer &&
                     (access.kind == ResourceAccessKind::Write || access.kind == ResourceAccessKind::ReadWrite);
            });
        if (writes && launch.fence) {
          waitFence(*launch.fence, 0x4cc0b07b6fb36d01ULL, __LINE__,
                    "getDevice().waitForFences(vk::Fence(*launch.fence), true, VULKAN_TIMEOUT_NANOSECS)");
        }
      }
    };
    wait_writers(inflight_compute_launches_, compute_launch_mutex_);
    wait_writers(inflight_render_launches_, render_launch_mutex_);
  }

  std::lock_guard<std::mutex> lock(read_transfer_mutex_);
  const std::size_t chunks = chunkCount(size);
  auto* target = static_cast<unsigned char*>(destination);
  vk::raii::CommandBuffer pending = nullptr;
  for (std::size_t j = 0; j <= chunks; ++j) {
    std::shared_ptr<vk::raii::Fence> fence;
    if (j < chunks) {
      const BufferData& staging = *download_staging_[j % 2];
      pending = allocateCommandBuffer();
      beginOneTimeSubmit(pending);
      recordOrderingBarrier(pending, vk::AccessFlagBits::eTransferRead);
      pending.copyBuffer(handleOf(buffer), handleOf(staging),
                         vk::BufferCopy(offset + j * kStagingChunkBytes, 0, chunkSize(size, j)));
      recordHostReadBarrier(pending);
      pending.end();
      fence = getOperationFence("readBuffer");
      RASSERT(fence != nullptr, 0x102207169b644d67ULL);
      submitCommandBuffer(pending, *fence);
      ++read_chunks_;
    }
    if (j > 0) {
      const BufferData& staging = *download_staging_[(j - 1) % 2];
      const std::size_t bytes = chunkSize(size, j - 1);
      checkResult(vmaInvalidateAllocation(getVma(), staging.getAllocation(), 0, bytes), 0xe56c7a975095a0caULL,
                  __LINE__, "vmaInvalidateAllocation(getVma(), staging.getAllocation(), 0, bytes): ");
      std::memcpy(target + (j - 1) * kStagingChunkBytes, staging.getMappedDataPointer(), bytes);
    }
    if (j < chunks) {
      waitTransfer(pending, *fence, 0xccc70b6d3e3eb030ULL, __LINE__,
                   "getDevice().waitForFences(vk::Fence(*fence), true, VULKAN_TIMEOUT_NANOSECS)");
      pending.clear();
    }
  }
}

void VulkanEngine::writeBuffer(const BufferData& buffer, std::size_t offset, std::size_t size, const void* source) {
  const auto operations = lockOperations();
  throwIfFailed();
  std::lock_guard<std::mutex> lock(write_transfer_mutex_);
  const std::size_t chunks = chunkCount(size);
  const auto* origin = static_cast<const unsigned char*>(source);
  vk::raii::CommandBuffer pending = nullptr;
  for (std::size_t j = 0; j <= chunks; ++j) {
    std::shared_ptr<vk::raii::Fence> fence;
    if (j > 0) {
      const BufferData& staging = *upload_staging_[(j - 1) % 2];
      pending = allocateCommandBuffer();
      beginOneTimeSubmit(pending);
      recordOrderingBarrier(pending, vk::AccessFlagBits::eTransferRead | vk::AccessFlagBits::eTransferWrite);
      pending.copyBuffer(handleOf(staging), handleOf(buffer),
                         vk::BufferCopy(0, offset + (j - 1) * kStagingChunkBytes, chunkSize(size, j - 1)));
      pending.end();
      fence = getOperationFence("writeBuffer");
      RASSERT(fence != nullptr, 0x67332bd2ee38a5c6ULL);
      submitCommandBuffer(pending, *fence);
      ++write_chunks_;
    }
    if (j < chunks) {
      const BufferData& staging = *upload_staging_[j % 2];
      const std::size_t bytes = chunkSize(size, j);
      std::memcpy(staging.getMappedDataPointer(), origin + j * kStagingChunkBytes, bytes);
      checkResult(vmaFlushAllocation(getVma(), staging.getAllocation(), 0, bytes), 0xf095cd3c644bdd43ULL, __LINE__,
                  "vmaFlushAllocation(getVma(), staging.getAllocation(), 0, bytes): ");
    }
    if (j > 0) {
      waitTransfer(pending, *fence, 0x580541d31f84a16eULL, __LINE__,
                   "getDevice().waitForFences(vk::Fence(*fence), true, VULKAN_TIMEOUT_NANOSECS)");
      pending.clear();
    }
  }
}

}  // namespace avk2
