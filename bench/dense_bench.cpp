// Dense cloud node and depth map tile coding rates, and the depth-state EXR codec:
//   - a full 65,536-point node: the six block encodings with their compression, and back; the same
//     node written to and read from a pack file;
//   - a 256 × 256 depth tile: payload encoding with zstd level 6, and a tile read from a pack;
//   - a 256 × 256 three-channel depth state through the PXR24 EXR codec with 0 and 4 workers.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zstd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "io/depth_state_codec.h"
#include "project/project_format/dense_cloud_pack_format.h"
#include "project/project_format/depth_map_pack_format.h"

namespace {

using namespace halvestra::format;

constexpr std::size_t kNodePoints = 65536;
constexpr std::uint32_t kTile = 256;

std::filesystem::path benchPath(const char* name) {
  return std::filesystem::temp_directory_path() / (std::string("halvestra_bench_") + name + "_" + std::to_string(::getpid()));
}

// A surface patch of one node: positions within a 4096-quantum cell, smooth colours, noisy normals.
const std::vector<DenseCloudPackPoint>& nodePoints() {
  static const std::vector<DenseCloudPackPoint> points = [] {
    std::mt19937 random(2391);
    std::uniform_int_distribution<std::int64_t> coordinate(0, 4095);
    std::normal_distribution<float> noise(0.0F, 0.1F);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<DenseCloudPackPoint> result(kNodePoints);
    for (DenseCloudPackPoint& point : result) {
      const std::int64_t x = coordinate(random);
      const std::int64_t y = coordinate(random);
      point.position = {x + 100000, y - 5000, 20000 + (x + y) / 8};
      point.rgb = {static_cast<std::uint8_t>(x / 16), static_cast<std::uint8_t>(y / 16), static_cast<std::uint8_t>(byte(random) / 8 + 100)};
      point.normal = {noise(random), noise(random), 1.0F};
      point.confidence = static_cast<std::uint8_t>(byte(random));
      point.radius = 0.01F + static_cast<float>(byte(random)) * 1e-4F;
      point.contributingCameraCount = static_cast<float>(2 + byte(random) % 12);
    }
    return result;
  }();
  return points;
}

std::array<DenseCloudStoredBlock, 6> encodeNode(const std::vector<DenseCloudPackPoint>& points,
                                               DenseCloudChunkHeader& chunk) {
  chunk.quantizedOrigin = points.front().position;
  std::array<std::int64_t, 3> maximum = points.front().position;
  std::vector<float> radius(points.size());
  std::vector<float> cameras(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
      chunk.quantizedOrigin[axis] = std::min(chunk.quantizedOrigin[axis], points[i].position[axis]);
      maximum[axis] = std::max(maximum[axis], points[i].position[axis]);
    }
    radius[i] = points[i].radius;
    cameras[i] = points[i].contributingCameraCount;
  }
  std::uint64_t largest = 0;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    largest = std::max(largest, coordinateDelta(maximum[axis], chunk.quantizedOrigin[axis]));
  }
  chunk.pointCount = points.size();
  chunk.coordinateBytes = coordinateBytesForDelta(largest);
  chunk.blockCount = kDenseCloudPackBlockCount;
  return {compressBlock(encodePositions(points, chunk.quantizedOrigin, chunk.coordinateBytes), 1),
          compressBlock(encodeRgb(points), 2),
          compressBlock(encodeNormals(points), 3),
          compressBlock(encodeConfidence(points), 4),
          compressBlock(encodeFloatBytePlanes(radius), 5),
          compressBlock(encodeFloatBytePlanes(cameras), 6)};
}

void setNodeRates(benchmark::State& state, std::uint64_t storedBytes) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNodePoints));
  state.counters["stored_bytes_per_point"] = static_cast<double>(storedBytes) / kNodePoints;
}

void BM_DenseNodeEncode(benchmark::State& state) {
  const auto& points = nodePoints();
  std::uint64_t stored = 0;
  for (auto _ : state) {
    DenseCloudChunkHeader chunk;
    const auto blocks = encodeNode(points, chunk);
    stored = 0;
    for (const auto& block : blocks) {
      stored += block.bytes.size();
    }
    benchmark::DoNotOptimize(stored);
  }
  setNodeRates(state, stored);
}
BENCHMARK(BM_DenseNodeEncode)->Unit(benchmark::kMillisecond);

void BM_DenseNodeDecode(benchmark::State& state) {
  DenseCloudChunkHeader chunk;
  const auto blocks = encodeNode(nodePoints(), chunk);
  std::uint64_t stored = 0;
  for (const auto& block : blocks) {
    stored += block.bytes.size();
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(decodePositions(decodeBlock(blocks[0].record, blocks[0].bytes), chunk));
    benchmark::DoNotOptimize(decodeRgb(decodeBlock(blocks[1].record, blocks[1].bytes), kNodePoints));
    benchmark::DoNotOptimize(decodeNormals(decodeBlock(blocks[2].record, blocks[2].bytes), kNodePoints));
    benchmark::DoNotOptimize(decodeBlock(blocks[3].record, blocks[3].bytes));
    benchmark::DoNotOptimize(decodeFloatBytePlanes(decodeBlock(blocks[4].record, blocks[4].bytes), kNodePoints));
    benchmark::DoNotOptimize(decodeFloatBytePlanes(decodeBlock(blocks[5].record, blocks[5].bytes), kNodePoints));
  }
  setNodeRates(state, stored);
}
BENCHMARK(BM_DenseNodeDecode)->Unit(benchmark::kMillisecond);

