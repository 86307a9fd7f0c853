// The depth map pack's shared helpers and its writer.
#include "project/project_format/depth_map_pack_format.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "base/core/rassert.h"
#include "project/project_format/pack_checksum.h"
#include "project/project_format/pack_output_stream.h"
#include "project/project_format/pack_record_cursor.h"

namespace halvestra::format {

namespace {

constexpr int kTileCompressionLevel = 6;

}  // namespace

DepthMapPackLevelRecordBytes encodeDepthMapLevelRecord(const DepthMapPackLevel& level) noexcept {
  DepthMapPackLevelRecordBytes bytes{};
  PackRecordWriter(bytes.data())
      .put(level.level)
      .put(level.width)
      .put(level.height)
      .zeros(4)
      .put(level.fx)
      .put(level.fy)
      .put(level.cx)
      .put(level.cy)
      .put(level.validPixelCount);
  return bytes;
}

DepthMapPackLevel decodeDepthMapLevelRecord(std::span<const std::uint8_t, kDepthMapLevelRecordSize> bytes) noexcept {
  DepthMapPackLevel level;
  PackRecordReader(bytes.data())
      .get(level.level)
      .get(level.width)
      .get(level.height)
      .skip(4)
      .get(level.fx)
      .get(level.fy)
      .get(level.cx)
      .get(level.cy)
      .get(level.validPixelCount);
  return level;
}

DepthMapPackIndexEntryBytes encodeDepthMapIndexEntry(const DepthMapPackIndexEntry& entry) noexcept {
  DepthMapPackIndexEntryBytes bytes{};
  PackRecordWriter(bytes.data())
      .put(entry.level)
      .put(entry.tileX)
      .put(entry.tileY)
      .put(entry.width)
      .put(entry.height)
      .put(entry.payloadOffset)
      .put(entry.storedSize)
      .put(entry.rawSize)
      .put(entry.rawHash);
  return bytes;
}

DepthMapPackIndexEntry decodeDepthMapIndexEntry(std::span<const std::uint8_t, kDepthMapIndexEntrySize> bytes) noexcept {
  DepthMapPackIndexEntry entry;
  PackRecordReader(bytes.data())
      .get(entry.level)
      .get(entry.tileX)
      .get(entry.tileY)
      .get(entry.width)
      .get(entry.height)
      .get(entry.payloadOffset)
      .get(entry.storedSize)
      .get(entry.rawSize)
      .get(entry.rawHash);
  return entry;
}

std::uint64_t checkedPixelCount(std::uint32_t width, std::uint32_t height) {
  RASSERT(width > 0U && height > 0U, 0x101e590fa851008bULL, width, height);
  RASSERT(static_cast<std::size_t>(width) <= std::numeric_limits<std::size_t>::max() / height, 0x4196e8209ec552a4ULL, width,
          height);
  return static_cast<std::uint64_t>(width) * height;
}

bool nearlyEqual(double a, double b) noexcept {
  return std::fabs(a - b) <= 1e-12 * std::max({1.0, std::fabs(a), std::fabs(b)});
}

bool isValidDepthMapPyramid(std::span<const DepthMapPackLevel> levels) noexcept {
  if (levels.empty() || levels.back().width != 1U || levels.back().height != 1U) {
    return false;
  }
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const DepthMapPackLevel& level = levels[i];
    if (level.level != i || level.width < 1U || level.height < 1U ||
        level.validPixelCount > static_cast<std::uint64_t>(level.width) * level.height || !std::isfinite(level.fx) ||
        !(level.fx > 0.0) || !std::isfinite(level.fy) || !(level.fy > 0.0) || !std::isfinite(level.cx) ||
        !std::isfinite(level.cy)) {
      return false;
    }
    if (i > 0) {
      const DepthMapPackLevel& finer = levels[i - 1];
      if (level.width != halvedLevelExtent(finer.width) || level.height != halvedLevelExtent(finer.height) ||
          !nearlyEqual(level.fx, finer.fx * 0.5) || !nearlyEqual(level.fy, finer.fy * 0.5) ||
          !nearlyEqual(level.cx, finer.cx * 0.5) || !nearlyEqual(level.cy, finer.cy * 0.5)) {
        return false;
      }
    }
  }
  return true;
}

bool isValidDepth(float depth) noexcept { return std::isfinite(depth) && depth > 0.0F; }

bool isCanonicalDepth(float depth) noexcept { return depth == 0.0F || isValidDepth(depth); }

