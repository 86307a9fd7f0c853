#include "base/gpu/libgpu/vulkan/memory_allocator.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "base/gpu/libgpu/vulkan/utils.h"

namespace avk2 {

namespace {

constexpr VkDeviceSize kDefaultLargeHeapBlockSize = 64ULL << 20U;
constexpr VkDeviceSize kSmallHeapLimit = 1ULL << 30U;

VkDeviceSize alignUp(VkDeviceSize value, VkDeviceSize alignment) {
  return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}

VkDeviceSize alignDown(VkDeviceSize value, VkDeviceSize alignment) {
  return alignment <= 1 ? value : value / alignment * alignment;
}

struct Block {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  std::uint32_t memory_type = 0;
  bool dedicated = false;
  void* mapped = nullptr;
  VkDeviceSize allocated_bytes = 0;
  std::map<VkDeviceSize, VkDeviceSize> free_ranges;  // offset -> size, disjoint and not adjacent

  // First fit; returns the offset or nothing.
  bool take(VkDeviceSize bytes, VkDeviceSize alignment, VkDeviceSize* offset) {
    for (auto it = free_ranges.begin(); it != free_ranges.end(); ++it) {
      const VkDeviceSize start = alignUp(it->first, alignment);
      const VkDeviceSize end = it->first + it->second;
      if (start > end || end - start < bytes) {
        continue;
      }
      const VkDeviceSize range_offset = it->first;
      const VkDeviceSize range_end = end;
      free_ranges.erase(it);
      if (start > range_offset) {
        free_ranges.emplace(range_offset, start - range_offset);
      }
      if (start + bytes < range_end) {
        free_ranges.emplace(start + bytes, range_end - (start + bytes));
      }
      *offset = start;
      allocated_bytes += bytes;
      return true;
    }
    return false;
  }

  void give(VkDeviceSize offset, VkDeviceSize bytes) {
    allocated_bytes -= bytes;
    auto next = free_ranges.lower_bound(offset);
    VkDeviceSize start = offset;
    VkDeviceSize end = offset + bytes;
    if (next != free_ranges.begin()) {
      auto previous = std::prev(next);
      if (previous->first + previous->second == start) {
        start = previous->first;
        free_ranges.erase(previous);
      }
    }
    if (next != free_ranges.end() && next->first == end) {
      end += next->second;
      free_ranges.erase(next);
    }
    free_ranges.emplace(start, end - start);
  }
};

}  // namespace

struct VmaAllocation_T {
  Block* block = nullptr;
  VkDeviceSize offset = 0;
  VkDeviceSize size = 0;
};

struct VmaAllocator_T {
  VkDevice device = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  bool use_memory_budget = false;
  VkDeviceSize large_heap_block_size = kDefaultLargeHeapBlockSize;
  VkPhysicalDeviceMemoryProperties memory_properties{};
  VkDeviceSize non_coherent_atom_size = 1;
  VkDeviceSize buffer_image_granularity = 1;

  PFN_vkGetPhysicalDeviceMemoryProperties2 get_memory_properties2 = nullptr;
  PFN_vkAllocateMemory allocate_memory = nullptr;
  PFN_vkFreeMemory free_memory = nullptr;
  PFN_vkMapMemory map_memory = nullptr;
  PFN_vkUnmapMemory unmap_memory = nullptr;
  PFN_vkFlushMappedMemoryRanges flush_ranges = nullptr;
  PFN_vkInvalidateMappedMemoryRanges invalidate_ranges = nullptr;
  PFN_vkCreateBuffer create_buffer = nullptr;
  PFN_vkDestroyBuffer destroy_buffer = nullptr;
  PFN_vkGetBufferMemoryRequirements buffer_requirements = nullptr;
  PFN_vkBindBufferMemory bind_buffer = nullptr;
  PFN_vkCreateImage create_image = nullptr;
  PFN_vkDestroyImage destroy_image = nullptr;
  PFN_vkGetImageMemoryRequirements image_requirements = nullptr;
  PFN_vkBindImageMemory bind_image = nullptr;

