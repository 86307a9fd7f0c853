// Device buffers and the synchronous transfers of the Vulkan engine: host data goes through two
// persistently mapped 8 MiB staging buffers per direction, used alternately so that the host copy of
// one chunk overlaps the device copy of the next.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/vulkan/data_buffer.h"
#include "base/gpu/libgpu/vulkan/engine.h"
#include "base/gpu/libgpu/vulkan/utils.h"
#include "base/gpu/libgpu/vulkan/vk_context.h"

namespace avk2 {

namespace {

constexpr VkBufferUsageFlags kDeviceBufferUsage = 0xE3;  // transfer src/dst, storage, index, vertex

// Orders a transfer after every launch submitted before it.
void recordOrderingBarrier(const vk::raii::CommandBuffer& command_buffer, vk::AccessFlags destination_access) {
  const vk::MemoryBarrier barrier(vk::AccessFlagBits::eMemoryWrite, destination_access);
  command_buffer.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands, vk::PipelineStageFlagBits::eTransfer, {},
                                 barrier, {}, {});
}

void beginOneTimeSubmit(const vk::raii::CommandBuffer& command_buffer) {
  command_buffer.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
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
  vk::raii::CommandBuffer command_buffer = allocateCommandBuffer();
  beginOneTimeSubmit(command_buffer);
  recordOrderingBarrier(command_buffer, vk::AccessFlagBits::eTransferRead | vk::AccessFlagBits::eTransferWrite);
  command_buffer.copyBuffer(handleOf(source), handleOf(destination),
                            vk::BufferCopy(source_offset, destination_offset, size));
  command_buffer.end();
  const std::shared_ptr<vk::raii::Fence> fence = getOperationFence("copyBuffer");
  submitAndWait(command_buffer, *fence);
}

void VulkanEngine::fillBuffer(const BufferData& buffer, std::size_t offset, std::size_t size, std::uint32_t value) {
  RASSERT(offset % sizeof(uint32_t) == 0, 0xab1114f1a87073d3ULL, offset);
  RASSERT(size % sizeof(uint32_t) == 0, 0xa04caca0dc9c6145ULL, size);
  vk::raii::CommandBuffer command_buffer = allocateCommandBuffer();
  beginOneTimeSubmit(command_buffer);
  recordOrderingBarrier(command_buffer, vk::AccessFlagBits::eTransferRead | vk::AccessFlagBits::eTransferWrite);
  command_buffer.fillBuffer(handleOf(buffer), offset, size, value);
  command_buffer.end();
  const std::shared_ptr<vk::raii::Fence> fence_holder = getOperationFence("fillBuffer");
  const vk::raii::Fence& fence = *fence_holder;
  submitCommandBuffer(command_buffer, fence);
  const vk::Result result = getDevice().waitForFences(*fence, VK_TRUE, VULKAN_TIMEOUT_NANOSECS);
  if (result != vk::Result::eSuccess) {
    checkResult(static_cast<std::int64_t>(result), 0xe7c16310ad778b9aULL, __LINE__,
                "getDevice().waitForFences(vk::Fence(fence), true, VULKAN_TIMEOUT_NANOSECS): ");
  }
}

void VulkanEngine::readBuffer(const BufferData& buffer, std::size_t offset, std::size_t size, void* destination) {
  if (explicitReadbackWait()) {
    const auto wait_writers = [&](std::deque<ComputeLaunch>& launches, std::mutex& mutex) {
      std::lock_guard<std::mutex> lock(mutex);
      for (const ComputeLaunch& launch : launches) {
        const bool writes = std::any_of(launch.accesses.begin(), launch.accesses.end(), [&](const ResourceAccess& access) {
          return access.object == &buffer &&
                 (access.kind == ResourceAccessKind::Write || access.kind == ResourceAccessKind::ReadWrite);
        });
        if (writes && launch.fence) {
          const vk::Result result = getDevice().waitForFences(**launch.fence, VK_TRUE, VULKAN_TIMEOUT_NANOSECS);
          if (result != vk::Result::eSuccess) {
            checkResult(static_cast<std::int64_t>(result), 0x4cc0b07b6fb36d01ULL, __LINE__,
                        "getDevice().waitForFences(vk::Fence(*launch.fence), true, VULKAN_TIMEOUT_NANOSECS): ");
          }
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
      const vk::Result result = getDevice().waitForFences(**fence, VK_TRUE, VULKAN_TIMEOUT_NANOSECS);
      if (result != vk::Result::eSuccess) {
        checkResult(static_cast<std::int64_t>(result), 0xccc70b6d3e3eb030ULL, __LINE__,
                    "getDevice().waitForFences(vk::Fence(*fence), true, VULKAN_TIMEOUT_NANOSECS): ");
      }
      pending.clear();
    }
  }
}

void VulkanEngine::writeBuffer(const BufferData& buffer, std::size_t offset, std::size_t size, const void* source) {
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
      const vk::Result result = getDevice().waitForFences(**fence, VK_TRUE, VULKAN_TIMEOUT_NANOSECS);
      if (result != vk::Result::eSuccess) {
        checkResult(static_cast<std::int64_t>(result), 0x580541d31f84a16eULL, __LINE__,
                    "getDevice().waitForFences(vk::Fence(*fence), true, VULKAN_TIMEOUT_NANOSECS): ");
      }
      pending.clear();
    }
  }
}

}  // namespace avk2
