#pragma once

// An in-memory feature and result store for tests and benchmarks of streamed matching runs: it serves
// every image's raw features and selected training rows, keeps the stage images and pair results the
// run hands back (and serves them again), and records every pair_sink and stage_done call in order with
// the number of raw and training-row reads. All callbacks are safe to call from several threads.
//
//   InMemoryMatchingStore store(raw_images);
//   MatchingSources sources = store.sources();
//   ... runMatchingPipelineFromSource(store.counts(), store.sizes(), sources, ...) ...
//   EXPECT_EQ(store.rawReads(), 0U);

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"

namespace halvestra::algorithms::testing {

struct SunkPair {
  MatchingDataStage stage = MatchingDataStage::Basic;
  PairwiseMatches pair;

  friend bool operator==(const SunkPair&, const SunkPair&) = default;
};

class InMemoryMatchingStore {
 public:
  // raw: per image its raw features; sizes: per image its width and height.
  InMemoryMatchingStore(std::vector<MatchingSourceImage> raw, std::vector<std::pair<std::int32_t, std::int32_t>> sizes);

  // All eight callbacks; training_rows is left empty when with_training_rows is false (the run then
  // samples through raw_image). source_read_bytes counts 36 + 256 bytes per raw keypoint read.
  MatchingSources sources(bool with_training_rows = true);

  const std::vector<std::size_t>& counts() const { return counts_; }
  const std::vector<std::pair<std::int32_t, std::int32_t>>& sizes() const { return sizes_; }
  const std::vector<MatchingSourceImage>& raw() const { return raw_; }

  // The pair_sink calls, in call order.
  std::vector<SunkPair> sunk() const;
  // The stage_done calls, in call order.
  std::vector<MatchingDataStage> doneStages() const;
  // The stored stage image (detector rows and features) of an image; throws std::out_of_range without one.
  MatchingStageImage stageImage(MatchingDataStage stage, std::size_t image) const;
  std::size_t rawReads() const { return raw_reads_.load(); }
  std::size_t trainingReads() const { return training_reads_.load(); }
  std::size_t storedImages() const;
  // Forgets the recorded sink and done calls (the stored results stay).
  void clearRecords();

 private:
  std::vector<MatchingSourceImage> raw_;
  std::vector<std::pair<std::int32_t, std::int32_t>> sizes_;
  std::vector<std::size_t> counts_;
  mutable std::mutex mutex_;
  std::map<std::size_t, std::array<MatchingStageImage, 3>> stages_;
  std::map<std::pair<std::size_t, std::size_t>, PairwiseMatches> coarse_;
  std::vector<SunkPair> sunk_;
  std::vector<MatchingDataStage> done_;
  std::atomic<std::size_t> raw_reads_{0};
  std::atomic<std::size_t> training_reads_{0};
  std::atomic<std::size_t> read_bytes_{0};
};

}  // namespace halvestra::algorithms::testing