  std::mutex mutex;
  std::vector<std::unique_ptr<Block>> blocks;
  VkDeviceSize heap_block_bytes[VK_MAX_MEMORY_HEAPS] = {};
  VkDeviceSize heap_allocation_bytes[VK_MAX_MEMORY_HEAPS] = {};

  std::uint32_t heapOf(std::uint32_t memory_type) const { return memory_properties.memoryTypes[memory_type].heapIndex; }

  VkMemoryPropertyFlags flagsOf(std::uint32_t memory_type) const {
    return memory_properties.memoryTypes[memory_type].propertyFlags;
  }

  VkDeviceSize blockSizeFor(std::uint32_t memory_type) const {
    const VkDeviceSize heap_size = memory_properties.memoryHeaps[heapOf(memory_type)].size;
    return heap_size <= kSmallHeapLimit ? std::max<VkDeviceSize>(heap_size / 8, 1) : large_heap_block_size;
  }

  // Caller holds the mutex.
  void heapBudget(std::uint32_t heap, VkDeviceSize* usage, VkDeviceSize* budget) const {
    if (use_memory_budget && get_memory_properties2 != nullptr) {
      VkPhysicalDeviceMemoryBudgetPropertiesEXT budget_properties{};
      budget_properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
      VkPhysicalDeviceMemoryProperties2 properties{};
      properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
      properties.pNext = &budget_properties;
      get_memory_properties2(physical_device, &properties);
      *usage = std::max(budget_properties.heapUsage[heap], heap_block_bytes[heap]);
      *budget = budget_properties.heapBudget[heap];
      return;
    }
    *usage = heap_block_bytes[heap];
    *budget = memory_properties.memoryHeaps[heap].size / 10 * 8;
  }

  // Caller holds the mutex.
  VkResult allocateBlock(std::uint32_t memory_type, VkDeviceSize size, bool dedicated, bool within_budget,
                         bool mapped, Block** result) {
    const std::uint32_t heap = heapOf(memory_type);
    if (within_budget) {
      VkDeviceSize usage = 0;
      VkDeviceSize budget = 0;
      heapBudget(heap, &usage, &budget);
      if (usage > budget || size > budget - usage) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
      }
    }
    VkMemoryAllocateInfo allocate_info{};
    allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate_info.allocationSize = size;
    allocate_info.memoryTypeIndex = memory_type;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    const VkResult allocated = allocate_memory(device, &allocate_info, nullptr, &memory);
    if (allocated != VK_SUCCESS) {
      return allocated;
    }
    auto block = std::make_unique<Block>();
    block->memory = memory;
    block->size = size;
    block->memory_type = memory_type;
    block->dedicated = dedicated;
    block->free_ranges.emplace(0, size);
    if (mapped) {
      const VkResult mapped_result = map_memory(device, memory, 0, VK_WHOLE_SIZE, 0, &block->mapped);
      if (mapped_result != VK_SUCCESS) {
        free_memory(device, memory, nullptr);
        return mapped_result;
      }
    }
    heap_block_bytes[heap] += size;
    *result = block.get();
    blocks.push_back(std::move(block));
    return VK_SUCCESS;
  }

  // Caller holds the mutex.
  void releaseBlock(Block* block) {
    if (block->mapped != nullptr) {
      unmap_memory(device, block->memory);
    }
    free_memory(device, block->memory, nullptr);
    heap_block_bytes[heapOf(block->memory_type)] -= block->size;
    blocks.erase(std::find_if(blocks.begin(), blocks.end(),
                              [block](const std::unique_ptr<Block>& held) { return held.get() == block; }));
  }

