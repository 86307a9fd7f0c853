#pragma once

// The Vulkan backing of a device buffer: the buffer handle and its memory. It keeps the device
// context it was made on alive and releases through that context's allocator, whichever context is
// active on the releasing thread.

#include <memory>

struct VkBuffer_T;

namespace avk2 {

struct VmaAllocation_T;
struct VmaAllocationInfo;
struct VmaAllocator_T;
class VkContext;
class VulkanEngine;

class BufferData {
 public:
  // A device buffer.
  BufferData(std::shared_ptr<VkContext> owner, VmaAllocator_T* allocator, std::weak_ptr<VulkanEngine> engine,
             VkBuffer_T* buffer, VmaAllocation_T* allocation);
  // A host-visible, persistently mapped staging buffer; the allocation info is copied.
  BufferData(std::shared_ptr<VkContext> owner, VmaAllocator_T* allocator, std::weak_ptr<VulkanEngine> engine,
             VkBuffer_T* buffer, VmaAllocation_T* allocation, const VmaAllocationInfo& staging_alloc_info);
  BufferData(const BufferData&) = delete;
  BufferData& operator=(const BufferData&) = delete;
  ~BufferData();

  VkBuffer_T* getBuffer() const { return buffer_; }
  VmaAllocation_T* getAllocation() const { return allocation_; }
  VmaAllocator_T* getAllocator() const { return allocator_; }
  // The staging buffer's host mapping.
  void* getMappedDataPointer() const;
  // The engine that made the buffer, or null once it is gone.
  std::shared_ptr<VulkanEngine> engine() const { return engine_.lock(); }
  // Whether engine made the buffer (and still exists): only that engine's device may use it.
  bool isFrom(const VulkanEngine* engine) const { return engine != nullptr && engine_.lock().get() == engine; }

 private:
  std::shared_ptr<VkContext> owner_;
  VmaAllocator_T* allocator_ = nullptr;
  std::weak_ptr<VulkanEngine> engine_;
  VkBuffer_T* buffer_ = nullptr;
  VmaAllocation_T* allocation_ = nullptr;
  std::unique_ptr<VmaAllocationInfo> staging_alloc_info_;
};

}  // namespace avk2
