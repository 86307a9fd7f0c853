#include "project/project_format/points3d_format.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <utility>

#include "base/core/rassert.h"
#include "project/project_format/pack_bytes.h"
#include "project/project_format/pack_input_file.h"
#include "project/project_format/quorvine_binary_header.h"

namespace halvestra::format {

namespace {

using domain::Point3D;

constexpr std::uint64_t kHeaderSize = sizeof(QuorvineBinaryHeader);
constexpr std::size_t kColumns = 7;
constexpr std::size_t kVersion1Columns = 6;
// Width of each column's values and where the column starts, in multiples of the point count.
constexpr std::array<std::uint64_t, kColumns> kColumnWidth = {4, 4, 4, 1, 1, 1, 1};
constexpr std::array<std::uint64_t, kColumns> kColumnStart = {0, 4, 8, 12, 13, 14, 15};

std::size_t columnCount(std::uint16_t version) { return version == 1 ? kVersion1Columns : kColumns; }

std::uint64_t bytesPerPoint(std::uint16_t version) { return version == 1 ? kVersion1BytesPerPoint : kBytesPerPoint; }

QuorvineHeaderBytes points3DHeader(std::uint64_t count) {
  const std::uint64_t payloadSize = kBytesPerPoint * count;
  const PackRegion payload = count == 0 ? PackRegion{} : PackRegion{kHeaderSize, payloadSize};
  return encodeQuorvineBinaryHeader(makeQuorvineBinaryHeader(kPoints3DPackMagic, 2, static_cast<std::uint32_t>(count),
                                                             kHeaderSize + payloadSize, {}, payload));
}

void storeColumnValue(std::size_t column, const Point3D& point, std::uint8_t* out) {
  switch (column) {
    case 0:
      storeLe(out, point.x);
      break;
    case 1:
      storeLe(out, point.y);
      break;
    case 2:
      storeLe(out, point.z);
      break;
    case 3:
      *out = point.r;
      break;
    case 4:
      *out = point.g;
      break;
    case 5:
      *out = point.b;
      break;
    default:
      *out = point.valid ? 1 : 0;
      break;
  }
}

void loadColumnValue(std::size_t column, const std::uint8_t* in, Point3D& point) {
  switch (column) {
    case 0:
      point.x = loadLe<float>(in);
      break;
    case 1:
      point.y = loadLe<float>(in);
      break;
    case 2:
      point.z = loadLe<float>(in);
      break;
    case 3:
      point.r = *in;
      break;
    case 4:
      point.g = *in;
      break;
    case 5:
      point.b = *in;
      break;
    default:
      point.valid = *in != 0;
      break;
  }
}

// Absolute offset of the value of point `first` in `column` of a pack of `count` points.
std::uint64_t columnOffset(std::uint64_t payloadOffset, std::uint64_t count, std::size_t column, std::uint64_t first) {
  return payloadOffset + kColumnStart[column] * count + kColumnWidth[column] * first;
}

// Decodes out.size() points starting at `first` from a payload held in memory. Points start from the
// default (valid, not deleted), so version-1 points stay valid.
void decodePoints(const std::uint8_t* file, std::uint64_t payloadOffset, std::uint64_t count, std::uint64_t first,
                  std::uint16_t version, std::span<Point3D> out) {
  std::fill(out.begin(), out.end(), Point3D{});
  for (std::size_t column = 0; column < columnCount(version); ++column) {
    const std::uint8_t* values = file + columnOffset(payloadOffset, count, column, first);
    for (std::size_t i = 0; i < out.size(); ++i) {
      loadColumnValue(column, values + kColumnWidth[column] * i, out[i]);
    }
  }
}

}  // namespace

std::uint64_t writePoints3DPackFromChunks(std::ostream& stream, std::uint64_t pointCount,
                                          const Points3DChunkReader& readChunk) {
  // clang-format off
  // The condition's spelling is its assertion text.
  RASSERT(pointCount<=std::numeric_limits<std::uint32_t>::max()
          && pointCount<=(std::numeric_limits<std::uint64_t>::max()- sizeof(QuorvineBinaryHeader))/kBytesPerPoint
          && static_cast<bool>(readChunk),
          0xf79cb0252e12fb1aULL,
          "points pack writer needs a callable chunk reader and at most 2^32 - 1 points", pointCount);
  // clang-format on
  const std::uint64_t plannedSize = kHeaderSize + kBytesPerPoint * pointCount;
  const QuorvineHeaderBytes header = points3DHeader(pointCount);
  stream.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  if (!stream) {
    return plannedSize;
  }
  std::vector<Point3D> scratch(static_cast<std::size_t>(std::min<std::uint64_t>(pointCount, kPointChunkSize)));
  std::vector<std::uint8_t> bytes(4 * scratch.size());
  for (std::size_t column = 0; column < kColumns; ++column) {
    for (std::uint64_t first = 0; first < pointCount; first += kPointChunkSize) {
      const std::span<Point3D> chunk(
          scratch.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kPointChunkSize, pointCount - first)));
      readChunk(first, chunk);
      const std::uint64_t width = kColumnWidth[column];
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        storeColumnValue(column, chunk[i], bytes.data() + width * i);
      }
      stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(width * chunk.size()));
      if (!stream) {
        return plannedSize;
      }
    }
  }
  return plannedSize;
}

