// Writes small valid inputs of one fuzz target (a pack, an archive, XML text, the manifests of the
// tests, a mask PNG) into a directory, as the starting corpus of the target:
//   halvestra_pack_fuzz_seeds <target> <directory>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "project/project_format/compact_coordinate_pack_format.h"
#include "project/project_format/deleted_mask_pack_format.h"
#include "project/project_format/dense_cloud_pack_format.h"
#include "project/project_format/depth_map_pack_format.h"
#include "project/project_format/depth_map_pack_test_builder.h"
#include "project/project_format/descriptor_block_format.h"
#include "project/project_format/gaussian_pack_format.h"
#include "project/project_format/keypoint_pack_format.h"
#include "project/project_format/match_pack_format.h"
#include "project/project_format/pack_fuzz_input.h"
#include "project/project_format/points3d_format.h"
#include "project/project_format/stored_zip_archive.h"
#include "project/project_format/track_pack_format.h"

namespace {

using namespace halvestra;
using namespace halvestra::format;

std::vector<domain::KeypointRecord> keypoints(std::uint32_t count, std::uint32_t flags) {
  std::vector<domain::KeypointRecord> result(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    result[i].x = static_cast<float>(i);
    result[i].robustG = 0.5F;
    result[i].semanticFlags = i == 0 ? flags : 0;
  }
  return result;
}

std::vector<std::uint8_t> bytesOf(const std::ostringstream& out) {
  const std::string text = out.str();
  return {text.begin(), text.end()};
}

std::vector<std::uint8_t> fileBytes(const std::filesystem::path& path) {
  std::vector<std::uint8_t> bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove(path);
  return bytes;
}

std::vector<DenseCloudPackPoint> densePoints(std::size_t count) {
  std::vector<DenseCloudPackPoint> points(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto v = static_cast<std::int64_t>(i);
    points[i] = {{v * 3, 40 - v, 7 + v * v}, {static_cast<std::uint8_t>(i), 80, 200}, {0.5F, -1.0F, 0.25F},
                 static_cast<std::uint8_t>(i * 9), 0.5F + static_cast<float>(i), 2.0F};
  }
  return points;
}

std::vector<std::uint8_t> densePack(const std::filesystem::path& directory,
                                    const std::vector<DenseCloudNodePlan>& plans) {
  DenseCloudPackMetadata metadata;
  metadata.nodeCount = plans.size();
  for (const DenseCloudNodePlan& plan : plans) {
    metadata.pointCount += plan.pointCount;
    metadata.populatedNodeCount += plan.pointCount > 0 ? 1U : 0U;
    metadata.maximumLevel = std::max(metadata.maximumLevel, plan.key.level);
  }
  metadata.finestPointCount = 1;
  metadata.coordinateScale = {0.5, 0.5, 0.25};
  metadata.quantizedMinimum = {-5, -5, -5};
  metadata.quantizedMaximum = {300, 300, 300};
  const auto path = directory / "seed.vazoder.tmp";
  {
    DenseCloudPackWriter writer(path);
    writer.begin(metadata, plans);
    for (const DenseCloudNodePlan& plan : plans) {
      if (plan.pointCount > 0) {
        writer.addNode(plan.key, densePoints(plan.pointCount));
      }
    }
    writer.finish();
  }
  return fileBytes(path);
}

std::vector<std::vector<std::uint8_t>> depthPacks(const std::filesystem::path& directory) {
  const std::vector<DepthMapPackLevel> levels = test::depthPyramid(258, 3);
  std::vector<test::BuiltDepthTile> v1 = test::depthTileGrid(levels);
  std::vector<test::BuiltDepthTile> v2 = v1;
  const auto path = directory / "seed.qvdepth.tmp";
  {
    DepthMapPackWriter writer(path);
    writer.beginCamera("seed", levels);
    for (std::size_t t = 0; t < v1.size(); ++t) {
      test::BuiltDepthTile& tile = v1[t];
      const std::size_t n = static_cast<std::size_t>(tile.width) * tile.height;
      std::vector<float> depth(n);
      std::vector<std::uint8_t> confidence(n);
      std::vector<std::uint8_t> validity(n);
      for (std::size_t j = 0; j < n; ++j) {
        depth[j] = j % 3 == 0 ? 0.0F : 1.0F + static_cast<float>(j) / 64.0F;
        confidence[j] = j % 3 == 0 ? 0 : static_cast<std::uint8_t>(j);
        validity[j] = j % 3 == 0 ? 0 : 1;
      }
      writer.addTile({tile.level, tile.tileX, tile.tileY, tile.width, tile.height, depth, confidence});
      tile.raw = test::depthTilePayloadV1(tile, depth, validity, validity);
      v2[t].raw = test::depthTilePayloadV2(v2[t], depth, confidence, std::vector<bool>(validity.begin(), validity.end()));
    }
    writer.finish();
  }
  // The level records keep validPixelCount 0; the readers then fail the level checks, not the open.
  return {fileBytes(path), test::assembleDepthMapPack(2, 2, "seed", levels, v2, true),
          test::assembleDepthMapPack(1, 1, "seed", levels, v1, false)};
}

// A PNG chunk: length, type, data and the CRC of type and data.
void appendPngChunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data) {
  const auto putBigEndian = [&png](std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      png.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  };
  putBigEndian(static_cast<std::uint32_t>(data.size()));
  const std::size_t typeAt = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  putBigEndian(static_cast<std::uint32_t>(crc32(0, png.data() + typeAt, static_cast<uInt>(png.size() - typeAt))));
}

