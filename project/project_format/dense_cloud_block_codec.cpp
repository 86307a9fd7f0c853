// The six attribute encodings of a dense cloud node, block compression and the block checksum.
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/core/rassert.h"
#include "project/project_format/dense_cloud_pack_format.h"
#include "project/project_format/pack_checksum.h"

namespace halvestra::format {

namespace {

constexpr int kBlockCompressionLevel = 3;
constexpr float kOctahedralScale = 32767.0F;

// Byte k of value v of point p goes to plane k: offset k × n + p.
template <class Word>
void scatterBytePlanes(std::vector<std::uint8_t>& planes, std::size_t pointCount, std::size_t point, Word value,
                       std::size_t planeCount, std::size_t firstPlane = 0) {
  for (std::size_t k = 0; k < planeCount; ++k) {
    planes[(firstPlane + k) * pointCount + point] = static_cast<std::uint8_t>(value >> (8U * k));
  }
}

std::uint32_t gatherWord32(std::span<const std::uint8_t> planes, std::size_t pointCount, std::size_t point) {
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    value |= static_cast<std::uint32_t>(planes[k * pointCount + point]) << (8U * k);
  }
  return value;
}

// Copies the magnitude of `magnitude` with the sign bit of `sign` (a negative zero counts as negative).
float withSignOf(float magnitude, float sign) { return std::copysign(magnitude, sign); }

}  // namespace

std::uint8_t coordinateBytesForDelta(std::uint64_t largestDelta) noexcept {
  if (largestDelta <= 0xFFU) {
    return 1;
  }
  if (largestDelta <= 0xFFFFU) {
    return 2;
  }
  if (largestDelta <= 0xFFFFFFU) {
    return 3;
  }
  if (largestDelta <= 0xFFFFFFFFU) {
    return 4;
  }
  return 8;
}

std::vector<std::uint8_t> encodePositions(std::span<const DenseCloudPackPoint> points,
                                          const std::array<std::int64_t, 3>& origin, std::uint8_t coordinateBytes) {
  RASSERT(coordinateBytes >= 1U && coordinateBytes <= 8U && coordinateBytes != 5U && coordinateBytes != 6U &&
              coordinateBytes != 7U,
          0x4c25e17476ecf441ULL, static_cast<unsigned>(coordinateBytes));
  const std::size_t n = points.size();
  std::vector<std::uint8_t> bytes(checkedProduct(checkedProduct(n, 3U), coordinateBytes));
  for (std::size_t axis = 0; axis < 3; ++axis) {
    for (std::size_t p = 0; p < n; ++p) {
      const std::uint64_t delta = coordinateDelta(points[p].position[axis], origin[axis]);
      scatterBytePlanes(bytes, n, p, delta, coordinateBytes, axis * coordinateBytes);
    }
  }
  return bytes;
}

std::vector<std::array<std::int64_t, 3>> decodePositions(std::span<const std::uint8_t> bytes,
                                                         const DenseCloudChunkHeader& chunk) {
  const std::size_t n = chunk.pointCount;
  const std::size_t width = chunk.coordinateBytes;
  std::vector<std::array<std::int64_t, 3>> positions(n);
  for (std::size_t axis = 0; axis < 3; ++axis) {
    for (std::size_t p = 0; p < n; ++p) {
      std::uint64_t delta = 0;
      for (std::size_t l = 0; l < width; ++l) {
        const std::size_t offset = (axis * width + l) * n + p;
        RASSERT(offset < bytes.size(), 0x8720f9d4aed95c99ULL, offset, bytes.size());
        delta |= static_cast<std::uint64_t>(bytes[offset]) << (8U * l);
      }
      RASSERT(delta <= coordinateDelta(std::numeric_limits<std::int64_t>::max(), chunk.quantizedOrigin[axis]),
              0x0bf5029368c00454ULL, delta, chunk.quantizedOrigin[axis], axis, p);
      positions[p][axis] = static_cast<std::int64_t>(static_cast<std::uint64_t>(chunk.quantizedOrigin[axis]) + delta);
    }
  }
  return positions;
}