void writeRootPack(const std::filesystem::path& path) {
  DenseCloudPackMetadata metadata;
  metadata.pointCount = kNodePoints;
  metadata.finestPointCount = kNodePoints;
  metadata.nodeCount = 1;
  metadata.populatedNodeCount = 1;
  metadata.quantizedMinimum = {0, -10000, 0};
  metadata.quantizedMaximum = {200000, 10000, 40000};
  DenseCloudPackWriter writer(path);
  writer.begin(metadata, std::vector<DenseCloudNodePlan>{{{}, kNodePoints, 0}});
  writer.addNode({}, nodePoints());
  writer.finish();
}

void BM_DenseNodePackWrite(benchmark::State& state) {
  const auto path = benchPath("dense_write");
  for (auto _ : state) {
    writeRootPack(path);
  }
  setNodeRates(state, std::filesystem::file_size(path));
  std::filesystem::remove(path);
}
BENCHMARK(BM_DenseNodePackWrite)->Unit(benchmark::kMillisecond);

// All six attributes (arg 1) or positions and colours only, as the viewer reads them (arg 0).
void BM_DenseNodePackRead(benchmark::State& state) {
  const auto path = benchPath("dense_read");
  writeRootPack(path);
  DenseCloudPackReader reader = DenseCloudPackReader::open(path);
  const DenseCloudAttributeSelection selection =
      state.range(0) != 0 ? DenseCloudAttributeSelection{} : DenseCloudAttributeSelection{true, true, false, false, false, false};
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader.readNode(0, selection));
  }
  setNodeRates(state, std::filesystem::file_size(path));
  std::filesystem::remove(path);
}
BENCHMARK(BM_DenseNodePackRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A slanted surface with holes and varying confidence.
struct TileData {
  std::vector<float> depth;
  std::vector<std::uint8_t> confidence;
};

const TileData& tileData() {
  static const TileData data = [] {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0F, 0.002F);
    TileData result;
    for (std::uint32_t y = 0; y < kTile; ++y) {
      for (std::uint32_t x = 0; x < kTile; ++x) {
        const bool hole = (x * 7 + y * 13) % 29 == 0;
        result.depth.push_back(hole ? 0.0F : 4.0F + 0.01F * static_cast<float>(x) + 0.02F * static_cast<float>(y) + noise(random));
        result.confidence.push_back(hole ? 0 : static_cast<std::uint8_t>(128 + (x ^ y) % 100));
      }
    }
    return result;
  }();
  return data;
}

void BM_DepthTileEncode(benchmark::State& state) {
  const TileData& data = tileData();
  const DepthMapPackTileView tile{0, 0, 0, kTile, kTile, data.depth, data.confidence};
  std::size_t stored = 0;
  for (auto _ : state) {
    const std::vector<std::uint8_t> raw = encodeDepthMapTilePayload(tile);
    std::vector<std::uint8_t> frame(ZSTD_compressBound(raw.size()));
    stored = ZSTD_compress(frame.data(), frame.size(), raw.data(), raw.size(), 6);
    benchmark::DoNotOptimize(stored);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTile * kTile));
  state.counters["stored_bytes_per_pixel"] = static_cast<double>(stored) / (kTile * kTile);
}
BENCHMARK(BM_DepthTileEncode)->Unit(benchmark::kMicrosecond);

void BM_DepthTileRead(benchmark::State& state) {
  const auto path = benchPath("depth_read");
  std::vector<DepthMapPackLevel> levels;
  for (std::uint32_t level = 0, size = kTile; ; ++level, size /= 2) {
    levels.push_back({level, size, size, 500.0 / (1U << level), 500.0 / (1U << level), 0.0, 0.0, 0});
    if (size == 1) {
      break;
    }
  }
  {
    const TileData& data = tileData();
    DepthMapPackWriter writer(path);
    writer.beginCamera("bench", levels);
    writer.addTile({0, 0, 0, kTile, kTile, data.depth, data.confidence});
    for (std::size_t level = 1; level < levels.size(); ++level) {
      const std::vector<float> depth(static_cast<std::size_t>(levels[level].width) * levels[level].height, 0.0F);
      const std::vector<std::uint8_t> confidence(depth.size(), 0);
      writer.addTile({static_cast<std::uint32_t>(level), 0, 0, levels[level].width, levels[level].height, depth,
                      confidence});
    }
    writer.finish();
  }
  const DepthMapPackReader reader(path);
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader.readTile(0, 0, 0));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTile * kTile));
  std::filesystem::remove(path);
}
BENCHMARK(BM_DepthTileRead)->Unit(benchmark::kMicrosecond);

std::vector<float> depthState() {
  std::vector<float> values;
  const TileData& data = tileData();
  for (std::size_t i = 0; i < data.depth.size(); ++i) {
    values.push_back(data.depth[i]);
    values.push_back(static_cast<float>(data.confidence[i]) / 255.0F);
    values.push_back(std::sin(static_cast<float>(i) * 1e-3F));
  }
  return values;
}

void BM_DepthStateEncode(benchmark::State& state) {
  const std::vector<float> values = depthState();
  for (auto _ : state) {
    benchmark::DoNotOptimize(halvestra::io::encodeDepthStateFloats(2, kTile, kTile, values, static_cast<int>(state.range(0))));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * values.size() * sizeof(float)));
}
BENCHMARK(BM_DepthStateEncode)->Arg(0)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DepthStateDecode(benchmark::State& state) {
  const std::vector<float> values = depthState();
  const auto encoded = halvestra::io::encodeDepthStateFloats(2, kTile, kTile, values, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(halvestra::io::decodeDepthStateFloats(encoded, static_cast<int>(state.range(0))));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * values.size() * sizeof(float)));
}
BENCHMARK(BM_DepthStateDecode)->Arg(0)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