  VkResult allocate(const VkMemoryRequirements& requirements, const VmaAllocationCreateInfo& create_info,
                    bool device_access, VmaAllocation* allocation) {
    MemoryTypeRequest request;
    request.allocation_flags = create_info.flags;
    request.usage = create_info.usage;
    request.required_flags = create_info.requiredFlags;
    request.preferred_flags = create_info.preferredFlags;
    request.device_access = device_access;
    std::vector<VkMemoryPropertyFlags> type_flags(memory_properties.memoryTypeCount);
    for (std::uint32_t type = 0; type < memory_properties.memoryTypeCount; ++type) {
      type_flags[type] = flagsOf(type);
    }
    std::uint32_t bits = requirements.memoryTypeBits;
    if (create_info.memoryTypeBits != 0) {
      bits &= create_info.memoryTypeBits;
    }
    const std::vector<std::uint32_t> candidates = rankMemoryTypes(type_flags, bits, request);
    if (candidates.empty()) {
      return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    const bool within_budget = (create_info.flags & VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT) != 0;
    const bool mapped = (create_info.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT) != 0;
    const VkDeviceSize alignment = std::max(requirements.alignment, buffer_image_granularity);
    const VkDeviceSize bytes = alignUp(requirements.size, alignment);

    std::lock_guard<std::mutex> lock(mutex);
    VkResult last_failure = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    for (const std::uint32_t memory_type : candidates) {
      const VkDeviceSize block_size = blockSizeFor(memory_type);
      const bool dedicated =
          (create_info.flags & VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT) != 0 || bytes > block_size / 2;
      Block* block = nullptr;
      VkDeviceSize offset = 0;
      if (dedicated) {
        last_failure = allocateBlock(memory_type, bytes, true, within_budget, mapped, &block);
        if (last_failure != VK_SUCCESS) {
          continue;
        }
        block->take(bytes, 1, &offset);
      } else {
        for (const std::unique_ptr<Block>& held : blocks) {
          if (!held->dedicated && held->memory_type == memory_type && (!mapped || held->mapped != nullptr) &&
              held->take(bytes, alignment, &offset)) {
            block = held.get();
            break;
          }
        }
        if (block == nullptr) {
          // A smaller block when the preferred one does not fit the budget or the heap.
          for (VkDeviceSize size = block_size; block == nullptr; size /= 2) {
            const VkDeviceSize attempt = std::max(size, bytes);
            last_failure = allocateBlock(memory_type, attempt, false, within_budget, mapped, &block);
            if (last_failure != VK_SUCCESS && attempt == bytes) {
              break;
            }
          }
          if (block == nullptr) {
            continue;
          }
          block->take(bytes, alignment, &offset);
        }
      }
      heap_allocation_bytes[heapOf(memory_type)] += bytes;
      *allocation = new VmaAllocation_T{block, offset, bytes};
      return VK_SUCCESS;
    }
    return last_failure;
  }

  void release(VmaAllocation allocation) {
    std::lock_guard<std::mutex> lock(mutex);
    Block* block = allocation->block;
    heap_allocation_bytes[heapOf(block->memory_type)] -= allocation->size;
    block->give(allocation->offset, allocation->size);
    if (block->allocated_bytes == 0) {
      releaseBlock(block);
    }
    delete allocation;
  }

  VkResult syncRange(VmaAllocation allocation, VkDeviceSize offset, VkDeviceSize size, bool flush) {
    const Block* block = allocation->block;
    if ((flagsOf(block->memory_type) & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0 || size == 0) {
      return VK_SUCCESS;
    }
    if (offset >= allocation->size) {
      return VK_SUCCESS;
    }
    const MappedRange aligned = nonCoherentRange(allocation->offset, allocation->size, offset, size,
                                                 non_coherent_atom_size, block->size);
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = block->memory;
    range.offset = aligned.offset;
    range.size = aligned.size;
    return flush ? flush_ranges(device, 1, &range) : invalidate_ranges(device, 1, &range);
  }
};

MappedRange nonCoherentRange(VkDeviceSize allocation_offset, VkDeviceSize allocation_size, VkDeviceSize offset,
                             VkDeviceSize size, VkDeviceSize atom_size, VkDeviceSize block_size) {
  const VkDeviceSize end =
      size == VK_WHOLE_SIZE || size > allocation_size - offset ? allocation_size : offset + size;
  MappedRange range;
  range.offset = alignDown(allocation_offset + offset, atom_size);
  range.size = std::min(alignUp(allocation_offset + end, atom_size), block_size) - range.offset;
  return range;
}

std::vector<std::uint32_t> rankMemoryTypes(const std::vector<VkMemoryPropertyFlags>& type_flags,
                                           std::uint32_t memory_type_bits, const MemoryTypeRequest& request) {
  VkMemoryPropertyFlags required = request.required_flags;
  VkMemoryPropertyFlags preferred = request.preferred_flags;
  VkMemoryPropertyFlags unwanted = 0;
  const bool sequential_write =
      (request.allocation_flags & VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT) != 0;
  const bool random_access = (request.allocation_flags & VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT) != 0;
  const bool automatic = request.usage == VMA_MEMORY_USAGE_AUTO || request.usage == VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE ||
                         request.usage == VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
  if (automatic) {
    const bool prefer_device = request.usage == VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    const bool prefer_host = request.usage == VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    if (random_access) {
      // Read back by the host: cached memory.
      required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
      preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    } else if (sequential_write) {
      // Written once by the host: write-combined memory; device-local only when the device reads it
      // directly, or when asked for.
      required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
      unwanted |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
      if ((request.device_access && !prefer_host) || prefer_device) {
        preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
      } else {
        unwanted |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
      }
    } else if (prefer_host) {
      unwanted |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    } else {
      preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    }
  }
  // A mapped allocation is read or written by the host through its mapping, whatever its usage says.
  if ((request.allocation_flags & VMA_ALLOCATION_CREATE_MAPPED_BIT) != 0) {
    required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  }

  struct Ranked {
    int cost;
    std::uint32_t index;
  };
  std::vector<Ranked> ranked;
  for (std::uint32_t index = 0; index < type_flags.size() && index < 32; ++index) {
    const VkMemoryPropertyFlags flags = type_flags[index];
    if ((memory_type_bits & (1U << index)) == 0 || (flags & required) != required ||
        (flags & VK_MEMORY_PROPERTY_PROTECTED_BIT) != 0) {
      continue;
    }
    const int cost = std::popcount(static_cast<std::uint32_t>(preferred & ~flags)) +
                     std::popcount(static_cast<std::uint32_t>(unwanted & flags));
    ranked.push_back({cost, index});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.cost < b.cost; });
  std::vector<std::uint32_t> result;
  result.reserve(ranked.size());
  for (const Ranked& entry : ranked) {
    result.push_back(entry.index);
  }
  return result;
}

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* pCreateInfo, VmaAllocator* pAllocator) {
  if (pCreateInfo == nullptr || pAllocator == nullptr || pCreateInfo->pVulkanFunctions == nullptr ||
      pCreateInfo->pVulkanFunctions->vkGetInstanceProcAddr == nullptr ||
      pCreateInfo->pVulkanFunctions->vkGetDeviceProcAddr == nullptr) {
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  const PFN_vkGetInstanceProcAddr instance_proc = pCreateInfo->pVulkanFunctions->vkGetInstanceProcAddr;
  const PFN_vkGetDeviceProcAddr device_proc = pCreateInfo->pVulkanFunctions->vkGetDeviceProcAddr;
  VkInstance instance = pCreateInfo->instance;
  VkDevice device = pCreateInfo->device;

  auto allocator = std::make_unique<VmaAllocator_T>();
  allocator->device = device;
  allocator->physical_device = pCreateInfo->physicalDevice;
  allocator->use_memory_budget = (pCreateInfo->flags & VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT) != 0;
  if (pCreateInfo->preferredLargeHeapBlockSize != 0) {
    allocator->large_heap_block_size = pCreateInfo->preferredLargeHeapBlockSize;
  }

  auto get_properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
      instance_proc(instance, "vkGetPhysicalDeviceProperties"));
  auto get_memory_properties = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
      instance_proc(instance, "vkGetPhysicalDeviceMemoryProperties"));
  allocator->get_memory_properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties2>(
      instance_proc(instance, "vkGetPhysicalDeviceMemoryProperties2"));

