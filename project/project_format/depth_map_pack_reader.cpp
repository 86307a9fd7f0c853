// The depth map pack reader: versions 1 to 3, structure checked at construction, tiles on demand.
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>

#include "project/project_format/depth_map_pack_format.h"
#include "project/project_format/pack_checksum.h"
#include "project/project_format/pack_input_file.h"
#include "project/project_format/pack_record_cursor.h"

namespace halvestra::format {

namespace {

// Tile payload size of each version for a tile of `pixels` pixels.
std::uint64_t rawTileSize(std::uint32_t version, std::uint64_t pixels) {
  switch (version) {
    case 1:
      return kDepthMapTileHeaderSize + 13 * pixels;
    case 2:
      return kDepthMapTileHeaderSize + 4 * pixels + (pixels + 7) / 8;
    default:
      return kDepthMapTileHeaderSize + 4 * pixels;
  }
}

bool acceptableVersion(std::uint32_t version, std::uint32_t packValue) {
  return (version == 1U && packValue == 1U) || ((version == 2U || version == 3U) && packValue == 2U);
}

std::uint32_t tileExtent(std::uint32_t levelExtent, std::uint32_t tile) {
  return std::min(kDepthMapTileSize, levelExtent - kDepthMapTileSize * tile);
}

bool satisfiesDepthRule(float depth, std::uint8_t confidence) {
  return isCanonicalDepth(depth) && (isValidDepth(depth) || confidence == 0U);
}

// Decodes a raw tile payload into `tile`, whose position and size are set; false for any fault.
bool decodeTilePayload(std::span<const std::uint8_t> raw, std::uint32_t version, DepthMapPackTile& tile) {
  const std::size_t width = tile.width;
  const std::size_t pixels = width * tile.height;
  if (raw.size() < kDepthMapTileHeaderSize) {
    return false;
  }
  std::array<std::uint32_t, 4> header{};
  PackRecordReader(raw.data()).get(header[0]).get(header[1]).get(header[2]).get(header[3]);
  if (header != std::array<std::uint32_t, 4>{tile.level, tile.tileX, tile.tileY, static_cast<std::uint32_t>(pixels)}) {
    return false;
  }
  if (raw.size() != rawTileSize(version, pixels)) {
    return false;
  }
  tile.depth.assign(pixels, 0.0F);
  tile.confidence.assign(pixels, 0);
  const std::uint8_t* body = raw.data() + kDepthMapTileHeaderSize;

  if (version == 1) {
    // n depths, n validity bytes, n 3-byte and n 4-byte entries that carry nothing read, n flag bytes.
    const std::uint8_t* validity = body + 4 * pixels;
    const std::uint8_t* flags = validity + pixels + 7 * pixels;
    for (std::size_t j = 0; j < pixels; ++j) {
      if (validity[j] > 1U || flags[j] > 1U || validity[j] != flags[j]) {
        return false;
      }
      if (validity[j] == 1U) {
        std::memcpy(&tile.depth[j], body + 4 * j, sizeof(float));
        tile.confidence[j] = 255;
      }
    }
  } else {
    const std::uint8_t* mask = version == 2 ? body : nullptr;
    const std::uint8_t* depthPlanes = body + (version == 2 ? (pixels + 7) / 8 : 0);
    const std::uint8_t* confidencePlane = depthPlanes + 3 * pixels;
    const auto kept = [mask](std::size_t pixel) { return mask == nullptr || ((mask[pixel / 8] >> (pixel % 8)) & 1U) != 0U; };
    for (std::size_t y = 0; y < tile.height; ++y) {
      const std::uint8_t* high = depthPlanes + 3 * width * y;
      const std::uint8_t* middle = high + width;
      const std::uint8_t* low = middle + width;
      std::uint32_t code = 0;
      std::uint8_t confidence = 0;
      for (std::size_t x = 0; x < width; ++x) {
        const std::size_t pixel = y * width + x;
        const std::uint32_t diff = (std::uint32_t{high[x]} << 16U) | (std::uint32_t{middle[x]} << 8U) | low[x];
        code = (code + diff) & 0xFFFFFFU;
        confidence = static_cast<std::uint8_t>(confidence + confidencePlane[pixel]);
        if (kept(pixel)) {
          tile.depth[pixel] = decodeDepthCode24(code);
          tile.confidence[pixel] = confidence;
        }
      }
    }
  }
  for (std::size_t pixel = 0; pixel < pixels; ++pixel) {
    if (!satisfiesDepthRule(tile.depth[pixel], tile.confidence[pixel])) {
      return false;
    }
  }
  return true;
}

}  // namespace

struct DepthMapPackReader::Impl {
  std::filesystem::path path;                 // the pack file
  std::string cameraId;                       // as read
  std::vector<DepthMapPackLevel> levels;      // as read
  std::vector<DepthMapPackIndexEntry> index;  // as read, in tile order
  std::uint64_t fileSize = 0;                 // measured size of the file
  std::uint32_t version = 0;                  // the header's version once accepted
  std::uint32_t packValue = 0;                // the header's packValue once accepted
  bool valid = false;                         // the constructor accepted the pack