std::vector<std::uint8_t> encodeRgb(std::span<const DenseCloudPackPoint> points) {
  const std::size_t n = points.size();
  std::vector<std::uint8_t> bytes(checkedProduct(n, 3U));
  for (std::size_t p = 0; p < n; ++p) {
    const auto& rgb = points[p].rgb;
    bytes[p] = rgb[1];
    bytes[n + p] = static_cast<std::uint8_t>(rgb[0] - rgb[1]);
    bytes[2 * n + p] = static_cast<std::uint8_t>(rgb[2] - rgb[1]);
  }
  return bytes;
}

std::vector<std::array<std::uint8_t, 3>> decodeRgb(std::span<const std::uint8_t> bytes, std::uint64_t pointCount) {
  RASSERT(bytes.size() == checkedProduct(pointCount, 3U), 0xd0c50c51ee1f3016ULL, bytes.size(), pointCount);
  const std::size_t n = pointCount;
  std::vector<std::array<std::uint8_t, 3>> rgb(n);
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint8_t green = bytes[p];
    rgb[p] = {static_cast<std::uint8_t>(green + bytes[n + p]), green, static_cast<std::uint8_t>(green + bytes[2 * n + p])};
  }
  return rgb;
}

std::uint32_t encodeOctahedral(const std::array<float, 3>& normal) {
  const double x = normal[0];
  const double y = normal[1];
  const double z = normal[2];
  const double length = std::sqrt(x * x + y * y + z * z);
  RASSERT(std::isfinite(length) && length > 0.0, 0xb3a98beef3020c48ULL, normal[0], normal[1], normal[2]);
  const auto nx = static_cast<float>(x / length);
  const auto ny = static_cast<float>(y / length);
  const auto nz = static_cast<float>(z / length);
  const float s = 1.0F / (std::fabs(nx) + std::fabs(ny) + std::fabs(nz));
  float u = s * nx;
  float v = s * ny;
  const float w = s * nz;
  if (w < 0.0F) {
    const float foldedU = withSignOf(1.0F - std::fabs(v), u);
    const float foldedV = withSignOf(1.0F - std::fabs(u), v);
    u = foldedU;
    v = foldedV;
  }
  const auto quantize = [](float value) {
    return static_cast<std::int16_t>(std::round(std::clamp(value, -1.0F, 1.0F) * kOctahedralScale));
  };
  const auto qu = static_cast<std::uint16_t>(quantize(u));
  const auto qv = static_cast<std::uint16_t>(quantize(v));
  return (static_cast<std::uint32_t>(qv) << 16U) | qu;
}

std::array<float, 3> decodeOctahedral(std::uint32_t packed) {
  const auto a = static_cast<std::int16_t>(static_cast<std::uint16_t>(packed & 0xFFFFU));
  const auto b = static_cast<std::int16_t>(static_cast<std::uint16_t>(packed >> 16U));
  float u = std::max(static_cast<float>(a) / kOctahedralScale, -1.0F);
  float v = std::max(static_cast<float>(b) / kOctahedralScale, -1.0F);
  const float w = (1.0F - std::fabs(u)) - std::fabs(v);
  if (w < 0.0F) {
    const float foldedU = withSignOf(1.0F - std::fabs(v), u);
    const float foldedV = withSignOf(1.0F - std::fabs(u), v);
    u = foldedU;
    v = foldedV;
  }
  const float length = std::sqrt(u * u + v * v + w * w);
  RASSERT(std::isfinite(length) && length > 0.0F, 0xd58f65582e8b45ddULL, packed);
  return {u / length, v / length, w / length};
}

std::vector<std::uint8_t> encodeNormals(std::span<const DenseCloudPackPoint> points) {
  const std::size_t n = points.size();
  std::vector<std::uint8_t> bytes(checkedProduct(n, 4U));
  for (std::size_t p = 0; p < n; ++p) {
    scatterBytePlanes(bytes, n, p, encodeOctahedral(points[p].normal), 4);
  }
  return bytes;
}

std::vector<std::array<float, 3>> decodeNormals(std::span<const std::uint8_t> bytes, std::uint64_t pointCount) {
  RASSERT(bytes.size() == checkedProduct(pointCount, 4U), 0x11ae3cb216a7d921ULL, bytes.size(), pointCount);
  std::vector<std::array<float, 3>> normals(pointCount);
  for (std::size_t p = 0; p < normals.size(); ++p) {
    normals[p] = decodeOctahedral(gatherWord32(bytes, normals.size(), p));
  }
  return normals;
}

