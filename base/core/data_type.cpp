#include "base/core/data_type.h"

#include "base/core/rassert.h"

namespace halvestra::base {

std::size_t dataTypeSizeBytes(DataType type) {
  switch (type) {
    case DataType::Int8:
    case DataType::UInt8:
      return 1;
    case DataType::Int16:
    case DataType::UInt16:
    case DataType::Float16:
      return 2;
    case DataType::Int32:
    case DataType::UInt32:
    case DataType::Float32:
      return 4;
    case DataType::Int64:
    case DataType::UInt64:
    case DataType::Float64:
      return 8;
    case DataType::Undefined:
      break;
  }
  RASSERT(false, 0x35771573adda722aULL, static_cast<int>(type));
}

const char* dataTypeName(DataType type) noexcept {
  switch (type) {
    case DataType::Undefined:
      return "undefined";
    case DataType::Int8:
      return "8i";
    case DataType::UInt8:
      return "8u";
    case DataType::Int16:
      return "16i";
    case DataType::UInt16:
      return "16u";
    case DataType::Int32:
      return "32i";
    case DataType::UInt32:
      return "32u";
    case DataType::Float16:
      return "16f";
    case DataType::Float32:
      return "32f";
    case DataType::Int64:
      return "64i";
    case DataType::UInt64:
      return "64u";
    case DataType::Float64:
      return "64f";
  }
  return "unknown";
}

}  // namespace halvestra::base
