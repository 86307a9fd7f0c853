#pragma once

// Bytes that end where an inaccessible page begins: a load or store past the last byte faults at once,
// also in code that no sanitizer instruments (a library's assembly). Tests hand such buffers to code
// that must stay within a raster or a span.
//
//   const GuardedBuffer pixels(rowBytes * height);
//   converter.convertInto(frame, pixels.data(), rowBytes);  // a stray store ends the process

#include <cstddef>
#include <cstdint>
#include <span>

namespace halvestra::testing {

class GuardedBuffer {
 public:
  // size zero-filled bytes; throws std::runtime_error when the pages cannot be mapped.
  explicit GuardedBuffer(std::size_t size);
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  ~GuardedBuffer();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  std::size_t size_;
  std::size_t mapped_ = 0;
  std::uint8_t* base_ = nullptr;
  std::uint8_t* data_ = nullptr;
};

}  // namespace halvestra::testing
