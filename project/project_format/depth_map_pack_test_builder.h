#pragma once

// Test-only assembly of depth map packs byte by byte, in any of the three versions, so that the reader
// can be tried on versions 1 and 2 (which nothing writes any more) and on layouts the writer refuses.
// Used by the pack tests and by the fuzz corpus tool; links zstd.

#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "project/project_format/depth_map_pack_format.h"
#include "project/project_format/pack_bytes.h"
#include "project/project_format/pack_checksum.h"
#include "project/project_format/pack_record_cursor.h"

namespace halvestra::format::test {

// One tile as it goes into a built pack: its index fields and its raw payload.
struct BuiltDepthTile {
  std::uint32_t level = 0;          // pyramid level
  std::uint32_t tileX = 0;          // tile column
  std::uint32_t tileY = 0;          // tile row
  std::uint32_t width = 0;          // tile width
  std::uint32_t height = 0;         // tile height
  std::vector<std::uint8_t> raw;    // the decoded payload
};

// The 16-byte tile header: level, tileX, tileY, pixel count.
inline std::vector<std::uint8_t> depthTileHeader(const BuiltDepthTile& tile) {
  std::vector<std::uint8_t> bytes(kDepthMapTileHeaderSize);
  PackRecordWriter(bytes.data()).put(tile.level).put(tile.tileX).put(tile.tileY).put(tile.width * tile.height);
  return bytes;
}

// Version 1 payload: header, depths (f32), validity bytes, 3-byte and 4-byte entries (filled with
// 0xAB, which the reader steps over), flag bytes.
inline std::vector<std::uint8_t> depthTilePayloadV1(const BuiltDepthTile& tile, std::span<const float> depth,
                                                    std::span<const std::uint8_t> validity,
                                                    std::span<const std::uint8_t> flags) {
  std::vector<std::uint8_t> bytes = depthTileHeader(tile);
  const std::size_t n = depth.size();
  bytes.resize(kDepthMapTileHeaderSize + 13 * n, 0xAB);
  std::memcpy(bytes.data() + kDepthMapTileHeaderSize, depth.data(), 4 * n);
  std::memcpy(bytes.data() + kDepthMapTileHeaderSize + 4 * n, validity.data(), n);
  std::memcpy(bytes.data() + kDepthMapTileHeaderSize + 12 * n, flags.data(), n);
  return bytes;
}

// Version 2 payload: the version 3 payload of the same depths and confidences with the validity mask
// (pixel j in bit j % 8 of byte j / 8) between the header and the planes.
inline std::vector<std::uint8_t> depthTilePayloadV2(const BuiltDepthTile& tile, std::span<const float> depth,
                                                    std::span<const std::uint8_t> confidence,
                                                    const std::vector<bool>& mask) {
  const std::vector<std::uint8_t> v3 = encodeDepthMapTilePayload(
      {tile.level, tile.tileX, tile.tileY, tile.width, tile.height, depth, confidence});
  std::vector<std::uint8_t> maskBytes((mask.size() + 7) / 8, 0);
  for (std::size_t j = 0; j < mask.size(); ++j) {
    if (mask[j]) {
      maskBytes[j / 8] = static_cast<std::uint8_t>(maskBytes[j / 8] | (1U << (j % 8)));
    }
  }
  std::vector<std::uint8_t> bytes(v3.size() + maskBytes.size());
  const auto body = v3.begin() + kDepthMapTileHeaderSize;
  std::copy(v3.begin(), body, bytes.begin());
  std::copy(maskBytes.begin(), maskBytes.end(), bytes.begin() + kDepthMapTileHeaderSize);
  std::copy(body, v3.end(), bytes.begin() + static_cast<std::ptrdiff_t>(kDepthMapTileHeaderSize + maskBytes.size()));
  return bytes;
}

// A whole pack: header (`version`, `packValue`), camera record, id, level records, an index of the
// tiles in the order given, and their payloads back to back, zstd-compressed unless `compress` is off.
inline std::vector<std::uint8_t> assembleDepthMapPack(std::uint16_t version, std::uint32_t packValue,
                                                      const std::string& cameraId,
                                                      std::span<const DepthMapPackLevel> levels,
                                                      std::span<const BuiltDepthTile> tiles, bool compress) {
  std::vector<std::vector<std::uint8_t>> stored;
  for (const BuiltDepthTile& tile : tiles) {
    if (!compress) {
      stored.push_back(tile.raw);
      continue;
    }
    std::vector<std::uint8_t> frame(ZSTD_compressBound(tile.raw.size()));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), tile.raw.data(), tile.raw.size(), 6));
    stored.push_back(std::move(frame));
  }
  const std::uint64_t indexOffset = 144 + cameraId.size() + kDepthMapLevelRecordSize * levels.size();
  const std::uint64_t indexSize = kDepthMapIndexEntrySize * tiles.size();
  const std::uint64_t payloadOffset = indexOffset + indexSize;
  std::uint64_t fileSize = payloadOffset;
  for (const auto& bytes : stored) {
    fileSize += bytes.size();
  }

  std::vector<std::uint8_t> file(payloadOffset);
  const QuorvineBinaryHeader header = makeQuorvineBinaryHeader(
      kDepthMapPackMagic, version, packValue, fileSize, {indexOffset, indexSize}, {payloadOffset, fileSize - payloadOffset});
  const QuorvineHeaderBytes headerBytes = encodeQuorvineBinaryHeader(header);
  std::memcpy(file.data(), headerBytes.data(), headerBytes.size());
  PackRecordWriter(file.data() + 128)
      .put(static_cast<std::uint32_t>(cameraId.size()))
      .put(static_cast<std::uint32_t>(levels.size()))
      .put(static_cast<std::uint64_t>(tiles.size()));
  std::memcpy(file.data() + 144, cameraId.data(), cameraId.size());
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const auto record = encodeDepthMapLevelRecord(levels[i]);
    std::memcpy(file.data() + 144 + cameraId.size() + i * kDepthMapLevelRecordSize, record.data(), record.size());
  }
  std::uint64_t offset = payloadOffset;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const BuiltDepthTile& tile = tiles[i];
    const auto entry = encodeDepthMapIndexEntry({tile.level, tile.tileX, tile.tileY, tile.width, tile.height, offset,
                                                 stored[i].size(), tile.raw.size(), checksum(tile.raw)});
    std::memcpy(file.data() + indexOffset + i * kDepthMapIndexEntrySize, entry.data(), entry.size());
    offset += stored[i].size();
  }
  for (const auto& bytes : stored) {
    file.insert(file.end(), bytes.begin(), bytes.end());
  }
  return file;
}

