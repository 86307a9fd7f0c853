#pragma once

// The points pack ("QV3DPTS", ".qv3dpoints"): the sparse points of an alignment in column order.
//
//   header (128)  version 2, packValue = point count, no index; payload at 128 (0, 0 when empty)
//   payload       for n points: x, y, z (f32 columns), r, g, b (u8 columns), validity (u8 column, 0 or 1)
//
// Version 1 packs lack the validity column (15 bytes per point); their points all read as valid. The
// deleted flag of a point is not stored here and reads as false.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "project/project_domain/point3d.h"

namespace halvestra::format {

inline constexpr std::uint64_t kBytesPerPoint = 16;
inline constexpr std::uint64_t kVersion1BytesPerPoint = 15;
// Range reads and the streaming writer hold at most this many points.
inline constexpr std::size_t kPointChunkSize = 4096;

// Fills the span with points first, first + 1, ...; called once per column for every chunk, so it must
// hand out the same points every time.
using Points3DChunkReader = std::function<void(std::uint64_t first, std::span<domain::Point3D> points)>;

// Writes a whole pack to a stream positioned at its start and returns the planned size 128 + 16 n. A
// stream failure stops the writing; the caller inspects the stream.
std::uint64_t writePoints3DPackFromChunks(std::ostream& stream, std::uint64_t pointCount,
                                          const Points3DChunkReader& readChunk);

// Opens a pack from a file or from memory and reads bounded ranges of points. Never throws for a bad
// pack: it stays not valid and range reads answer false.
class Points3DPackReader {
 public:
  explicit Points3DPackReader(std::filesystem::path path);
  // The memory must outlive the reader.
  Points3DPackReader(const std::uint8_t* data, std::size_t size);

  bool valid() const noexcept { return valid_; }
  std::uint64_t pointCount() const noexcept { return pointCount_; }
  std::uint16_t version() const noexcept { return version_; }

  // Reads points first .. first + out.size() - 1 (at most 4096); false when refused, leaving `out`
  // unspecified.
  bool readPointRange(std::uint64_t first, std::span<domain::Point3D> out) const;

 private:
  void accept(std::span<const std::uint8_t> headerBytes, std::uint64_t length);

  std::optional<std::filesystem::path> path_;
  std::span<const std::uint8_t> memory_;
  bool valid_ = false;
  std::uint16_t version_ = 0;
  std::uint64_t pointCount_ = 0;
  std::uint64_t payloadOffset_ = 0;
  std::uint64_t length_ = 0;
};

// Reads a whole pack file at once.
class Points3DPackLoader {
 public:
  explicit Points3DPackLoader(std::filesystem::path path);

  // Every point of the pack; no value when the file was not accepted.
  std::optional<std::vector<domain::Point3D>> loadPoints() const;

 private:
  std::filesystem::path path_;
};

// Builds a whole pack in memory, with the layout of the streaming writer.
class Points3DPackBuilder {
 public:
  void addPoint(float x, float y, float z, std::uint8_t r, std::uint8_t g, std::uint8_t b, bool validity);
  std::vector<std::uint8_t> finish() const;

 private:
  std::vector<float> x_;
  std::vector<float> y_;
  std::vector<float> z_;
  std::vector<std::uint8_t> r_;
  std::vector<std::uint8_t> g_;
  std::vector<std::uint8_t> b_;
  std::vector<std::uint8_t> validity_;
};

}  // namespace halvestra::format
