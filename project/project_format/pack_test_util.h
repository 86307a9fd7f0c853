#pragma once

// Helpers of the pack tests: little-endian values read from and written into byte vectors, the row
// type of the corruption tables, and a stream buffer that fails on demand.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <streambuf>
#include <vector>

namespace halvestra::format::test {

template <class T>
T peek(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value{};
  EXPECT_LE(offset + sizeof(T), bytes.size());
  if (offset + sizeof(T) <= bytes.size()) {
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
  }
  return value;
}

template <class T>
void poke(std::vector<std::uint8_t>& bytes, std::size_t offset, T value) {
  ASSERT_LE(offset + sizeof(T), bytes.size());
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// One row of a corruption table: what is wrong, and how a good file's bytes are changed to show it.
struct ByteCorruption {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> change;
};

// An in-memory output buffer that refuses writes past `writeLimit` bytes and, when asked, every seek.
class FailingStreamBuffer : public std::streambuf {
 public:
  explicit FailingStreamBuffer(std::size_t writeLimit = std::numeric_limits<std::size_t>::max(), bool failSeeks = false)
      : writeLimit_(writeLimit), failSeeks_(failSeeks) {}

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    std::streamsize done = 0;
    for (; done < count && position_ < writeLimit_; ++done) {
      if (position_ >= bytes_.size()) {
        bytes_.resize(position_ + 1);
      }
      bytes_[position_++] = static_cast<std::uint8_t>(data[done]);
    }
    return done;
  }
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
      return traits_type::not_eof(ch);
    }
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    if (failSeeks_ && !(offset == 0 && dir == std::ios_base::cur)) {
      return pos_type(off_type(-1));
    }
    const off_type base = dir == std::ios_base::beg   ? 0
                          : dir == std::ios_base::cur ? static_cast<off_type>(position_)
                                                      : static_cast<off_type>(bytes_.size());
    position_ = static_cast<std::size_t>(base + offset);
    return pos_type(static_cast<off_type>(position_));
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode mode) override {
    return seekoff(off_type(position), std::ios_base::beg, mode);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
  std::size_t writeLimit_;
  bool failSeeks_;
};

}  // namespace halvestra::format::test
