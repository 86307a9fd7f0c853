#pragma once

// The shared reference count of device buffers and images: a plain heap counter updated atomically,
// so that copies of one resource may be released on different threads.

#include <atomic>
#include <cstdint>

namespace gpu::detail {

inline std::uint64_t incrementCount(std::uint64_t* count) {
  return std::atomic_ref<std::uint64_t>(*count).fetch_add(1) + 1;
}

inline std::uint64_t decrementCount(std::uint64_t* count) {
  return std::atomic_ref<std::uint64_t>(*count).fetch_sub(1) - 1;
}

}  // namespace gpu::detail
