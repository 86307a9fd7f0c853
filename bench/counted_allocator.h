#pragma once

// Replaces the global allocator of a benchmark program with one that counts the bytes held and the most
// held at once, so a benchmark can report the peak memory of a call above what was held when it started.
// Include it in exactly one source file of the program.
//
//   const std::int64_t before = halvestra::bench::held_bytes.load();
//   halvestra::bench::peak_bytes.store(before);
//   run();
//   double peak_mib = (halvestra::bench::peak_bytes.load() - before) / (1024.0 * 1024.0);

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace halvestra::bench {

inline std::atomic<std::int64_t> held_bytes{0};
inline std::atomic<std::int64_t> peak_bytes{0};

inline void* countedAllocate(std::size_t size) {
  void* pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) {
    throw std::bad_alloc();
  }
  const std::int64_t now =
      held_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(pointer))) +
      static_cast<std::int64_t>(malloc_usable_size(pointer));
  std::int64_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return pointer;
}

inline void countedFree(void* pointer) noexcept {
  if (pointer != nullptr) {
    held_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)));
    std::free(pointer);
  }
}

}  // namespace halvestra::bench

void* operator new(std::size_t size) { return halvestra::bench::countedAllocate(size); }
void* operator new[](std::size_t size) { return halvestra::bench::countedAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return halvestra::bench::countedAllocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return halvestra::bench::countedAllocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* pointer) noexcept { halvestra::bench::countedFree(pointer); }
void operator delete[](void* pointer) noexcept { halvestra::bench::countedFree(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { halvestra::bench::countedFree(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { halvestra::bench::countedFree(pointer); }
