#pragma once

// The keypoint jobs of one CUDA SIFT run on the host: parallel arrays whose capacity is fixed when the
// pipeline preallocates, and the count of valid entries. Each orientation batch is copied from the
// device into the slots after the valid entries (four per keypoint) and then compacted in place to the
// orientations each keypoint really has. Every copy is checked against the capacity left, so the
// accumulated jobs of a large image can never overrun the arrays. The selected jobs use the same
// arrays, with the selection capacity.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/keypoints_detector/sift_detection_region.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

// Where the device copies one batch: `slots` entries of each array.
struct SiftJobSlots {
  float* x = nullptr;
  float* y = nullptr;
  float* sigma = nullptr;
  float* angle = nullptr;
  float* response = nullptr;
  std::size_t slots = 0;
};

struct SiftHostJobArrays {
  // Column, row and scale in pixels of the job's octave.
  std::vector<float> x;
  std::vector<float> y;
  std::vector<float> sigma;
  // Orientation in radians as the job kernel writes it.
  std::vector<float> angle;
  // Signed DoG response.
  std::vector<float> response;
  // octave * 256 + flag level.
  std::vector<std::int32_t> batch;
  // 1 for a job on a people-priority pixel (filled by the selection step).
  std::vector<std::uint8_t> priority;
  // Valid entries.
  std::size_t count = 0;

  // Every array gets capacity entries; the count becomes 0.
  void resize(std::size_t capacity);
  std::size_t capacity() const { return x.size(); }

  // The slots count .. count + slots - 1. Fails unless they lie within the capacity.
  SiftJobSlots stage(std::size_t slots);
  // Keeps, for member m in order, the first min(orientation_counts[m], 4) of its staged slots
  // 4m .. 4m + 3, moved down behind the valid entries with the batch key; the count grows by the kept.
  void commit(std::span<const std::uint32_t> orientation_counts, std::int32_t batch_key);
  // Drops the jobs on ignored pixels of the region (position scaled from the job's octave to the
  // detection image), keeping the order. Nothing without an ignored mask.
  void dropIgnored(const SiftDetectionRegion& region);
  // Octave scale 2^(batch / 256) of entry row.
  float octaveScale(std::size_t row) const;
};

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
