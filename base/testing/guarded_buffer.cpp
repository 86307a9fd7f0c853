#include "base/testing/guarded_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace halvestra::testing {

GuardedBuffer::GuardedBuffer(std::size_t size) : size_(size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  mapped_ = (size + page - 1U) / page * page + page;
  void* base = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    throw std::runtime_error("GuardedBuffer: mmap failed");
  }
  base_ = static_cast<std::uint8_t*>(base);
  if (::mprotect(base_ + mapped_ - page, page, PROT_NONE) != 0) {
    ::munmap(base_, mapped_);
    throw std::runtime_error("GuardedBuffer: mprotect failed");
  }
  data_ = base_ + mapped_ - page - size;
}

GuardedBuffer::~GuardedBuffer() { ::munmap(base_, mapped_); }

}  // namespace halvestra::testing