#define HALVESTRA_VMA_DEVICE_FUNCTION(member, name) \
  allocator->member = reinterpret_cast<PFN_##name>(device_proc(device, #name))
  HALVESTRA_VMA_DEVICE_FUNCTION(allocate_memory, vkAllocateMemory);
  HALVESTRA_VMA_DEVICE_FUNCTION(free_memory, vkFreeMemory);
  HALVESTRA_VMA_DEVICE_FUNCTION(map_memory, vkMapMemory);
  HALVESTRA_VMA_DEVICE_FUNCTION(unmap_memory, vkUnmapMemory);
  HALVESTRA_VMA_DEVICE_FUNCTION(flush_ranges, vkFlushMappedMemoryRanges);
  HALVESTRA_VMA_DEVICE_FUNCTION(invalidate_ranges, vkInvalidateMappedMemoryRanges);
  HALVESTRA_VMA_DEVICE_FUNCTION(create_buffer, vkCreateBuffer);
  HALVESTRA_VMA_DEVICE_FUNCTION(destroy_buffer, vkDestroyBuffer);
  HALVESTRA_VMA_DEVICE_FUNCTION(buffer_requirements, vkGetBufferMemoryRequirements);
  HALVESTRA_VMA_DEVICE_FUNCTION(bind_buffer, vkBindBufferMemory);
  HALVESTRA_VMA_DEVICE_FUNCTION(create_image, vkCreateImage);
  HALVESTRA_VMA_DEVICE_FUNCTION(destroy_image, vkDestroyImage);
  HALVESTRA_VMA_DEVICE_FUNCTION(image_requirements, vkGetImageMemoryRequirements);
  HALVESTRA_VMA_DEVICE_FUNCTION(bind_image, vkBindImageMemory);
