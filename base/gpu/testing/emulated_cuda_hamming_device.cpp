#include "base/gpu/testing/emulated_cuda_hamming_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

namespace halvestra::base::gpu::testing {

namespace ch = cuda_hamming;

namespace {

constexpr unsigned char kJunk = 0xA7;

// The warp shuffle-down reduction of the batch kernels: five steps, each reading every lane's values
// as they were before the step (a lane whose partner is past the warp reads its own values).
ch::Top2Pair reduceWarp(std::array<ch::Top2Pair, ch::kWarpLanes>& lanes) {
  for (std::uint32_t offset = 16; offset > 0; offset /= 2) {
    const std::array<ch::Top2Pair, ch::kWarpLanes> before = lanes;
    for (std::uint32_t lane = 0; lane < ch::kWarpLanes; ++lane) {
      const std::uint32_t partner = lane + offset < ch::kWarpLanes ? lane + offset : lane;
      ch::mergeTop2(lanes[lane], before[partner]);
    }
  }
  return lanes[0];
}

template <int W>
ch::Top2Pair warpTop2(const std::uint32_t* descriptors, const std::uint32_t* query_words,
                      std::uint32_t train_word_offset, const std::uint32_t* candidates, std::uint32_t count) {
  std::array<ch::Top2Pair, ch::kWarpLanes> lanes;
  for (std::uint32_t lane = 0; lane < ch::kWarpLanes; ++lane) {
    lanes[lane] = ch::batchLaneTop2<W>(descriptors, query_words, train_word_offset, candidates, count, lane);
  }
  return reduceWarp(lanes);
}

ch::Top2Pair warpTop2(std::int32_t words, const std::uint32_t* descriptors, const std::uint32_t* query_words,
                      std::uint32_t train_word_offset, const std::uint32_t* candidates, std::uint32_t count) {
  switch (words) {
    case 4:
      return warpTop2<4>(descriptors, query_words, train_word_offset, candidates, count);
    case 8:
      return warpTop2<8>(descriptors, query_words, train_word_offset, candidates, count);
    default:
      return warpTop2<16>(descriptors, query_words, train_word_offset, candidates, count);
  }
}

ch::GuidedLaneResult guidedLane(std::int32_t words, const std::uint32_t* query, const std::uint32_t* train,
                                std::uint32_t train_count, const CudaGuidedHammingPrediction& prediction,
                                const CudaKeypoint* keypoints, float max_angle_degrees, std::uint64_t q,
                                std::uint32_t train_tile) {
  switch (words) {
    case 4:
      return ch::guidedLaneTop2<4>(query, train, train_count, prediction, keypoints, max_angle_degrees, q, train_tile);
    case 8:
      return ch::guidedLaneTop2<8>(query, train, train_count, prediction, keypoints, max_angle_degrees, q, train_tile);
    default:
      return ch::guidedLaneTop2<16>(query, train, train_count, prediction, keypoints, max_angle_degrees, q,
                                    train_tile);
  }
}

bool supportedWords(std::int32_t words) { return words == 4 || words == 8 || words == 16; }

}  // namespace

EmulatedCudaHammingDevice::~EmulatedCudaHammingDevice() {
  EXPECT_TRUE(live_.empty()) << live_.size() << " emulated allocations are still live";
}

void EmulatedCudaHammingDevice::failCall(const std::string& operation, int occurrence, int status) {
  failures_[operation][occurrence] = status;
}

int EmulatedCudaHammingDevice::calls(const std::string& operation) const {
  const auto found = calls_.find(operation);
  return found == calls_.end() ? 0 : found->second;
}

std::size_t EmulatedCudaHammingDevice::liveBytes() const {
  std::size_t bytes = 0;
  for (const auto& [pointer, block] : live_) {
    bytes += block.size();
  }
  return bytes;
}

int EmulatedCudaHammingDevice::enter(const std::string& operation) {
  const int occurrence = ++calls_[operation];
  const auto planned = failures_.find(operation);
  if (planned == failures_.end()) {
    return 0;
  }
  const auto status = planned->second.find(occurrence);
  return status == planned->second.end() ? 0 : status->second;
}

int EmulatedCudaHammingDevice::launch(const std::string& kernel, std::uint32_t blocks_x, std::uint32_t blocks_y) {
  launches_.push_back(LaunchRecord{kernel, blocks_x, blocks_y});
  return enter(kernel);
}

void EmulatedCudaHammingDevice::expectInside(const void* pointer, std::size_t bytes) const {
  const auto* start = static_cast<const unsigned char*>(pointer);
  auto block = live_.upper_bound(start);
  if (block == live_.begin()) {
    ADD_FAILURE() << "emulated access outside every allocation";
    return;
  }
  block = std::prev(block);
  const std::size_t offset = static_cast<std::size_t>(start - block->first);
  EXPECT_TRUE(offset <= block->second.size() && bytes <= block->second.size() - offset)
      << "emulated access of " << bytes << " bytes at offset " << offset << " of a " << block->second.size()
      << "-byte allocation";
}

int EmulatedCudaHammingDevice::getDeviceCount(int* count) {
  const int status = enter("getDeviceCount");
  if (status == 0) {
    *count = device_count_;
  }
  return status;
}

int EmulatedCudaHammingDevice::allocate(void** pointer, std::size_t bytes) {
  const int status = enter("allocate");
  if (status != 0) {
    return status;
  }
  std::vector<unsigned char> block(bytes, kJunk);
  unsigned char* data = block.data();
  live_.emplace(data, std::move(block));
  *pointer = data;
  return 0;
}

void EmulatedCudaHammingDevice::release(void* pointer) noexcept {
  ++calls_["release"];
  const auto found = live_.find(static_cast<const unsigned char*>(pointer));
  EXPECT_NE(found, live_.end()) << "release of an unknown emulated allocation";
  if (found != live_.end()) {
    live_.erase(found);
  }
}

int EmulatedCudaHammingDevice::copyToDevice(void* destination, const void* source, std::size_t bytes) {
  const int status = enter("copyToDevice");
  if (status != 0) {
    return status;
  }
  expectInside(destination, bytes);
  std::memcpy(destination, source, bytes);
  return 0;
}

int EmulatedCudaHammingDevice::copyToHost(void* destination, const void* source, std::size_t bytes) {
  const int status = enter("copyToHost");
  if (status != 0) {
    return status;
  }
  expectInside(source, bytes);
  std::memcpy(destination, source, bytes);
  return 0;
}

int EmulatedCudaHammingDevice::fill(void* destination, int value, std::size_t bytes) {
  const int status = enter("fill");
  if (status != 0) {
    return status;
  }
  expectInside(destination, bytes);
  std::memset(destination, value, bytes);
  return 0;
}

int EmulatedCudaHammingDevice::synchronize() { return enter("synchronize"); }

std::string EmulatedCudaHammingDevice::errorText(int status) const {
  return "emulated CUDA error " + std::to_string(status);
}

int EmulatedCudaHammingDevice::launchComputeTop2(std::uint32_t blocks, const std::uint64_t* query,
                                                 std::uint64_t query_count, const std::uint64_t* train,
                                                 std::uint64_t train_count, std::int32_t words,
                                                 ch::DeviceTop2Match* output) {
  if (const int status = launch("computeTop2", blocks, 1); status != 0) {
    return status;
  }
  std::array<ch::Top2Pair, ch::kDenseThreads> shared;
  for (std::uint64_t b = 0; b < blocks && b < query_count; ++b) {
    // Phase 1: every thread scans its rows; then the tree, stride by stride, between barriers.
    for (std::uint32_t t = 0; t < ch::kDenseThreads; ++t) {
      shared[t] = ch::denseThreadTop2(query + b * static_cast<std::uint64_t>(words), train, train_count, words, t,
                                      ch::kDenseThreads);
    }
    for (std::uint32_t stride = ch::kDenseThreads / 2; stride > 0; stride /= 2) {
      for (std::uint32_t t = 0; t < stride; ++t) {
        ch::mergeTop2(shared[t], shared[t + stride]);
      }
    }
    expectInside(output + b, sizeof(ch::DeviceTop2Match));
    output[b] = ch::denseOutputRow(shared[0]);
  }
  return 0;
}

int EmulatedCudaHammingDevice::launchBatchTop2(std::int32_t words, std::uint32_t blocks,
                                               const std::uint32_t* descriptors,
                                               const std::uint32_t* candidate_indices,
                                               const ch::DeviceBinaryBatchQuery* queries, std::uint32_t query_count,
                                               ch::DeviceCompactTop2Match* output) {
  if (const int status = launch("batchTop2", blocks, 1); status != 0) {
    return status;
  }
  if (!supportedWords(words)) {
    return 0;
  }
  for (std::uint64_t block = 0; block < blocks; ++block) {
    for (std::uint32_t warp = 0; warp < ch::kBatchQueriesPerBlock; ++warp) {
      const std::uint64_t q = block * ch::kBatchQueriesPerBlock + warp;
      if (q >= query_count) {
        continue;
      }
      const ch::DeviceBinaryBatchQuery& record = queries[q];
      const bool listed = record.use_candidates == 1U;
      const ch::Top2Pair pair =
          warpTop2(words, descriptors, descriptors + record.query_word_offset, record.train_word_offset,
                   listed ? candidate_indices + record.candidate_offset : nullptr,
                   listed ? record.candidate_count : record.train_count);
      expectInside(output + q, sizeof(ch::DeviceCompactTop2Match));
      output[q] = ch::batchOutputRow(pair);
    }
  }
  return 0;
}

int EmulatedCudaHammingDevice::launchRetainedMaskedBatchTop2(
    std::int32_t words, std::uint32_t blocks_x, std::uint32_t blocks_y, const std::uint32_t* descriptors,
    const std::uint32_t* candidate_indices, const std::uint8_t* row_signature_indices,
    const ch::CandidateListRange* candidate_ranges, const ch::DeviceMaskedBatchJob* jobs, std::uint32_t job_count,
    ch::DeviceCompactTop2Match* output) {
  if (const int status = launch("retainedMaskedBatchTop2", blocks_x, blocks_y); status != 0) {
    return status;
  }
  if (!supportedWords(words)) {
    return 0;
  }
  for (std::uint32_t y = 0; y < blocks_y && y < job_count; ++y) {
    const ch::DeviceMaskedBatchJob& job = jobs[y];
    for (std::uint64_t x = 0; x < blocks_x; ++x) {
      for (std::uint32_t warp = 0; warp < ch::kBatchQueriesPerBlock; ++warp) {
        const std::uint64_t q = x * ch::kBatchQueriesPerBlock + warp;
        if (q >= job.query_count) {
          continue;
        }
        const ch::CandidateListRange& range =
            candidate_ranges[job.candidate_range_base + row_signature_indices[job.query_row_offset + q]];
        const ch::Top2Pair pair =
            warpTop2(words, descriptors, descriptors + job.query_word_offset + q * static_cast<std::uint64_t>(words),
                     job.train_word_offset, candidate_indices + range.offset, range.count);
        expectInside(output + job.output_offset + q, sizeof(ch::DeviceCompactTop2Match));
        output[job.output_offset + q] = ch::batchOutputRow(pair);
      }
    }
  }
  return 0;
}

int EmulatedCudaHammingDevice::launchCollectGuidedActiveTiles(std::uint32_t blocks,
                                                              const CudaGuidedHammingPrediction* predictions,
                                                              std::uint32_t query_count, const CudaKeypoint* keypoints,
                                                              std::uint32_t train_count,
                                                              const ch::GuidedTrainTileAabb* boxes,
                                                              std::uint32_t* active_tile_count,
                                                              ch::GuidedActiveTile* active_tiles) {
  if (const int status = launch("collectGuidedActiveTiles", blocks, 1); status != 0) {
    return status;
  }
  const std::uint32_t train_tiles = (train_count + ch::kGuidedTile - 1) / ch::kGuidedTile;
  for (std::uint32_t query_tile = 0; query_tile < blocks; ++query_tile) {
    // Lanes 0-15 load the tile's discs into shared memory.
    std::array<ch::GuidedSearchDisc, ch::kGuidedTile> discs;
    for (std::uint32_t lane = 0; lane < ch::kGuidedTile; ++lane) {
      discs[lane] =
          ch::guidedSearchDisc(predictions, query_count, static_cast<std::uint64_t>(query_tile) * ch::kGuidedTile + lane);
    }
    for (std::uint32_t half = 0; half < ch::kGuidedHalfWarps; ++half) {
      std::array<std::uint32_t, ch::kGuidedTile> buffer{};
      std::uint32_t buffered = 0;
      const auto flush = [&](std::uint32_t count) {
        const std::uint32_t base = *active_tile_count;  // lane 0's atomic add
        *active_tile_count += count;
        for (std::uint32_t lane = 0; lane < count; ++lane) {
          expectInside(active_tiles + base + lane, sizeof(ch::GuidedActiveTile));
          active_tiles[base + lane] = ch::GuidedActiveTile{query_tile, buffer[lane]};
        }
      };
      for (std::uint32_t t = half; t < train_tiles; t += ch::kGuidedHalfWarps) {
        bool box_vote = false;
        for (std::uint32_t lane = 0; lane < ch::kGuidedTile; ++lane) {
          box_vote = box_vote || ch::guidedTileBoxHit(discs[lane], boxes[t]);
        }
        if (!box_vote) {
          continue;
        }
        bool keypoint_vote = false;
        for (std::uint32_t lane = 0; lane < ch::kGuidedTile; ++lane) {
          keypoint_vote = keypoint_vote || ch::guidedTileKeypointMask(discs[lane], keypoints, train_count, t) != 0U;
        }
        if (!keypoint_vote) {
          continue;
        }
        buffer[buffered++] = t;
        if (buffered == ch::kGuidedTile) {
          flush(ch::kGuidedTile);
          buffered = 0;
        }
      }
      if (buffered > 0) {
        flush(buffered);
      }
    }
  }
  return 0;
}

int EmulatedCudaHammingDevice::launchMatchGuidedActiveTiles(
    std::int32_t words, std::uint32_t blocks, const std::uint32_t* query, std::uint32_t query_count,
    const std::uint32_t* train, std::uint32_t train_count, const CudaGuidedHammingPrediction* predictions,
    const CudaKeypoint* keypoints, float max_angle_degrees, const std::uint32_t* active_tile_count,
    const ch::GuidedActiveTile* active_tiles, std::uint64_t* packed_top2, std::uint32_t* valid_counts) {
  if (const int status = launch("matchGuidedActiveTiles", blocks, 1); status != 0) {
    return status;
  }
  if (!supportedWords(words)) {
    return 0;
  }
  for (std::uint64_t block = 0; block < blocks; ++block) {
    for (std::uint32_t half = 0; half < ch::kGuidedHalfWarps; ++half) {
      const std::uint64_t a = block * ch::kGuidedHalfWarps + half;
      if (a >= *active_tile_count) {
        continue;
      }
      const ch::GuidedActiveTile tile = active_tiles[a];
      for (std::uint32_t lane = 0; lane < ch::kGuidedTile; ++lane) {
        const std::uint64_t q = static_cast<std::uint64_t>(tile.query_tile) * ch::kGuidedTile + lane;
        if (q >= query_count) {
          continue;
        }
        const ch::GuidedLaneResult result = guidedLane(words, query, train, train_count, predictions[q], keypoints,
                                                       max_angle_degrees, q, tile.train_tile);
        if (result.candidates > 0) {
          valid_counts[q] += result.candidates;
        }
        if (result.top2.best_row >= 0) {
          // The compare-and-swap loop of a lane that meets no other: its first swap succeeds.
          packed_top2[q] = ch::mergeGuidedWord(packed_top2[q], result.top2);
        }
      }
    }
  }
  return 0;
}

int EmulatedCudaHammingDevice::launchClusterFilterK5(bool reverse, std::uint32_t blocks_x, std::uint32_t blocks_y,
                                                     const ch::ClusterKernelArguments& arguments) {
  if (const int status = launch("clusterFilterK5", blocks_x, blocks_y); status != 0) {
    return status;
  }
  for (std::uint32_t y = 0; y < blocks_y && y < arguments.job_count; ++y) {
    const ch::DeviceClusterBatchJob& job = arguments.jobs[y];
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(blocks_x) * ch::kClusterThreads; ++i) {
      if (i >= job.match_count) {
        break;
      }
      if (ch::clusterMatchSupported(arguments, job, static_cast<std::uint32_t>(i), reverse)) {
        std::uint32_t* entry = arguments.mask + job.match_offset + i;
        expectInside(entry, 4);
        *entry |= 1U;
      }
    }
  }
  return 0;
}

