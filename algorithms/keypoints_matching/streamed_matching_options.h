#pragma once

// The streaming limits and run modes of a streamed matching run.

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"

namespace halvestra::algorithms {

// Receives the descriptor model a run uses (trained or deferred), once, before the apply stage.
class DiagnosticModelObserver {
 public:
  virtual ~DiagnosticModelObserver() = default;
  virtual void observeModel(const DescriptorQuantizationModel& model) = 0;
};

struct StreamedMatchingOptions {
  std::size_t pairs_per_batch = 64;            // pairs per streamed pair batch; > 0
  std::size_t maximum_in_flight_batches = 4;   // pair batches in flight in a pair stage; > 0
  std::size_t io_threads = 2;                  // loader threads hint of every streamed pipeline; > 0
  std::size_t maximum_in_flight_images = 8;    // images in flight in the quantization apply; > 0
  const DescriptorQuantizationModel* deferred_model = nullptr;  // model of an earlier temporal key run; null: train
  std::span<const std::pair<std::size_t, std::size_t>> deferred_coarse_pairs;  // left-over coarse pairs of that run
  DiagnosticModelObserver* diagnostic_model_observer = nullptr;  // receives the model in use; may be null
  bool basic_only = false;                     // stop after the basic stage
  std::span<const std::pair<std::size_t, std::size_t>> coarse_pairs;  // the fixed coarse pairs
  bool fixed_coarse_pairs = false;             // match exactly coarse_pairs at the coarse stage, no basic stage
  const std::array<std::vector<std::size_t>, 3>* prepared_stage_counts = nullptr;  // key-cached stage counts; null: none
};

}  // namespace halvestra::algorithms
