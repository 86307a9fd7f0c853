#pragma once

// The depth map pack ("QVDEPTH", ".qvdepth"): the depth-map pyramid of one camera, every level cut into
// tiles of 256 × 256 pixels, each tile one zstd frame of a delta-coded payload.
//
//   offset                       size            content
//        0                        128            header: version 3, packValue 2
//      128                         16            camera record: cameraIdLength u32, levelCount u32,
//                                                tileCount u64
//      144                          L            camera id bytes, no terminator
//      144 + L               56 × levelCount     level records: level, width, height, reserved (u32),
//                                                fx, fy, cx, cy (f64), validPixelCount u64
//      indexOffset           52 × tileCount      tile index: level, tileX, tileY, width, height (u32),
//                                                payloadOffset, storedSize, rawSize, rawHash (u64)
//      payloadOffset         to end of file      tile payloads in tile order, back to back
//
// Tile order: level by level from the finest, within a level row by row, within a row by column.
// Version 3 tile payload of n = w × h pixels: level, tileX, tileY, n (u32 each); per row the high,
// middle and low planes of the running differences of the 24-bit depth codes; then the confidence
// plane, per row the running differences modulo 256. rawHash is checksum() of the payload.
//
// Versions 1 (uncompressed, 13 bytes per pixel) and 2 (validity bitmask ahead of the version 3 planes)
// exist in stored projects and are read, never written.
//
// The writer raises RuntimeAssertError for every broken rule; the reader never raises for bad data: it
// is not valid, or a read answers no value.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "project/project_domain/depth_maps_camera.h"
#include "project/project_format/quorvine_binary_header.h"

namespace halvestra::format {

inline constexpr PackMagic kDepthMapPackMagic = makePackMagic("QVDEPTH");
inline constexpr std::uint16_t kDepthMapPackVersion = 3;
inline constexpr std::uint32_t kDepthMapPackValue = 2;
inline constexpr std::uint32_t kDepthMapTileSize = 256;

inline constexpr std::uint64_t kDepthMapCameraRecordOffset = 128;
inline constexpr std::uint64_t kDepthMapCameraRecordSize = 16;
inline constexpr std::uint64_t kDepthMapLevelRecordSize = 56;
inline constexpr std::uint64_t kDepthMapIndexEntrySize = 52;
inline constexpr std::uint64_t kDepthMapTileHeaderSize = 16;

using DepthMapPackLevel = domain::DepthMapPackLevel;

// One tile handed to the writer; the spans are read only during addTile.
struct DepthMapPackTileView {
  std::uint32_t level = 0;                  // pyramid level
  std::uint32_t tileX = 0;                  // tile column
  std::uint32_t tileY = 0;                  // tile row
  std::uint32_t width = 0;                  // tile width in pixels
  std::uint32_t height = 0;                 // tile height in pixels
  std::span<const float> depth;             // width × height depths, row-major
  std::span<const std::uint8_t> confidence; // width × height confidences, row-major
};

struct DepthMapPackIndexEntry {
  std::uint32_t level = 0;          // pyramid level
  std::uint32_t tileX = 0;          // tile column
  std::uint32_t tileY = 0;          // tile row
  std::uint32_t width = 0;          // tile width in pixels
  std::uint32_t height = 0;         // tile height in pixels
  std::uint64_t payloadOffset = 0;  // absolute offset of the tile's stored bytes
  std::uint64_t storedSize = 0;     // stored bytes (the zstd frame; the raw payload in version 1)
  std::uint64_t rawSize = 0;        // bytes of the decoded payload
  std::uint64_t rawHash = 0;        // checksum() of the decoded payload
};

// A decoded tile.
struct DepthMapPackTile {
  std::uint32_t level = 0;               // pyramid level
  std::uint32_t tileX = 0;               // tile column
  std::uint32_t tileY = 0;               // tile row
  std::uint32_t width = 0;               // tile width in pixels
  std::uint32_t height = 0;              // tile height in pixels
  std::vector<float> depth;              // width × height depths, row-major; 0 where there is none
  std::vector<std::uint8_t> confidence;  // width × height confidences, row-major
};

// A decoded level.
struct DepthMapPackLevelRaster {
  std::uint32_t level = 0;               // pyramid level
  std::uint32_t width = 0;               // pixels per row
  std::uint32_t height = 0;              // rows
  std::vector<float> depth;              // width × height depths, row-major
  std::vector<std::uint8_t> confidence;  // width × height confidences, row-major
};

using DepthMapPackLevelRecordBytes = std::array<std::uint8_t, kDepthMapLevelRecordSize>;
using DepthMapPackIndexEntryBytes = std::array<std::uint8_t, kDepthMapIndexEntrySize>;

// The reserved word of a level record is written as zero and not read.
DepthMapPackLevelRecordBytes encodeDepthMapLevelRecord(const DepthMapPackLevel& level) noexcept;
DepthMapPackLevel decodeDepthMapLevelRecord(std::span<const std::uint8_t, kDepthMapLevelRecordSize> bytes) noexcept;
DepthMapPackIndexEntryBytes encodeDepthMapIndexEntry(const DepthMapPackIndexEntry& entry) noexcept;
DepthMapPackIndexEntry decodeDepthMapIndexEntry(std::span<const std::uint8_t, kDepthMapIndexEntrySize> bytes) noexcept;

// width × height; raises when either is 0 or the product overflows.
std::uint64_t checkedPixelCount(std::uint32_t width, std::uint32_t height);
// |a − b| ≤ 1e-12 × max(1, |a|, |b|).
bool nearlyEqual(double a, double b) noexcept;
// Finite and > 0.
bool isValidDepth(float depth) noexcept;
// Zero of either sign, or valid.
bool isCanonicalDepth(float depth) noexcept;
// The 24-bit code of a depth: the float's sign, exponent and 15 significand bits (rounded, never into
// the infinity exponent); a positive finite depth never gets the code 0 of a missing depth.
std::uint32_t encodeDepthCode24(float depth) noexcept;
float decodeDepthCode24(std::uint32_t code) noexcept;

// Whether the levels form a pyramid: at least one level; each numbered by its position, at least 1 × 1,
// with finite intrinsics, fx and fy above 0 and no more valid pixels than pixels; each further level
// halving the previous one (sizes rounded up, intrinsics nearlyEqual to half); the last one 1 × 1.
bool isValidDepthMapPyramid(std::span<const DepthMapPackLevel> levels) noexcept;

// ⌈n / 2⌉: the next level's width or height.
constexpr std::uint32_t halvedLevelExtent(std::uint32_t extent) noexcept { return extent / 2U + (extent & 1U); }
// ⌈extent / 256⌉: tile columns or rows of a level.
constexpr std::uint64_t depthMapTilesAlong(std::uint32_t extent) noexcept {
  return extent / kDepthMapTileSize + (extent % kDepthMapTileSize != 0U ? 1U : 0U);
}

// The raw version 3 payload of one tile (no checks).
std::vector<std::uint8_t> encodeDepthMapTilePayload(const DepthMapPackTileView& tile);

// Writes one camera's pack: beginCamera(), addTile() for every tile in tile order, finish(). A writer
// destroyed after beginCamera() opened its file and before finish() succeeded removes that file.
class DepthMapPackWriter {
 public:
  explicit DepthMapPackWriter(std::filesystem::path path);
  ~DepthMapPackWriter();
  DepthMapPackWriter(DepthMapPackWriter&& other) noexcept;
  DepthMapPackWriter& operator=(DepthMapPackWriter&& other) noexcept;
  DepthMapPackWriter(const DepthMapPackWriter&) = delete;
  DepthMapPackWriter& operator=(const DepthMapPackWriter&) = delete;