int EmulatedCudaHammingDevice::launchCountCompactedBasicMatches(std::uint32_t blocks_x, std::uint32_t blocks_y,
                                                                const ch::DeviceCompactTop2Match* top2,
                                                                const ch::DeviceBasicCompactJob* jobs,
                                                                std::uint32_t job_count,
                                                                const std::uint32_t* thresholds,
                                                                std::uint32_t bit_count, std::uint32_t* counts) {
  if (const int status = launch("countCompactedBasicMatches", blocks_x, blocks_y); status != 0) {
    return status;
  }
  for (std::uint32_t y = 0; y < blocks_y && y < job_count; ++y) {
    const ch::DeviceBasicCompactJob& job = jobs[y];
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(blocks_x) * ch::kCompactThreads && i < job.forward_count;
         ++i) {
      if (ch::compactRowSurvives(top2[job.forward_offset + i], thresholds, bit_count)) {
        ++counts[y];
      }
    }
  }
  return 0;
}

int EmulatedCudaHammingDevice::launchPrefixCompactedBasicMatches(ch::DeviceBasicCompactJob* jobs,
                                                                 const std::uint32_t* counts, std::uint32_t job_count,
                                                                 std::uint32_t* metadata) {
  if (const int status = launch("prefixCompactedBasicMatches", 1, 1); status != 0) {
    return status;
  }
  ch::prefixCompactedBasicMatches(jobs, counts, job_count, metadata);
  return 0;
}