// An 8-bit greyscale PNG of the given size with a ramp of values (interlace method as given).
std::vector<std::uint8_t> grayPng(std::uint32_t width, std::uint32_t height, std::uint8_t interlace) {
  std::vector<std::uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint8_t> header;
  for (const std::uint32_t value : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      header.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  }
  header.insert(header.end(), {8, 0, 0, 0, interlace});
  appendPngChunk(png, "IHDR", header);
  std::vector<std::uint8_t> raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    for (std::uint32_t x = 0; x < width; ++x) {
      raw.push_back(static_cast<std::uint8_t>((x + y) * 16U));
    }
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packedSize);
  compress(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()));
  packed.resize(packedSize);
  appendPngChunk(png, "IDAT", packed);
  appendPngChunk(png, "IEND", {});
  return png;
}

std::vector<std::vector<std::uint8_t>> seedsFor(const std::string& target, const std::filesystem::path& directory) {
  if (target == "gray_mask_png") {
    return {grayPng(4, 3, 0), grayPng(1, 1, 0), grayPng(5, 2, 1)};
  }
  if (target == "keypoint_pack") {
    KeypointPackWriter plain;
    plain.addImage(1, keypoints(3, 0));
    plain.addImage(4, {});
    KeypointPackWriter semantic;
    semantic.addImage(2, keypoints(5, 1));
    return {plain.finish(), semantic.finish()};
  }
  if (target == "match_pack") {
    MatchPackWriter writer;
    const std::vector<std::uint32_t> a = {1, 2, 3};
    const std::vector<std::uint32_t> b = {4, 5, 6};
    writer.addPair(3, 1, a, b, 0);
    writer.addPair(0, 2, {}, {}, 0);
    return {writer.finish()};
  }
  if (target == "points3d_pack") {
    Points3DPackBuilder builder;
    for (int i = 0; i < 5; ++i) {
      builder.addPoint(static_cast<float>(i), 1.0F, 2.0F, 3, 4, 5, i % 2 == 0);
    }
    return {builder.finish(), Points3DPackBuilder().finish()};
  }
  if (target == "track_pack") {
    std::ostringstream out;
    const std::vector<TrackImageSpan> images = {{7, 3}, {2, 0}, {9, 1}};
    writeTrackPackFromChunks(out, images,
                             [](std::uint64_t, std::uint64_t first, std::span<domain::TrackObservation> rows) {
                               for (std::size_t i = 0; i < rows.size(); ++i) {
                                 rows[i] = {static_cast<std::uint32_t>(first + i), 1};
                               }
                             });
    return {bytesOf(out)};
  }
  if (target == "gaussian_pack") {
    const auto ply = directory / "seed.ply.tmp";
    std::ofstream(ply, std::ios::binary) << "ply\nformat binary_little_endian 1.0\nend_header\n";
    const auto pack = directory / "seed.qvgauss.tmp";
    writeGaussianPack(ply, pack, 1, 0);
    std::ifstream in(pack, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(ply);
    std::filesystem::remove(pack);
    return {bytes};
  }
  if (target == "deleted_mask_pack") {
    return {makeDeletedMaskPack(std::vector<std::uint8_t>{0, 1, 1, 0})};
  }
  if (target == "compact_coordinate_pack") {
    std::ostringstream out;
    CompactCoordinatePackWriter writer(out, 3, 2);
    std::vector<SelectedKeypointRow> rows(2);
    rows[0].keypointIndex = 1;
    rows[1].keypointIndex = 5;
    rows[1].keypoint.semanticFlags = 1;
    writer.addImage(0, 8, rows);
    writer.addImage(6, 0, {});
    writer.finish();
    return {bytesOf(out)};
  }
  if (target == "stored_zip") {
    StoredZipWriter writer;
    writer.addEntry("img_0.qvdesc", std::vector<std::uint8_t>{1, 2, 3});
    writer.addEntry("empty", {});
    return {writer.finish(), StoredZipWriter().finish()};
  }
  if (target == "xml_text") {
    const std::string text =
        R"(<Root version="3"><Cameras><Camera id="1" v="0.5" A="true">x &amp; y</Camera><Camera id="2"/></Cameras>)"
        R"(<Uuid>01234567-89ab-cdef-fedc-ba9876543210</Uuid></Root>)";
    return {std::vector<std::uint8_t>(text.begin(), text.end())};
  }
  if (target == "project_manifests" || target == "product_manifests" || target == "alignment_manifest") {
    // The hand-written manifests of the tests (for the alignment reader only its own), and for the
    // product manifests a few descriptor blocks.
    std::vector<std::vector<std::uint8_t>> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(HALVESTRA_MANIFEST_FIXTURE_DIR)) {
      if (target == "alignment_manifest" && !entry.path().filename().string().starts_with("alignment_")) {
        continue;
      }
      std::ifstream in(entry.path(), std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (target == "product_manifests") {
      const std::vector<std::uint16_t> values = {0x3C00, 0, 0xFFFF, 0x8001, 7, 9};
      seeds.push_back(encodeDescriptorBlob(4, values, 2, 3));
      seeds.push_back(encodeDescriptorBlob(0, {}, 0, 128));
    }
    return seeds;
  }
  if (target == "dense_cloud_pack") {
    return {densePack(directory, {{{}, 4, 0}}),
            densePack(directory, {{{0, 0, 0, 0}, 0, 0b10000001}, {{1, 0, 0, 0}, 3, 0}, {{1, 1, 1, 1}, 2, 0}})};
  }
  if (target == "depth_map_pack") {
    return depthPacks(directory);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) { return halvestra::format::fuzz::writeSeedCorpus(argc, argv, seedsFor); }