  void beginCamera(std::string cameraId, std::span<const DepthMapPackLevel> levels);
  void addTile(const DepthMapPackTileView& tile);
  // Writes the index and the final header and closes the file; a failed close raises too.
  void finish();

 private:
  struct Impl;

  std::unique_ptr<Impl> impl_;
};

// Checks a pack's whole structure at construction; decodes tiles and levels on demand. Immutable after
// construction and every read opens the file anew, so one reader may serve several threads.
class DepthMapPackReader {
 public:
  using Progress = std::function<void(std::uint64_t tilesRead, std::uint64_t levelTiles)>;

  explicit DepthMapPackReader(const std::filesystem::path& path);
  ~DepthMapPackReader();
  DepthMapPackReader(DepthMapPackReader&& other) noexcept;
  DepthMapPackReader& operator=(DepthMapPackReader&& other) noexcept;
  DepthMapPackReader(const DepthMapPackReader&) = delete;
  DepthMapPackReader& operator=(const DepthMapPackReader&) = delete;

  bool valid() const noexcept;
  // 1, 2 or 3 once the header was accepted, else 0.
  std::uint32_t formatVersion() const noexcept;
  // As read; empty when it was not read.
  std::string_view cameraId() const noexcept;
  // As read; empty when none were read.
  std::span<const DepthMapPackLevel> levels() const noexcept;

  // Valid, with the descriptor's camera id, format version and levels (intrinsics nearly equal).
  bool matchesDescriptor(const domain::DepthMapCamera& camera) const;
  std::optional<DepthMapPackTile> readTile(std::uint32_t level, std::uint32_t tileX, std::uint32_t tileY) const;
  // Every tile of the level; empty unless all read and the valid depths number validPixelCount.
  std::optional<DepthMapPackLevelRaster> readLevel(std::uint32_t level, const Progress& progress = {}) const;
  bool verifyLevel(std::uint32_t level) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvestra::format