int EmulatedCudaHammingDevice::launchEmitCompactedBasicMatches(std::uint32_t blocks_x, std::uint32_t blocks_y,
                                                               const ch::DeviceCompactTop2Match* top2,
                                                               const ch::DeviceBasicCompactJob* jobs,
                                                               std::uint32_t job_count,
                                                               const std::uint32_t* thresholds,
                                                               std::uint32_t bit_count, std::uint32_t* write_counts,
                                                               ch::DeviceCompactedBasicMatch* matches) {
  if (const int status = launch("emitCompactedBasicMatches", blocks_x, blocks_y); status != 0) {
    return status;
  }
  for (std::uint32_t y = 0; y < blocks_y && y < job_count; ++y) {
    const ch::DeviceBasicCompactJob& job = jobs[y];
    // Threads claim slots in descending row order here, so the host's sort is what orders each list.
    const std::uint64_t rows =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(blocks_x) * ch::kCompactThreads, job.forward_count);
    for (std::uint64_t k = rows; k > 0; --k) {
      const std::uint32_t i = static_cast<std::uint32_t>(k - 1);
      if (!ch::compactRowSurvives(top2[job.forward_offset + i], thresholds, bit_count)) {
        continue;
      }
      const std::uint32_t slot = write_counts[y]++ + job.output_offset;
      expectInside(matches + slot, sizeof(ch::DeviceCompactedBasicMatch));
      matches[slot] = ch::compactedMatch(top2, job, i);
    }
  }
  return 0;
}

}  // namespace halvestra::base::gpu::testing
