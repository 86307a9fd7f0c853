#pragma once

// Element type of every channel of a device image; the numeric values are fixed.

#include <cstddef>
#include <cstdint>

namespace halvestra::base {

enum class DataType : std::int32_t {
  Undefined = 0,
  Int8 = 1,
  UInt8 = 2,
  Int16 = 3,
  UInt16 = 4,
  Int32 = 5,
  UInt32 = 6,
  Float16 = 7,
  Float32 = 8,
  Int64 = 9,
  UInt64 = 10,
  Float64 = 11,
};

// Bytes of one element; Undefined and unknown values are invariant failures.
std::size_t dataTypeSizeBytes(DataType type);

// The short name used in messages ("8u", "32f"); "undefined" for 0 and "unknown" outside the table.
const char* dataTypeName(DataType type) noexcept;

}  // namespace halvestra::base
