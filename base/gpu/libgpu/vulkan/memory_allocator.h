#pragma once

// The GPU layer's own Vulkan memory allocator, with the calls and flag values of the widely used
// "Vulkan Memory Allocator" interface that the engine is written against (vmaCreateBuffer, ...):
// - memory types are chosen by rankMemoryTypes, a pure function of the type flags and the request;
// - requests up to half a block are sub-allocated from larger blocks, bigger ones get memory of
//   their own;
// - allocations that ask to stay within budget are refused with VK_ERROR_OUT_OF_DEVICE_MEMORY when
//   new device memory would exceed the heap budget: the one VK_EXT_memory_budget reports when the
//   allocator was created with the budget flag, else 80% of the heap;
// - mapped allocations share their block's persistent mapping; vmaFlushAllocation and
//   vmaInvalidateAllocation act only on memory that is not host-coherent.
// Thread-safe: one lock guards the allocator's blocks.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <vector>

namespace avk2 {

struct VmaAllocator_T;
struct VmaAllocation_T;
using VmaAllocator = VmaAllocator_T*;
using VmaAllocation = VmaAllocation_T*;

enum VmaAllocatorCreateFlagBits : std::uint32_t {
  VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT = 0x8,
};

enum VmaAllocationCreateFlagBits : std::uint32_t {
  VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT = 0x1,
  VMA_ALLOCATION_CREATE_MAPPED_BIT = 0x4,
  VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT = 0x100,
  VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT = 0x400,
  VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT = 0x800,
};

enum VmaMemoryUsage : std::uint32_t {
  VMA_MEMORY_USAGE_UNKNOWN = 0,
  VMA_MEMORY_USAGE_AUTO = 7,
  VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE = 8,
  VMA_MEMORY_USAGE_AUTO_PREFER_HOST = 9,
};

// Only the two entry points are taken; the allocator fetches the rest through them.
struct VmaVulkanFunctions {
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;  // instance-level lookup
  PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr = nullptr;      // device-level lookup
};

struct VmaAllocatorCreateInfo {
  std::uint32_t flags = 0;                                 // VmaAllocatorCreateFlagBits
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;        // the device's physical device
  VkDevice device = VK_NULL_HANDLE;                        // the logical device allocations belong to
  VkDeviceSize preferredLargeHeapBlockSize = 0;            // block size on heaps above 1 GiB; 0: 64 MiB
  const VmaVulkanFunctions* pVulkanFunctions = nullptr;    // required
  VkInstance instance = VK_NULL_HANDLE;                    // the instance of the physical device
  std::uint32_t vulkanApiVersion = VK_API_VERSION_1_2;     // the API version the device was made with
};

struct VmaAllocationCreateInfo {
  std::uint32_t flags = 0;                                 // VmaAllocationCreateFlagBits
  VmaMemoryUsage usage = VMA_MEMORY_USAGE_UNKNOWN;         // AUTO variants weigh host access and use
  VkMemoryPropertyFlags requiredFlags = 0;                 // every chosen type has these
  VkMemoryPropertyFlags preferredFlags = 0;                // types with these cost less
  std::uint32_t memoryTypeBits = 0;                        // 0: any type the resource accepts
};

struct VmaAllocationInfo {
  std::uint32_t memoryType = 0;                  // index of the memory type
  VkDeviceMemory deviceMemory = VK_NULL_HANDLE;  // the block or dedicated memory
  VkDeviceSize offset = 0;                       // offset of the allocation in deviceMemory
  VkDeviceSize size = 0;                         // bytes of the allocation
  void* pMappedData = nullptr;                   // persistent host pointer of mapped allocations
};

struct VmaBudget {
  VkDeviceSize blockBytes = 0;       // device memory this allocator holds on the heap
  VkDeviceSize allocationBytes = 0;  // bytes of live allocations inside it
  VkDeviceSize usage = 0;            // the heap's usage: the driver's when it reports one, else blockBytes
  VkDeviceSize budget = 0;           // the heap's budget: the driver's, else 80% of the heap
};

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* pCreateInfo, VmaAllocator* pAllocator);
void vmaDestroyAllocator(VmaAllocator allocator);

VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* pBufferCreateInfo,
                         const VmaAllocationCreateInfo* pAllocationCreateInfo, VkBuffer* pBuffer,
                         VmaAllocation* pAllocation, VmaAllocationInfo* pAllocationInfo);
void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation);

VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* pImageCreateInfo,
                        const VmaAllocationCreateInfo* pAllocationCreateInfo, VkImage* pImage,
                        VmaAllocation* pAllocation, VmaAllocationInfo* pAllocationInfo);
void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation);

void vmaGetAllocationInfo(VmaAllocator allocator, VmaAllocation allocation, VmaAllocationInfo* pAllocationInfo);
void vmaGetMemoryTypeProperties(VmaAllocator allocator, std::uint32_t memoryTypeIndex, VkMemoryPropertyFlags* pFlags);
// One entry per memory heap of the device.
void vmaGetHeapBudgets(VmaAllocator allocator, VmaBudget* pBudgets);

// Make host writes visible to the device (flush) or device writes visible to the host (invalidate),
// for [offset, offset + size) of a mapped allocation; nothing on host-coherent memory.
VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset, VkDeviceSize size);
VkResult vmaInvalidateAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                                 VkDeviceSize size);

// What a request asks of a memory type, as derived from its create infos.
struct MemoryTypeRequest {
  std::uint32_t allocation_flags = 0;               // VmaAllocationCreateFlagBits of the request
  VmaMemoryUsage usage = VMA_MEMORY_USAGE_UNKNOWN;  // the request's memory usage
  VkMemoryPropertyFlags required_flags = 0;         // the request's own required flags
  VkMemoryPropertyFlags preferred_flags = 0;        // the request's own preferred flags
  bool device_access = true;                        // the device uses it for more than copies
};

// The memory types among memory_type_bits that satisfy the request, best first: a type costs one
// for each preferred property it lacks and one for each unwanted property it has; ties keep the
// lower index. Protected memory is never chosen.
std::vector<std::uint32_t> rankMemoryTypes(const std::vector<VkMemoryPropertyFlags>& type_flags,
                                           std::uint32_t memory_type_bits, const MemoryTypeRequest& request);

// The atom-aligned range to flush or invalidate for [offset, offset + size) of an allocation at
// allocation_offset in a block of block_size bytes; VK_WHOLE_SIZE reaches the allocation's end.
struct MappedRange {
  VkDeviceSize offset = 0;  // in the block, a multiple of the atom size
  VkDeviceSize size = 0;    // up to a multiple of the atom size or the block's end
};
MappedRange nonCoherentRange(VkDeviceSize allocation_offset, VkDeviceSize allocation_size, VkDeviceSize offset,
                             VkDeviceSize size, VkDeviceSize atom_size, VkDeviceSize block_size);

}  // namespace avk2
