#pragma once

// Sequential little-endian access to packed records: fields are written and read one after another at
// a moving position, so a record's layout reads in the code as its list of fields.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "project/project_format/pack_bytes.h"

namespace halvestra::format {

class PackRecordWriter {
 public:
  explicit PackRecordWriter(std::uint8_t* at) noexcept : at_(at) {}

  template <class T>
  PackRecordWriter& put(const T& value) noexcept {
    storeLe(at_ + offset_, value);
    offset_ += sizeof(T);
    return *this;
  }
  PackRecordWriter& zeros(std::size_t count) noexcept {
    std::memset(at_ + offset_, 0, count);
    offset_ += count;
    return *this;
  }
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::uint8_t* at_;
  std::size_t offset_ = 0;
};

class PackRecordReader {
 public:
  explicit PackRecordReader(const std::uint8_t* at) noexcept : at_(at) {}

  template <class T>
  T get() noexcept {
    const T value = loadLe<T>(at_ + offset_);
    offset_ += sizeof(T);
    return value;
  }
  template <class T>
  PackRecordReader& get(T& value) noexcept {
    value = get<T>();
    return *this;
  }
  PackRecordReader& skip(std::size_t count) noexcept {
    offset_ += count;
    return *this;
  }
  std::size_t offset() const noexcept { return offset_; }

 private:
  const std::uint8_t* at_;
  std::size_t offset_ = 0;
};

}  // namespace halvestra::format