std::uint32_t encodeDepthCode24(float depth) noexcept {
  const auto bits = std::bit_cast<std::uint32_t>(depth);
  const std::uint32_t s = bits & 0x80000000U;
  const std::uint32_t e = bits & 0x7F800000U;
  const std::uint32_t m = bits & 0x007FFFFFU;
  std::uint32_t code = 0;
  if (e == 0x7F800000U) {
    // Infinity or NaN: a NaN keeps a non-zero significand.
    code = (e | m) >> 8U;
    if (m >= 1U && m <= 255U) {
      code |= 1U;
    }
  } else {
    // Round the significand to 15 bits, but never into the infinity exponent.
    code = ((e | m) + (m & 0x80U)) >> 8U;
    if (code >= 0x7F8000U) {
      code = (e | m) >> 8U;
    }
  }
  code |= s >> 8U;
  if (isValidDepth(depth) && code == 0U) {
    code = 1U;
  }
  return code;
}

float decodeDepthCode24(std::uint32_t code) noexcept { return std::bit_cast<float>(code << 8U); }

std::vector<std::uint8_t> encodeDepthMapTilePayload(const DepthMapPackTileView& tile) {
  const std::size_t width = tile.width;
  const std::size_t pixels = width * tile.height;
  std::vector<std::uint8_t> raw;
  raw.reserve(kDepthMapTileHeaderSize + 4 * pixels);
  raw.resize(kDepthMapTileHeaderSize + 4 * pixels);
  PackRecordWriter(raw.data()).put(tile.level).put(tile.tileX).put(tile.tileY).put(static_cast<std::uint32_t>(pixels));

  std::uint8_t* depthPlanes = raw.data() + kDepthMapTileHeaderSize;
  std::uint8_t* confidencePlane = depthPlanes + 3 * pixels;
  for (std::size_t y = 0; y < tile.height; ++y) {
    std::uint8_t* high = depthPlanes + 3 * width * y;
    std::uint8_t* middle = high + width;
    std::uint8_t* low = middle + width;
    std::uint32_t previousCode = 0;
    std::uint8_t previousConfidence = 0;
    for (std::size_t x = 0; x < width; ++x) {
      const std::size_t pixel = y * width + x;
      const std::uint32_t code = encodeDepthCode24(tile.depth[pixel]);
      const std::uint32_t diff = code - previousCode;
      previousCode = code;
      high[x] = static_cast<std::uint8_t>(diff >> 16U);
      middle[x] = static_cast<std::uint8_t>(diff >> 8U);
      low[x] = static_cast<std::uint8_t>(diff);
      const std::uint8_t confidence = tile.confidence[pixel];
      confidencePlane[pixel] = static_cast<std::uint8_t>(confidence - previousConfidence);
      previousConfidence = confidence;
    }
  }
  return raw;
}

// --- Writer -----------------------------------------------------------------------------------------

struct DepthMapPackWriter::Impl {
  explicit Impl(std::filesystem::path path) : stream(std::move(path)) {}

  PackOutputStream stream;                   // the output file, opened and truncated by beginCamera()
  std::string cameraId;                      // as given to beginCamera()
  std::vector<DepthMapPackLevel> levels;     // the pyramid
  std::vector<std::uint64_t> firstTile;      // ordinal of each level's first tile
  std::vector<DepthMapPackIndexEntry> index; // one entry per tile, filled as tiles arrive
  std::uint64_t nextTile = 0;                // ordinal of the next tile to add
  std::uint64_t indexOffset = 0;             // file offset of the tile index
  std::uint64_t payloadOffset = 0;           // file offset of the first tile's bytes
  std::uint64_t endOffset = 0;               // end of the bytes written so far
  bool begun = false;                        // beginCamera() succeeded
  bool finished = false;                     // finish() succeeded
};

DepthMapPackWriter::DepthMapPackWriter(std::filesystem::path path) : impl_(std::make_unique<Impl>(std::move(path))) {}

// An unfinished pack is removed by its stream.
DepthMapPackWriter::~DepthMapPackWriter() = default;
DepthMapPackWriter::DepthMapPackWriter(DepthMapPackWriter&& other) noexcept = default;
DepthMapPackWriter& DepthMapPackWriter::operator=(DepthMapPackWriter&& other) noexcept = default;