  bool open();
  const DepthMapPackIndexEntry* find(std::uint32_t level, std::uint32_t tileX, std::uint32_t tileY) const;
  std::optional<DepthMapPackTile> readTile(const DepthMapPackIndexEntry& entry) const;
  // The index entries of one level, or an empty range.
  std::span<const DepthMapPackIndexEntry> levelEntries(std::uint32_t level) const;
};

DepthMapPackReader::DepthMapPackReader(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  impl_->valid = impl_->open();
}

DepthMapPackReader::~DepthMapPackReader() = default;
DepthMapPackReader::DepthMapPackReader(DepthMapPackReader&& other) noexcept = default;
DepthMapPackReader& DepthMapPackReader::operator=(DepthMapPackReader&& other) noexcept = default;

bool DepthMapPackReader::Impl::open() {
  std::optional<PackInputFile> file = PackInputFile::open(path);
  if (!file) {
    return false;
  }
  fileSize = file->length();
  const std::optional<QuorvineBinaryHeader> header = file->readHeader({kDepthMapPackMagic, 1, 3, true});
  if (!header || !acceptableVersion(header->version, header->packValue)) {
    return false;
  }
  version = header->version;
  packValue = header->packValue;

  std::array<std::uint8_t, kDepthMapCameraRecordSize> cameraRecord{};
  if (!file->readAt(kDepthMapCameraRecordOffset, cameraRecord.data(), cameraRecord.size())) {
    return false;
  }
  PackRecordReader camera(cameraRecord.data());
  const auto cameraIdLength = camera.get<std::uint32_t>();
  const auto levelCount = camera.get<std::uint32_t>();
  const auto tileCount = camera.get<std::uint64_t>();
  if (cameraIdLength == 0U || levelCount == 0U || tileCount == 0U || cameraIdLength > fileSize ||
      levelCount > fileSize / kDepthMapLevelRecordSize || tileCount > fileSize / kDepthMapIndexEntrySize) {
    return false;
  }
  std::uint64_t position = kDepthMapCameraRecordOffset + kDepthMapCameraRecordSize;
  std::string id(cameraIdLength, '\0');
  if (!file->readAt(position, id.data(), id.size())) {
    return false;
  }
  cameraId = std::move(id);
  position += cameraIdLength;

  std::vector<std::uint8_t> levelBytes(levelCount * kDepthMapLevelRecordSize);
  if (!file->readAt(position, levelBytes.data(), levelBytes.size())) {
    return false;
  }
  position += levelBytes.size();
  levels.resize(levelCount);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    levels[i] = decodeDepthMapLevelRecord(std::span<const std::uint8_t, kDepthMapLevelRecordSize>(
        levelBytes.data() + i * kDepthMapLevelRecordSize, kDepthMapLevelRecordSize));
  }
  if (!isValidDepthMapPyramid(levels)) {
    return false;
  }