std::vector<std::uint8_t> encodeConfidence(std::span<const DenseCloudPackPoint> points) {
  std::vector<std::uint8_t> bytes(points.size());
  std::transform(points.begin(), points.end(), bytes.begin(),
                 [](const DenseCloudPackPoint& point) { return point.confidence; });
  return bytes;
}

std::vector<std::uint8_t> encodeFloatBytePlanes(std::span<const float> values) {
  const std::size_t n = values.size();
  std::vector<std::uint8_t> bytes(checkedProduct(n, sizeof(float)));
  for (std::size_t p = 0; p < n; ++p) {
    const float value = values[p];
    RASSERT(std::isfinite(value) && value > 0.0F, 0x2423496a6812850aULL, p, value);
    scatterBytePlanes(bytes, n, p, std::bit_cast<std::uint32_t>(value), 4);
  }
  return bytes;
}

std::vector<float> decodeFloatBytePlanes(std::span<const std::uint8_t> bytes, std::uint64_t pointCount) {
  RASSERT(bytes.size() == checkedProduct(pointCount, sizeof(float)), 0x108626eee5227533ULL, bytes.size(), pointCount);
  std::vector<float> result(pointCount);
  for (std::size_t point = 0; point < result.size(); ++point) {
    result[point] = std::bit_cast<float>(gatherWord32(bytes, result.size(), point));
    RASSERT(std::isfinite(result[point]) && result[point] > 0.0F, 0x04445c52d316e57bULL, point, result[point]);
  }
  return result;
}

DenseCloudStoredBlock compressBlock(std::span<const std::uint8_t> decoded, std::uint8_t transform) {
  RASSERT(!decoded.empty() && decoded.size() <= std::numeric_limits<std::uint32_t>::max(), 0x7b44563dd888d6d8ULL, decoded.size());
  DenseCloudStoredBlock result;
  result.record.decodedSize = static_cast<std::uint32_t>(decoded.size());
  result.record.decodedChecksum = checksum(decoded);
  result.record.transform = transform;

  std::vector<std::uint8_t> frame(ZSTD_compressBound(decoded.size()));
  const std::size_t compressed =
      ZSTD_compress(frame.data(), frame.size(), decoded.data(), decoded.size(), kBlockCompressionLevel);
  RASSERT(!ZSTD_isError(compressed), 0x22e010db18dad25eULL, ZSTD_getErrorName(compressed));
  if (compressed < decoded.size()) {
    frame.resize(compressed);
    result.bytes = std::move(frame);
    result.record.codec = DenseCloudBlockCodec::Zstd;
  } else {
    result.bytes.assign(decoded.begin(), decoded.end());
    result.record.codec = DenseCloudBlockCodec::Raw;
  }
  RASSERT(result.bytes.size() <= std::numeric_limits<std::uint32_t>::max(), 0x6e3a827dcb089edeULL, result.bytes.size());
  result.record.storedSize = static_cast<std::uint32_t>(result.bytes.size());
  return result;
}

std::vector<std::uint8_t> decodeBlock(const DenseCloudBlockRecord& record, std::span<const std::uint8_t> stored) {
  RASSERT(record.storedSize == stored.size() && record.decodedSize > 0U, 0x0a813f5e53fb8455ULL, record.storedSize, stored.size(),
          record.decodedSize);
  // The reader has already compared decodedSize with what the node's point count allows.
  std::vector<std::uint8_t> result(record.decodedSize);
  const DenseCloudBlockCodec codec = record.codec;
  if (codec == DenseCloudBlockCodec::Raw) {
    RASSERT(stored.size() == result.size(), 0xb405191b4188079bULL, stored.size(), result.size());
    std::copy(stored.begin(), stored.end(), result.begin());
  } else {
    RASSERT(codec == DenseCloudBlockCodec::Zstd, 0x9a04d17072bb0fbfULL, static_cast<unsigned>(codec));
    const std::size_t decoded = ZSTD_decompress(result.data(), result.size(), stored.data(), stored.size());
    RASSERT(!ZSTD_isError(decoded) && decoded == result.size(), 0x396ada9f3729d73aULL,
            ZSTD_isError(decoded) ? ZSTD_getErrorName(decoded) : "short frame", decoded, result.size());
  }
  RASSERT(checksum(result) == record.decodedChecksum, 0x3507ca9fc400751bULL, record.decodedChecksum);
  return result;
}

}  // namespace halvestra::format