Points3DPackReader::Points3DPackReader(std::filesystem::path path) : path_(std::move(path)) {
  auto file = PackInputFile::open(*path_);
  if (!file) {
    return;
  }
  QuorvineHeaderBytes header{};
  if (file->length() < header.size() || !file->readAt(0, header.data(), header.size())) {
    return;
  }
  accept(header, file->length());
}

Points3DPackReader::Points3DPackReader(const std::uint8_t* data, std::size_t size)
    : memory_(data, data == nullptr ? 0 : size) {
  accept(memory_, memory_.size());
}

void Points3DPackReader::accept(std::span<const std::uint8_t> headerBytes, std::uint64_t length) {
  const auto header = checkQuorvineBinaryHeader(headerBytes, length, {kPoints3DPackMagic, 1, 2, false});
  if (!header) {
    return;
  }
  const std::uint64_t payloadSize = header->payloadSize;
  const std::uint64_t perPoint = bytesPerPoint(header->version);
  if (payloadSize > 0) {
    if (header->payloadOffset < header->headerSize || !regionInsideFile(header->payloadOffset, payloadSize, length) ||
        payloadSize % perPoint != 0 || payloadSize / perPoint > std::numeric_limits<std::uint32_t>::max()) {
      return;
    }
  } else if (length != kHeaderSize) {
    return;
  }
  version_ = header->version;
  pointCount_ = payloadSize / perPoint;
  payloadOffset_ = header->payloadOffset;
  length_ = length;
  valid_ = true;
}

bool Points3DPackReader::readPointRange(std::uint64_t first, std::span<Point3D> out) const {
  if (!valid_ || first > pointCount_ || pointCount_ - first < out.size() || out.size() > kPointChunkSize) {
    return false;
  }
  if (out.empty()) {
    return true;
  }
  if (!path_) {
    decodePoints(memory_.data(), payloadOffset_, pointCount_, first, version_, out);
    return true;
  }
  if (currentFileSize(*path_) != length_) {
    return false;
  }
  auto file = PackInputFile::open(*path_);
  if (!file || file->length() != length_) {
    return false;
  }
  std::array<std::uint8_t, 4 * kPointChunkSize> buffer{};
  std::fill(out.begin(), out.end(), Point3D{});
  for (std::size_t column = 0; column < columnCount(version_); ++column) {
    const std::uint64_t width = kColumnWidth[column];
    if (!file->readAt(columnOffset(payloadOffset_, pointCount_, column, first), buffer.data(), width * out.size())) {
      return false;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      loadColumnValue(column, buffer.data() + width * i, out[i]);
    }
  }
  return currentFileSize(*path_) == length_;
}

Points3DPackLoader::Points3DPackLoader(std::filesystem::path path) : path_(std::move(path)) {}

std::optional<std::vector<Point3D>> Points3DPackLoader::loadPoints() const {
  auto file = PackInputFile::open(path_);
  if (!file || file->length() < kHeaderSize || file->length() > std::numeric_limits<std::size_t>::max()) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file->length()));
  if (!file->readAt(0, bytes.data(), bytes.size())) {
    return std::nullopt;
  }
  const auto header = checkQuorvineBinaryHeader(bytes, bytes.size(), {kPoints3DPackMagic, 1, 2, false});
  if (!header) {
    return std::nullopt;
  }
  if (header->payloadSize == 0) {
    return std::vector<Point3D>{};
  }
  const std::uint64_t perPoint = bytesPerPoint(header->version);
  if (!regionInsideFile(header->payloadOffset, header->payloadSize, bytes.size()) ||
      header->payloadSize % perPoint != 0) {
    return std::nullopt;
  }
  std::vector<Point3D> points(static_cast<std::size_t>(header->payloadSize / perPoint));
  decodePoints(bytes.data(), header->payloadOffset, points.size(), 0, header->version, points);
  return points;
}

void Points3DPackBuilder::addPoint(float x, float y, float z, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                   bool validity) {
  x_.push_back(x);
  y_.push_back(y);
  z_.push_back(z);
  r_.push_back(r);
  g_.push_back(g);
  b_.push_back(b);
  validity_.push_back(validity ? 1 : 0);
}

std::vector<std::uint8_t> Points3DPackBuilder::finish() const {
  const std::uint64_t count = x_.size();
  RASSERT(count <= std::numeric_limits<std::uint32_t>::max(), 0x9cec7924a0350858ULL,
          "points pack holds at most 2^32 - 1 points", count);
  const QuorvineHeaderBytes header = points3DHeader(count);
  std::vector<std::uint8_t> file(header.begin(), header.end());
  file.reserve(kHeaderSize + kBytesPerPoint * count);
  const auto append = [&file](const auto& column) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(column.data());
    file.insert(file.end(), bytes, bytes + column.size() * sizeof(column[0]));
  };
  append(x_);
  append(y_);
  append(z_);
  append(r_);
  append(g_);
  append(b_);
  append(validity_);
  return file;
}

}  // namespace halvestra::format