void DepthMapPackWriter::beginCamera(std::string cameraId, std::span<const DepthMapPackLevel> levels) {
  RASSERT(impl_ != nullptr && !impl_->begun, 0xceaba5dc08171836ULL);
  RASSERT(!cameraId.empty(), 0x1862422b41297b1dULL);
  RASSERT(!levels.empty(), 0xccf6574276643accULL);
  RASSERT(levels.size() <= std::numeric_limits<std::uint32_t>::max(), 0xa2c7953cc7252d76ULL, levels.size());
  RASSERT(cameraId.size() <= std::numeric_limits<std::uint32_t>::max(), 0x679e2d0f6ebe2981ULL, cameraId.size());

  std::uint64_t totalTiles = 0;
  std::vector<std::uint64_t> firstTile;
  firstTile.reserve(levels.size());
  for (std::size_t levelIndex = 0; levelIndex < levels.size(); ++levelIndex) {
    const DepthMapPackLevel& level = levels[levelIndex];
    RASSERT(level.level == levelIndex, 0x9314c4c401c52368ULL, level.level, level.width, level.height, levelIndex);
    const std::uint64_t pixelCount = checkedPixelCount(level.width, level.height);
    RASSERT(std::isfinite(level.fx) && level.fx > 0.0 && std::isfinite(level.fy) && level.fy > 0.0 &&
                std::isfinite(level.cx) && std::isfinite(level.cy) && level.validPixelCount <= pixelCount,
            0xe633dbdf67f97be2ULL, level.fx, level.fy, level.cx, level.cy, level.validPixelCount, pixelCount);
    const std::uint64_t count = depthMapTilesAlong(level.width) * depthMapTilesAlong(level.height);
    RASSERT(count <= std::numeric_limits<std::uint64_t>::max() - totalTiles, 0xc09431ee9e4be0f8ULL, count, totalTiles);
    firstTile.push_back(totalTiles);
    totalTiles += count;
    if (levelIndex > 0) {
      const DepthMapPackLevel& finer = levels[levelIndex - 1];
      const std::uint32_t expectedWidth = halvedLevelExtent(finer.width);
      const std::uint32_t expectedHeight = halvedLevelExtent(finer.height);
      RASSERT(level.width == expectedWidth && level.height == expectedHeight && nearlyEqual(level.fx, finer.fx * 0.5) &&
                  nearlyEqual(level.fy, finer.fy * 0.5) && nearlyEqual(level.cx, finer.cx * 0.5) &&
                  nearlyEqual(level.cy, finer.cy * 0.5),
              0x9e15ef7337505e84ULL, level.width, level.height, expectedWidth, expectedHeight, level.fx, level.fy, level.cx,
              level.cy);
    }
  }
  RASSERT(levels.back().width == 1U && levels.back().height == 1U, 0x6eb879eac1c3391fULL, levels.back().width,
          levels.back().height);

  impl_->cameraId = std::move(cameraId);
  impl_->levels.assign(levels.begin(), levels.end());
  impl_->firstTile = std::move(firstTile);
  impl_->index.assign(totalTiles, DepthMapPackIndexEntry{});
  impl_->nextTile = 0;

  impl_->stream.open();
  RASSERT(impl_->stream.good(), 0x29e67ed48007a31fULL, impl_->stream.path().string());

  const QuorvineHeaderBytes header = encodeQuorvineBinaryHeader(
      makeQuorvineBinaryHeader(kDepthMapPackMagic, kDepthMapPackVersion, kDepthMapPackValue, 0, {}, {}));
  impl_->stream.write(header);
  std::array<std::uint8_t, kDepthMapCameraRecordSize> camera{};
  PackRecordWriter(camera.data())
      .put(static_cast<std::uint32_t>(impl_->cameraId.size()))
      .put(static_cast<std::uint32_t>(impl_->levels.size()))
      .put(totalTiles);
  impl_->stream.write(camera);
  impl_->stream.write(std::span(reinterpret_cast<const std::uint8_t*>(impl_->cameraId.data()),
                                      impl_->cameraId.size()));
  for (const DepthMapPackLevel& level : impl_->levels) {
    impl_->stream.write(encodeDepthMapLevelRecord(level));
  }
  impl_->indexOffset =
      kDepthMapCameraRecordOffset + kDepthMapCameraRecordSize + impl_->cameraId.size() +
      kDepthMapLevelRecordSize * impl_->levels.size();
  impl_->stream.writeZeros(kDepthMapIndexEntrySize * totalTiles);
  impl_->payloadOffset = impl_->indexOffset + kDepthMapIndexEntrySize * totalTiles;
  impl_->endOffset = impl_->payloadOffset;
  RASSERT(impl_->stream.good(), 0x634bd8db4ae5a0f3ULL, impl_->stream.path().string());
  impl_->begun = true;
}

