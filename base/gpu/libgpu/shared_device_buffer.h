#pragma once

// Reference-counted linear device memory on the back end of the calling thread's active GPU context
// (CUDA memory or a Vulkan buffer). Copies and sub-views share one allocation; the last view frees
// it. When the context has memory guards enabled, the allocation carries magic guard words in front
// of and behind the payload, written at allocation and checked when the last view lets go.
//
//   gpu::shared_device_buffer_typed<float> values(n);   // on the active context
//   values.write(host.data(), n);
//   std::vector<float> back = values.readVector();

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/core/rassert.h"

namespace avk2 {
class BufferData;
class VulkanEngine;
}  // namespace avk2

namespace gpu::profiling {
struct DeviceBufferAllocationTrackingState;
}  // namespace gpu::profiling

namespace gpu {

class Context;

// Guard bytes on each side of allocations above 256 bytes; the largest guard that can be checked.
inline constexpr std::size_t GPU_BUFFER_BIG_MAGIC_GUARD_NBYTES = 256;
// Guard bytes on each side of allocations of at most 256 bytes.
inline constexpr std::size_t GPU_BUFFER_SMALL_MAGIC_GUARD_NBYTES = 64;
// The 32-bit word repeated over every guard, in host byte order.
inline constexpr std::uint32_t GPU_BUFFER_MAGIC_GUARD_WORD = 0x49DD4A47U;
// Every Vulkan view offset keeps this alignment, so a view can be bound as a storage buffer.
inline constexpr std::size_t kStorageBufferSubviewAlignmentBytes = 64;

// The process-wide reference pattern: 64 guard words.
const std::uint32_t* magicGuardPattern();

class shared_device_buffer {
 public:
  shared_device_buffer() = default;
  // A view on other's allocation starting offset bytes into other; offset 0 copies.
  shared_device_buffer(const shared_device_buffer& other, std::size_t offset = 0);
  shared_device_buffer& operator=(const shared_device_buffer& other);
  ~shared_device_buffer();

  void swap(shared_device_buffer& other) noexcept;
  // Releases this view; the last view frees the allocation. May throw (a failed guard check or
  // wait is rethrown after the release).
  void decref();

  std::size_t size() const { return size_; }
  std::int32_t type() const { return type_; }
  std::size_t offset() const { return offset_; }
  std::size_t allocatedBytes() const { return allocated_bytes_; }
  std::size_t guardPrefixBytes() const { return nbytes_guard_prefix_; }
  std::size_t guardSuffixBytes() const { return nbytes_guard_suffix_; }
  // Views share an allocation exactly when they share the count.
  bool sharesAllocationWith(const shared_device_buffer& other) const {
    return count_ != nullptr && count_ == other.count_;
  }

  // The device address of the view (CUDA); "GPU buffer type mismatch" for Vulkan buffers.
  void* cuptr() const;
  avk2::BufferData* vkbuffer() const { return static_cast<avk2::BufferData*>(handle_); }
  std::size_t vkoffset() const;

  void resize(std::size_t nbytes);
  void grow(std::size_t nbytes, float reserveMultiplier);

  void write(const void* data, std::size_t size);
  void read(void* data, std::size_t size, std::ptrdiff_t offset = 0) const;
  void write(const shared_device_buffer& buffer, std::size_t size);
  void copyTo(shared_device_buffer& that, std::size_t size) const;
  void readAllocationRegion(void* data, std::size_t allocation_offset, std::size_t size) const;
  void writeAllocationRegion(const void* data, std::size_t allocation_offset, std::size_t size);

  // Fills the whole view with the 32-bit pattern on the device when the back end can.
  bool tryFill(std::uint32_t value);
  // False, after printing the first broken word, when a guard differs from the pattern.
  bool checkMagicGuards(const std::string& info) const;
  void writeMagicGuards();

 private:
  // The device copy behind write(buffer, size) and copyTo, once their checks have passed.
  static void copyDeviceBytes(const Context& context, const shared_device_buffer& source,
                              const shared_device_buffer& destination, std::size_t size);
  // The last view's part of decref: guard check, wait for launches, freeing.
  void releaseAllocation();
  // The active context's engine, which must be the one that made this Vulkan buffer: another
  // engine would hand the buffer to a device it does not belong to.
  avk2::VulkanEngine& activeEngine(const Context& context) const;
  bool checkMagicGuardBytes(const std::uint32_t* words, std::size_t nbytes, const std::string& info) const;
  bool checkMagicGuardsThrough(avk2::VulkanEngine* engine, const std::string& info) const;
  void readRegionThrough(avk2::VulkanEngine* engine, void* data, std::size_t allocation_offset, std::size_t size) const;
  void checkRegion(const void* data, std::size_t allocation_offset, std::size_t size) const;
  void clear() noexcept;

  std::uint64_t* count_ = nullptr;  // shared by the views of one allocation; atomic updates only
  void* handle_ = nullptr;          // CUDA: device address; Vulkan: the BufferData
  std::int32_t type_ = 0;           // back end, with the values of gpu::Context::type()
  std::size_t size_ = 0;
  std::size_t offset_ = 0;
  std::size_t nbytes_guard_prefix_ = 0;
  std::size_t nbytes_guard_suffix_ = 0;
  std::size_t allocated_bytes_ = 0;
  std::shared_ptr<profiling::DeviceBufferAllocationTrackingState> tracker_;
};

template <class T>
class shared_device_buffer_typed : public shared_device_buffer {
 public:
  shared_device_buffer_typed() = default;
  explicit shared_device_buffer_typed(std::size_t number) { resize(number); }

  std::size_t number() const { return size() / sizeof(T); }

  void resize(std::size_t number) { shared_device_buffer::resize(checkedByteCount(number)); }
  void write(const T* data, std::size_t number) { shared_device_buffer::write(data, checkedByteCount(number)); }
  void copyTo(shared_device_buffer_typed& that, std::size_t number) const {
    shared_device_buffer::copyTo(that, checkedByteCount(number));
  }
  void read(T* data, std::size_t number, std::size_t offset = 0) const {
    shared_device_buffer::read(data, checkedByteCount(number), static_cast<std::ptrdiff_t>(checkedByteOffset(offset)));
  }
  // number elements from the start; 0 means all of them.
  std::vector<T> readVector(std::size_t number = 0) const {
    if (number == 0) {
      number = this->number();
    }
    std::vector<T> values(number);
    read(values.data(), number, 0);
    return values;
  }
  T* cuptr() const { return static_cast<T*>(shared_device_buffer::cuptr()); }

  void fill(const T& value) {
    static_assert(sizeof(T) == 4, "fill takes 4-byte elements");
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    if (!tryFill(bits)) {
      const std::vector<T> values(number(), value);
      write(values.data(), values.size());
    }
  }

  static std::size_t checkedByteCount(std::size_t number) {
    RASSERT(number <= std::numeric_limits<size_t>::max() / sizeof(T), 0x4ca315b47e704d22ULL, number);
    return number * sizeof(T);
  }
  static std::size_t checkedByteOffset(std::size_t offset) {
    RASSERT(offset <= static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max()) / sizeof(T), 0x57d1fb9c378a9aa4ULL,
            offset);
    return offset * sizeof(T);
  }
};

}  // namespace gpu