// The pyramid of a width × height camera with intrinsics halved level by level, down to 1 × 1.
inline std::vector<DepthMapPackLevel> depthPyramid(std::uint32_t width, std::uint32_t height, double fx = 800.0,
                                                   double fy = 810.0, double cx = 12.5, double cy = -3.25) {
  std::vector<DepthMapPackLevel> levels;
  for (std::uint32_t level = 0;; ++level) {
    levels.push_back({level, width, height, fx, fy, cx, cy, 0});
    if (width == 1 && height == 1) {
      return levels;
    }
    width = halvedLevelExtent(width);
    height = halvedLevelExtent(height);
    fx *= 0.5;
    fy *= 0.5;
    cx *= 0.5;
    cy *= 0.5;
  }
}

// The tiles of a pyramid in tile order, with positions and sizes filled in and no payload.
inline std::vector<BuiltDepthTile> depthTileGrid(std::span<const DepthMapPackLevel> levels) {
  std::vector<BuiltDepthTile> tiles;
  for (const DepthMapPackLevel& level : levels) {
    for (std::uint32_t y = 0; y < depthMapTilesAlong(level.height); ++y) {
      for (std::uint32_t x = 0; x < depthMapTilesAlong(level.width); ++x) {
        tiles.push_back({level.level, x, y, std::min(kDepthMapTileSize, level.width - kDepthMapTileSize * x),
                         std::min(kDepthMapTileSize, level.height - kDepthMapTileSize * y), {}});
      }
    }
  }
  return tiles;
}

}  // namespace halvestra::format::test