#undef HALVESTRA_VMA_DEVICE_FUNCTION

  if (get_properties == nullptr || get_memory_properties == nullptr || allocator->allocate_memory == nullptr ||
      allocator->free_memory == nullptr || allocator->map_memory == nullptr || allocator->unmap_memory == nullptr ||
      allocator->flush_ranges == nullptr || allocator->invalidate_ranges == nullptr ||
      allocator->create_buffer == nullptr || allocator->destroy_buffer == nullptr ||
      allocator->buffer_requirements == nullptr || allocator->bind_buffer == nullptr ||
      allocator->create_image == nullptr || allocator->destroy_image == nullptr ||
      allocator->image_requirements == nullptr || allocator->bind_image == nullptr) {
    return VK_ERROR_INITIALIZATION_FAILED;
  }

  VkPhysicalDeviceProperties properties{};
  get_properties(pCreateInfo->physicalDevice, &properties);
  allocator->non_coherent_atom_size = std::max<VkDeviceSize>(properties.limits.nonCoherentAtomSize, 1);
  allocator->buffer_image_granularity = std::max<VkDeviceSize>(properties.limits.bufferImageGranularity, 1);
  get_memory_properties(pCreateInfo->physicalDevice, &allocator->memory_properties);
  *pAllocator = allocator.release();
  return VK_SUCCESS;
}

void vmaDestroyAllocator(VmaAllocator allocator) {
  if (allocator == nullptr) {
    return;
  }
  vmaAssertHook(allocator->blocks.empty(), __LINE__);
  while (!allocator->blocks.empty()) {
    allocator->releaseBlock(allocator->blocks.back().get());
  }
  delete allocator;
}

namespace {

// Whether the device touches a buffer for more than transfers.
bool usesBeyondTransfers(VkFlags usage) {
  return (usage & ~static_cast<VkFlags>(VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT)) != 0;
}

void fillInfo(const VmaAllocator_T& allocator, VmaAllocation allocation, VmaAllocationInfo* info) {
  if (info == nullptr) {
    return;
  }
  const Block* block = allocation->block;
  info->memoryType = block->memory_type;
  info->deviceMemory = block->memory;
  info->offset = allocation->offset;
  info->size = allocation->size;
  info->pMappedData = block->mapped != nullptr ? static_cast<char*>(block->mapped) + allocation->offset : nullptr;
  static_cast<void>(allocator);
}

}  // namespace

VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* pBufferCreateInfo,
                         const VmaAllocationCreateInfo* pAllocationCreateInfo, VkBuffer* pBuffer,
                         VmaAllocation* pAllocation, VmaAllocationInfo* pAllocationInfo) {
  *pBuffer = VK_NULL_HANDLE;
  *pAllocation = nullptr;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkResult result = allocator->create_buffer(allocator->device, pBufferCreateInfo, nullptr, &buffer);
  if (result != VK_SUCCESS) {
    return result;
  }
  VkMemoryRequirements requirements{};
  allocator->buffer_requirements(allocator->device, buffer, &requirements);
  VmaAllocation allocation = nullptr;
  result = allocator->allocate(requirements, *pAllocationCreateInfo, usesBeyondTransfers(pBufferCreateInfo->usage),
                               &allocation);
  if (result == VK_SUCCESS) {
    result = allocator->bind_buffer(allocator->device, buffer, allocation->block->memory, allocation->offset);
    if (result != VK_SUCCESS) {
      allocator->release(allocation);
    }
  }
  if (result != VK_SUCCESS) {
    allocator->destroy_buffer(allocator->device, buffer, nullptr);
    return result;
  }
  *pBuffer = buffer;
  *pAllocation = allocation;
  fillInfo(*allocator, allocation, pAllocationInfo);
  return VK_SUCCESS;
}

void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation) {
  if (buffer != VK_NULL_HANDLE) {
    allocator->destroy_buffer(allocator->device, buffer, nullptr);
  }
  if (allocation != nullptr) {
    allocator->release(allocation);
  }
}

VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* pImageCreateInfo,
                        const VmaAllocationCreateInfo* pAllocationCreateInfo, VkImage* pImage,
                        VmaAllocation* pAllocation, VmaAllocationInfo* pAllocationInfo) {
  *pImage = VK_NULL_HANDLE;
  *pAllocation = nullptr;
  VkImage image = VK_NULL_HANDLE;
  VkResult result = allocator->create_image(allocator->device, pImageCreateInfo, nullptr, &image);
  if (result != VK_SUCCESS) {
    return result;
  }
  VkMemoryRequirements requirements{};
  allocator->image_requirements(allocator->device, image, &requirements);
  VmaAllocation allocation = nullptr;
  result = allocator->allocate(requirements, *pAllocationCreateInfo, true, &allocation);
  if (result == VK_SUCCESS) {
    result = allocator->bind_image(allocator->device, image, allocation->block->memory, allocation->offset);
    if (result != VK_SUCCESS) {
      allocator->release(allocation);
    }
  }
  if (result != VK_SUCCESS) {
    allocator->destroy_image(allocator->device, image, nullptr);
    return result;
  }
  *pImage = image;
  *pAllocation = allocation;
  fillInfo(*allocator, allocation, pAllocationInfo);
  return VK_SUCCESS;
}

void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation) {
  if (image != VK_NULL_HANDLE) {
    allocator->destroy_image(allocator->device, image, nullptr);
  }
  if (allocation != nullptr) {
    allocator->release(allocation);
  }
}

void vmaGetAllocationInfo(VmaAllocator allocator, VmaAllocation allocation, VmaAllocationInfo* pAllocationInfo) {
  fillInfo(*allocator, allocation, pAllocationInfo);
}

void vmaGetMemoryTypeProperties(VmaAllocator allocator, std::uint32_t memoryTypeIndex, VkMemoryPropertyFlags* pFlags) {
  *pFlags = allocator->flagsOf(memoryTypeIndex);
}

void vmaGetHeapBudgets(VmaAllocator allocator, VmaBudget* pBudgets) {
  std::lock_guard<std::mutex> lock(allocator->mutex);
  for (std::uint32_t heap = 0; heap < allocator->memory_properties.memoryHeapCount; ++heap) {
    pBudgets[heap].blockBytes = allocator->heap_block_bytes[heap];
    pBudgets[heap].allocationBytes = allocator->heap_allocation_bytes[heap];
    allocator->heapBudget(heap, &pBudgets[heap].usage, &pBudgets[heap].budget);
  }
}

VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset, VkDeviceSize size) {
  return allocator->syncRange(allocation, offset, size, true);
}

VkResult vmaInvalidateAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                                 VkDeviceSize size) {
  return allocator->syncRange(allocation, offset, size, false);
}

}  // namespace avk2