  if (position != header->indexOffset || header->indexOffset > fileSize ||
      header->indexSize > fileSize - header->indexOffset || header->indexSize != kDepthMapIndexEntrySize * tileCount ||
      header->payloadOffset != header->indexOffset + header->indexSize || header->payloadOffset > fileSize ||
      header->payloadSize != fileSize - header->payloadOffset) {
    return false;
  }
  std::vector<std::uint8_t> indexBytes(header->indexSize);
  if (!file->readAt(header->indexOffset, indexBytes.data(), indexBytes.size())) {
    return false;
  }
  index.resize(tileCount);
  std::uint32_t k = 0;
  std::uint32_t i = 0;
  std::uint32_t j = 0;
  std::uint64_t expectedOffset = header->payloadOffset;
  for (std::size_t t = 0; t < index.size(); ++t) {
    const DepthMapPackIndexEntry entry = decodeDepthMapIndexEntry(std::span<const std::uint8_t, kDepthMapIndexEntrySize>(
        indexBytes.data() + t * kDepthMapIndexEntrySize, kDepthMapIndexEntrySize));
    if (k >= levels.size()) {
      return false;
    }
    const DepthMapPackLevel& level = levels[k];
    const std::uint32_t width = tileExtent(level.width, i);
    const std::uint32_t height = tileExtent(level.height, j);
    const std::uint64_t expectedRawSize = rawTileSize(version, static_cast<std::uint64_t>(width) * height);
    if (entry.level != k || entry.tileX != i || entry.tileY != j || entry.width != width || entry.height != height ||
        entry.payloadOffset != expectedOffset || entry.payloadOffset > fileSize || entry.rawSize != expectedRawSize ||
        (version == 1U && entry.storedSize != entry.rawSize) || entry.storedSize == 0U || entry.rawSize == 0U ||
        entry.storedSize > fileSize - entry.payloadOffset) {
      return false;
    }
    index[t] = entry;
    expectedOffset += entry.storedSize;
    if (++i == depthMapTilesAlong(level.width)) {
      i = 0;
      if (++j == depthMapTilesAlong(level.height)) {
        j = 0;
        ++k;
      }
    }
  }
  return k == levels.size() && i == 0U && j == 0U && expectedOffset == fileSize;
}

const DepthMapPackIndexEntry* DepthMapPackReader::Impl::find(std::uint32_t level, std::uint32_t tileX,
                                                             std::uint32_t tileY) const {
  const auto key = std::make_tuple(level, tileY, tileX);
  const auto found = std::lower_bound(index.begin(), index.end(), key, [](const DepthMapPackIndexEntry& entry, const auto& wanted) {
    return std::make_tuple(entry.level, entry.tileY, entry.tileX) < wanted;
  });
  if (found == index.end() || std::make_tuple(found->level, found->tileY, found->tileX) != key) {
    return nullptr;
  }
  return &*found;
}

std::optional<DepthMapPackTile> DepthMapPackReader::Impl::readTile(const DepthMapPackIndexEntry& entry) const {
  std::optional<PackInputFile> file = PackInputFile::open(path);
  if (!file) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> stored(entry.storedSize);
  if (!file->readAt(entry.payloadOffset, stored.data(), stored.size())) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> raw;
  if (version == 1U) {
    raw = std::move(stored);
  } else {
    raw.resize(entry.rawSize);
    const std::size_t decoded = ZSTD_decompress(raw.data(), raw.size(), stored.data(), stored.size());
    if (ZSTD_isError(decoded) || decoded != raw.size()) {
      return std::nullopt;
    }
  }
  if (checksum(raw) != entry.rawHash) {
    return std::nullopt;
  }
  DepthMapPackTile tile;
  tile.level = entry.level;
  tile.tileX = entry.tileX;
  tile.tileY = entry.tileY;
  tile.width = entry.width;
  tile.height = entry.height;
  if (!decodeTilePayload(raw, version, tile)) {
    return std::nullopt;
  }
  return tile;
}

std::span<const DepthMapPackIndexEntry> DepthMapPackReader::Impl::levelEntries(std::uint32_t level) const {
  const auto first = std::lower_bound(index.begin(), index.end(), level,
                                      [](const DepthMapPackIndexEntry& entry, std::uint32_t wanted) { return entry.level < wanted; });
  const auto last = std::upper_bound(first, index.end(), level,
                                     [](std::uint32_t wanted, const DepthMapPackIndexEntry& entry) { return wanted < entry.level; });
  return {first, last};
}

bool DepthMapPackReader::valid() const noexcept { return impl_ != nullptr && impl_->valid; }

std::uint32_t DepthMapPackReader::formatVersion() const noexcept { return impl_ != nullptr ? impl_->version : 0U; }

std::string_view DepthMapPackReader::cameraId() const noexcept {
  return impl_ != nullptr ? std::string_view(impl_->cameraId) : std::string_view();
}

std::span<const DepthMapPackLevel> DepthMapPackReader::levels() const noexcept {
  return impl_ != nullptr ? std::span<const DepthMapPackLevel>(impl_->levels) : std::span<const DepthMapPackLevel>();
}

