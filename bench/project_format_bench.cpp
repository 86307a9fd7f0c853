// SHA-256 throughput and keypoint pack write and read rates (100 images of 10,000 keypoints).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "project/project_format/keypoint_pack_format.h"
#include "project/project_format/streaming_keypoint_pack_writer.h"
#include "project/project_fs/sha256_utils.h"

namespace {

using halvestra::domain::KeypointRecord;
using namespace halvestra::format;

constexpr std::uint32_t kImages = 100;
constexpr std::uint32_t kRows = 10000;

void BM_Sha256(benchmark::State& state) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)));
  std::mt19937_64 random(2391);
  for (auto& byte : bytes) {
    byte = static_cast<std::uint8_t>(random());
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(halvestra::fs::Sha256::hash(bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64 << 10)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

std::vector<KeypointRecord> imageKeypoints(std::uint32_t image) {
  std::mt19937 random(image);
  std::uniform_real_distribution<float> unit(0.0F, 1.0F);
  std::vector<KeypointRecord> keypoints(kRows);
  for (KeypointRecord& k : keypoints) {
    k = {unit(random) * 4000,
         unit(random) * 3000,
         1 + unit(random) * 8,
         unit(random) * 6.28F,
         unit(random),
         unit(random),
         unit(random),
         unit(random),
         static_cast<std::uint32_t>(random()),
         0};
  }
  return keypoints;
}

const std::vector<std::vector<KeypointRecord>>& allImages() {
  static const std::vector<std::vector<KeypointRecord>> images = [] {
    std::vector<std::vector<KeypointRecord>> result;
    for (std::uint32_t i = 0; i < kImages; ++i) {
      result.push_back(imageKeypoints(i));
    }
    return result;
  }();
  return images;
}

std::filesystem::path packPath() {
  return std::filesystem::temp_directory_path() / ("halvestra_bench_keypoints_" + std::to_string(::getpid()));
}

void writePack(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  StreamingKeypointPackWriter writer(out, kImages);
  for (std::uint32_t i = 0; i < kImages; ++i) {
    writer.addImage(i, allImages()[i]);
  }
  writer.finish();
}

void setRates(benchmark::State& state, std::uint64_t rowsPerIteration) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rowsPerIteration));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rowsPerIteration * 36));
}

void BM_KeypointPackStreamingWrite(benchmark::State& state) {
  allImages();
  const auto path = packPath();
  for (auto _ : state) {
    writePack(path);
  }
  std::filesystem::remove(path);
  setRates(state, std::uint64_t{kImages} * kRows);
}
BENCHMARK(BM_KeypointPackStreamingWrite)->Unit(benchmark::kMillisecond);

void BM_KeypointPackReadImage(benchmark::State& state) {
  const auto path = packPath();
  writePack(path);
  const KeypointPackReader reader(path);
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kImages; ++i) {
      benchmark::DoNotOptimize(reader.readImage(i));
    }
  }
  std::filesystem::remove(path);
  setRates(state, std::uint64_t{kImages} * kRows);
}
BENCHMARK(BM_KeypointPackReadImage)->Unit(benchmark::kMillisecond);

// Every tenth keypoint of every image: whole-column scans with a tenth of the rows kept.
void BM_KeypointPackReadSelectedRows(benchmark::State& state) {
  const auto path = packPath();
  writePack(path);
  const KeypointPackReader reader(path);
  std::vector<std::uint32_t> selected;
  for (std::uint32_t i = 0; i < kRows; i += 10) {
    selected.push_back(i);
  }
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kImages; ++i) {
      benchmark::DoNotOptimize(reader.readSelectedRows(i, selected));
    }
  }
  std::filesystem::remove(path);
  setRates(state, std::uint64_t{kImages} * kRows);
}
BENCHMARK(BM_KeypointPackReadSelectedRows)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