void DepthMapPackWriter::addTile(const DepthMapPackTileView& tile) {
  RASSERT(impl_ != nullptr && impl_->begun && !impl_->finished, 0x5aa7bc459f437301ULL);
  RASSERT(impl_->nextTile < impl_->index.size(), 0xb12c525d93fd0b2bULL, impl_->nextTile, impl_->index.size());
  RASSERT(tile.level < impl_->levels.size(), 0x412067eae43aa953ULL, tile.level, impl_->levels.size());
  const DepthMapPackLevel& level = impl_->levels[tile.level];
  const std::uint64_t tilesX = depthMapTilesAlong(level.width);
  const std::uint64_t tilesY = depthMapTilesAlong(level.height);
  RASSERT(tile.tileX < tilesX && tile.tileY < tilesY, 0x73ac82e465c601b4ULL, tile.level, tile.tileX, tile.tileY, tilesX, tilesY);
  const std::uint64_t expectedOrdinal = impl_->firstTile[tile.level] + tile.tileY * tilesX + tile.tileX;
  RASSERT(expectedOrdinal == impl_->nextTile, 0x1d4d537e8c6a2802ULL, expectedOrdinal, impl_->nextTile);
  const std::uint32_t expectedWidth = std::min(kDepthMapTileSize, level.width - kDepthMapTileSize * tile.tileX);
  const std::uint32_t expectedHeight = std::min(kDepthMapTileSize, level.height - kDepthMapTileSize * tile.tileY);
  RASSERT(tile.width == expectedWidth && tile.height == expectedHeight, 0x80edbe414bbf02c2ULL, tile.width, tile.height,
          expectedWidth, expectedHeight);
  const std::uint64_t pixels = checkedPixelCount(tile.width, tile.height);
  RASSERT(tile.depth.size() == pixels && tile.confidence.size() == pixels, 0xd49f482e6a5be686ULL, tile.depth.size(),
          tile.confidence.size(), pixels);
  for (std::size_t pixel = 0; pixel < pixels; ++pixel) {
    RASSERT(isCanonicalDepth(tile.depth[pixel]) && (isValidDepth(tile.depth[pixel]) || tile.confidence[pixel] == 0U),
            0xc0ddf721cba34908ULL, pixel, static_cast<unsigned>(tile.confidence[pixel]), tile.depth[pixel]);
  }

  const std::vector<std::uint8_t> raw = encodeDepthMapTilePayload(tile);
  std::vector<std::uint8_t> frame(ZSTD_compressBound(raw.size()));
  const std::size_t compressedSize =
      ZSTD_compress(frame.data(), frame.size(), raw.data(), raw.size(), kTileCompressionLevel);
  RASSERT(!ZSTD_isError(compressedSize), 0x0b8a2fe03766574bULL, impl_->stream.path().string(), impl_->nextTile,
          ZSTD_getErrorName(compressedSize));
  frame.resize(compressedSize);

  const std::uint64_t payloadOffset = impl_->endOffset;
  impl_->stream.write(frame);
  RASSERT(impl_->stream.good(), 0x237d68b8a8dbf3efULL, impl_->stream.path().string());
  impl_->endOffset += frame.size();
  impl_->index[impl_->nextTile] = {tile.level, tile.tileX,  tile.tileY, tile.width,    tile.height,
                                   payloadOffset, frame.size(), raw.size(), checksum(raw)};
  ++impl_->nextTile;
}

void DepthMapPackWriter::finish() {
  RASSERT(impl_ != nullptr && impl_->begun && !impl_->finished, 0x19ea4373f7de80fdULL);
  RASSERT(impl_->nextTile == impl_->index.size(), 0x1dca5f97555dd7c7ULL, impl_->nextTile, impl_->index.size());
  const std::uint64_t fileSize = impl_->endOffset;
  impl_->stream.seekp(impl_->indexOffset);
  for (const DepthMapPackIndexEntry& entry : impl_->index) {
    impl_->stream.write(encodeDepthMapIndexEntry(entry));
  }
  const std::uint64_t indexSize = kDepthMapIndexEntrySize * impl_->index.size();
  const QuorvineHeaderBytes header = encodeQuorvineBinaryHeader(makeQuorvineBinaryHeader(
      kDepthMapPackMagic, kDepthMapPackVersion, kDepthMapPackValue, fileSize, {impl_->indexOffset, indexSize},
      {impl_->payloadOffset, fileSize - impl_->payloadOffset}));
  impl_->stream.seekp(0);
  impl_->stream.write(header);
  impl_->stream.flush();
  RASSERT(impl_->stream.good(), 0xc51900e85df6771aULL, impl_->stream.path().string());

  // A failed close can mean the last bytes never reached the file: the pack counts as not written, and
  // the destructor removes it.
  impl_->stream.closeAndKeep();
  RASSERT(!impl_->stream.fail(), 0xef43967c95153e72ULL, "closing the depth map pack failed:", impl_->stream.path().string());
  impl_->finished = true;
}

}  // namespace halvestra::format