bool DepthMapPackReader::matchesDescriptor(const domain::DepthMapCamera& camera) const {
  if (!valid() || camera.id != impl_->cameraId || camera.packFormatVersion != impl_->version ||
      camera.lods.size() != impl_->levels.size()) {
    return false;
  }
  for (std::size_t i = 0; i < camera.lods.size(); ++i) {
    const DepthMapPackLevel& expected = camera.lods[i];
    const DepthMapPackLevel& stored = impl_->levels[i];
    if (expected.level != stored.level || expected.width != stored.width || expected.height != stored.height ||
        expected.validPixelCount != stored.validPixelCount || !nearlyEqual(expected.fx, stored.fx) ||
        !nearlyEqual(expected.fy, stored.fy) || !nearlyEqual(expected.cx, stored.cx) ||
        !nearlyEqual(expected.cy, stored.cy)) {
      return false;
    }
  }
  return true;
}

std::optional<DepthMapPackTile> DepthMapPackReader::readTile(std::uint32_t level, std::uint32_t tileX,
                                                             std::uint32_t tileY) const {
  if (!valid()) {
    return std::nullopt;
  }
  const DepthMapPackIndexEntry* entry = impl_->find(level, tileX, tileY);
  return entry != nullptr ? impl_->readTile(*entry) : std::nullopt;
}

std::optional<DepthMapPackLevelRaster> DepthMapPackReader::readLevel(std::uint32_t level,
                                                                     const Progress& progress) const {
  if (!valid() || level >= impl_->levels.size()) {
    return std::nullopt;
  }
  const DepthMapPackLevel& info = impl_->levels[level];
  const std::uint64_t levelTiles = depthMapTilesAlong(info.width) * depthMapTilesAlong(info.height);
  DepthMapPackLevelRaster raster;
  raster.level = level;
  raster.width = info.width;
  raster.height = info.height;
  raster.depth.assign(static_cast<std::size_t>(info.width) * info.height, 0.0F);
  raster.confidence.assign(raster.depth.size(), 0);

  std::uint64_t tilesRead = 0;
  for (const DepthMapPackIndexEntry& entry : impl_->levelEntries(level)) {
    const std::optional<DepthMapPackTile> tile = impl_->readTile(entry);
    if (!tile) {
      return std::nullopt;
    }
    const std::size_t tilePixels = static_cast<std::size_t>(tile->width) * tile->height;
    const std::uint64_t x0 = std::uint64_t{kDepthMapTileSize} * tile->tileX;
    const std::uint64_t y0 = std::uint64_t{kDepthMapTileSize} * tile->tileY;
    if (tile->depth.size() != tilePixels || tile->confidence.size() != tilePixels || x0 + tile->width > info.width ||
        y0 + tile->height > info.height) {
      return std::nullopt;
    }
    for (std::size_t row = 0; row < tile->height; ++row) {
      const std::size_t from = row * tile->width;
      const std::size_t to = (y0 + row) * info.width + x0;
      std::copy_n(tile->depth.begin() + static_cast<std::ptrdiff_t>(from), tile->width,
                  raster.depth.begin() + static_cast<std::ptrdiff_t>(to));
      std::copy_n(tile->confidence.begin() + static_cast<std::ptrdiff_t>(from), tile->width,
                  raster.confidence.begin() + static_cast<std::ptrdiff_t>(to));
    }
    ++tilesRead;
    if (progress) {
      progress(tilesRead, levelTiles);
    }
  }
  const auto validPixels = static_cast<std::uint64_t>(std::count_if(raster.depth.begin(), raster.depth.end(), isValidDepth));
  if (tilesRead != levelTiles || validPixels != info.validPixelCount) {
    return std::nullopt;
  }
  return raster;
}

bool DepthMapPackReader::verifyLevel(std::uint32_t level) const {
  if (!valid() || level >= impl_->levels.size()) {
    return false;
  }
  const DepthMapPackLevel& info = impl_->levels[level];
  std::uint64_t tilesRead = 0;
  std::uint64_t validPixels = 0;
  for (const DepthMapPackIndexEntry& entry : impl_->levelEntries(level)) {
    const std::optional<DepthMapPackTile> tile = impl_->readTile(entry);
    if (!tile) {
      return false;
    }
    ++tilesRead;
    validPixels += static_cast<std::uint64_t>(std::count_if(tile->depth.begin(), tile->depth.end(), isValidDepth));
  }
  return tilesRead == depthMapTilesAlong(info.width) * depthMapTilesAlong(info.height) &&
         validPixels == info.validPixelCount;
}

}  // namespace halvestra::format
