#include "base/gpu/libgpu/vulkan/data_buffer.h"

#include <utility>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/vulkan/memory_allocator.h"

namespace avk2 {

BufferData::BufferData(std::shared_ptr<VkContext> owner, VmaAllocator_T* allocator, std::weak_ptr<VulkanEngine> engine,
                       VkBuffer_T* buffer, VmaAllocation_T* allocation)
    : owner_(std::move(owner)), allocator_(allocator), engine_(std::move(engine)), buffer_(buffer), allocation_(allocation) {}

BufferData::BufferData(std::shared_ptr<VkContext> owner, VmaAllocator_T* allocator, std::weak_ptr<VulkanEngine> engine,
                       VkBuffer_T* buffer, VmaAllocation_T* allocation, const VmaAllocationInfo& staging_alloc_info)
    : BufferData(std::move(owner), allocator, std::move(engine), buffer, allocation) {
  staging_alloc_info_ = std::make_unique<VmaAllocationInfo>(staging_alloc_info);
}

BufferData::~BufferData() {
  vmaDestroyBuffer(allocator_, buffer_, allocation_);
  staging_alloc_info_.reset();
  owner_.reset();
}

void* BufferData::getMappedDataPointer() const {
  RASSERT(staging_alloc_info_, 0x7e9020629ad2d51fULL);
  return staging_alloc_info_->pMappedData;
}

}  // namespace avk2
