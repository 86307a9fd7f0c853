#include "algorithms/keypoints_detector/testing/emulated_cuda_sift_device.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "algorithms/keypoints_detector/kernels/itq_encoding_bodies.h"
#include "algorithms/keypoints_detector/kernels/sift_extrema_bodies.h"
#include "algorithms/keypoints_detector/sift_reference_stages.h"
#include "algorithms/keypoints_detector/sift_stable_emission.h"

namespace halvestra::algorithms::testing {

namespace {

namespace cs = keypoints_detector::cuda_sift;
namespace kernels = keypoints_detector::kernels;
using keypoints_detector::Candidate;
using keypoints_detector::RefinedRecord;
using keypoints_detector::kernel_contract::Input;

// What freshly allocated device memory holds: junk, so that nothing relies on zeros it never wrote.
constexpr unsigned char kAllocationFill = 0xA5;

SiftHistogramAccumulation accumulationOf(SiftHistogramSchedule schedule) {
  return schedule == SiftHistogramSchedule::Repeatable ? SiftHistogramAccumulation::LanePrivate
                                                       : SiftHistogramAccumulation::Sequential;
}

std::size_t planeBytes(int width, int height, int pitch_bytes, std::size_t element) {
  if (width <= 0 || height <= 0) {
    return 0;
  }
  return (static_cast<std::size_t>(height - 1) * static_cast<std::size_t>(pitch_bytes / static_cast<int>(element)) +
          static_cast<std::size_t>(width)) *
         element;
}

std::size_t denseBytes(int width, int height, std::size_t element) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * element;
}

}  // namespace

void EmulatedCudaSiftDevice::failAllocationAfter(std::size_t successes, std::string error) {
  allocation_failure_ = Injection{successes, std::move(error)};
}

void EmulatedCudaSiftDevice::failCopyAfter(CopyDirection direction, std::size_t successes, std::string error) {
  (direction == CopyDirection::HostToDevice ? host_to_device_failure_ : device_to_host_failure_) =
      Injection{successes, std::move(error)};
}

void EmulatedCudaSiftDevice::failSynchronizationAfter(std::size_t successes, std::string error) {
  synchronization_failure_ = Injection{successes, std::move(error)};
}

void EmulatedCudaSiftDevice::failLaunch(std::string kernel, std::string error) {
  launch_failures_[std::move(kernel)] = std::move(error);
}

void EmulatedCudaSiftDevice::setPendingError(std::string error) { pending_ = std::move(error); }

std::size_t EmulatedCudaSiftDevice::liveBytes() const {
  std::size_t bytes = 0;
  for (const auto& [start, block] : blocks_) {
    bytes += block.size;
  }
  return bytes;
}

bool EmulatedCudaSiftDevice::injectFailure(std::optional<Injection>& injection) {
  if (!injection.has_value()) {
    return false;
  }
  if (injection->remaining > 0U) {
    --injection->remaining;
    return false;
  }
  pending_ = std::move(injection->error);
  injection.reset();
  return true;
}

void EmulatedCudaSiftDevice::requireRange(const void* pointer, std::size_t bytes, const char* what) const {
  if (bytes == 0U) {
    return;
  }
  const auto* start = static_cast<const std::byte*>(pointer);
  auto block = blocks_.upper_bound(start);
  if (pointer != nullptr && block != blocks_.begin()) {
    --block;
    const std::byte* begin = block->first;
    if (start >= begin && static_cast<std::size_t>(start - begin) <= block->second.size &&
        bytes <= block->second.size - static_cast<std::size_t>(start - begin)) {
      return;
    }
  }
  throw std::logic_error(std::string("emulated CUDA device: ") + what + " (" + std::to_string(bytes) +
                         " bytes) lies outside every allocation");
}

void* EmulatedCudaSiftDevice::allocate(std::size_t bytes) {
  if (injectFailure(allocation_failure_)) {
    return nullptr;
  }
  Block block{std::make_unique<std::byte[]>(bytes), bytes};
  std::memset(block.data.get(), kAllocationFill, bytes);
  std::byte* start = block.data.get();
  blocks_.emplace(start, std::move(block));
  ++allocation_count_;
  return start;
}

void EmulatedCudaSiftDevice::release(void* pointer) noexcept {
  blocks_.erase(static_cast<const std::byte*>(pointer));
}

bool EmulatedCudaSiftDevice::copy(void* destination, const void* source, std::size_t bytes, CopyDirection direction) {
  if (injectFailure(direction == CopyDirection::HostToDevice ? host_to_device_failure_ : device_to_host_failure_)) {
    return false;
  }
  requireRange(direction == CopyDirection::HostToDevice ? destination : source, bytes, "copy");
  std::memcpy(destination, source, bytes);
  return true;
}

bool EmulatedCudaSiftDevice::clear(void* destination, int value, std::size_t bytes) {
  requireRange(destination, bytes, "memset");
  std::memset(destination, value, bytes);
  return true;
}

bool EmulatedCudaSiftDevice::synchronize() {
  if (injectFailure(synchronization_failure_)) {
    return false;
  }
  ++synchronization_count_;
  return !pending_.has_value();
}

std::optional<std::string> EmulatedCudaSiftDevice::takeLastError() { return std::exchange(pending_, std::nullopt); }

bool EmulatedCudaSiftDevice::begin(const char* kernel, const LaunchShape& shape) {
  launches_.push_back(LaunchRecord{kernel, shape});
  const auto failure = launch_failures_.find(kernel);
  if (failure != launch_failures_.end()) {
    pending_ = failure->second;
    launch_failures_.erase(failure);
    return false;
  }
  return shape.launched;
}

void EmulatedCudaSiftDevice::grayU8ToF32(const std::uint8_t* src, float* dst, int width, int height,
                                         int src_pitch_bytes) {
  if (!begin("010_prepare_gray_f32", cs::planeShape(width, height))) {
    return;
  }
  requireRange(src, planeBytes(width, height, src_pitch_bytes, 1), "010 src");
  requireRange(dst, denseBytes(width, height, 4), "010 dst");
  sift_reference::grayU8ToF32Grid(src, dst, width, height, src_pitch_bytes);
}

void EmulatedCudaSiftDevice::gaussianBlurHorizontal(const float* src, float* dst, const float* weights, int radius,
                                                    int width, int height, int pitch_bytes) {
  if (!begin("040_gaussian_blur_horizontal", cs::blurShape(radius, width, height))) {
    return;
  }
  requireRange(src, planeBytes(width, height, pitch_bytes, 4), "040 src");
  requireRange(dst, planeBytes(width, height, pitch_bytes, 4), "040 dst");
  requireRange(weights, 4U * (2U * static_cast<std::size_t>(radius) + 1U), "040 weights");
  sift_reference::gaussianBlurHorizontalGrid(src, dst, weights, radius, width, height, pitch_bytes);
}

void EmulatedCudaSiftDevice::gaussianBlurVertical(const float* src, float* dst, const float* weights, int radius,
                                                  int width, int height, int pitch_bytes) {
  if (!begin("050_gaussian_blur_vertical", cs::blurShape(radius, width, height))) {
    return;
  }
  requireRange(src, planeBytes(width, height, pitch_bytes, 4), "050 src");
  requireRange(dst, planeBytes(width, height, pitch_bytes, 4), "050 dst");
  requireRange(weights, 4U * (2U * static_cast<std::size_t>(radius) + 1U), "050 weights");
  sift_reference::gaussianBlurVerticalGrid(src, dst, weights, radius, width, height, pitch_bytes);
}

void EmulatedCudaSiftDevice::downsampleOctaveBase(const float* src, float* dst, int src_width, int src_height,
                                                  int src_pitch_bytes) {
  if (!begin("030_downsample_octave_base", cs::downsampleShape(src_width, src_height))) {
    return;
  }
  requireRange(src, planeBytes(src_width, src_height, src_pitch_bytes, 4), "030 src");
  requireRange(dst, denseBytes(src_width / 2, src_height / 2, 4), "030 dst");
  sift_reference::downsampleOctaveBaseGrid(src, dst, src_width, src_height, src_pitch_bytes);
}

void EmulatedCudaSiftDevice::buildDog(const float* lower, const float* upper, float* dog, int width, int height,
                                      int pitch_bytes) {
  if (!begin("060_build_dog", cs::planeShape(width, height))) {
    return;
  }
  const std::size_t bytes = planeBytes(width, height, pitch_bytes, 4);
  requireRange(lower, bytes, "060 lower");
  requireRange(upper, bytes, "060 upper");
  requireRange(dog, bytes, "060 dog");
  sift_reference::buildDogGrid(lower, upper, dog, width, height, pitch_bytes);
}

void EmulatedCudaSiftDevice::detectExtremaFlags(const float* prev, const float* cur, const float* next,
                                                std::uint8_t* flags, float threshold, int width, int height,
                                                int pitch_bytes) {
  if (!begin("070_detect_extrema_flags", cs::planeShape(width, height))) {
    return;
  }
  const std::size_t bytes = std::max(planeBytes(width, height, pitch_bytes, 4), denseBytes(width, height, 4));
  requireRange(prev, bytes, "070 prev");
  requireRange(cur, bytes, "070 cur");
  requireRange(next, bytes, "070 next");
  requireRange(flags, denseBytes(width, height, 1), "070 flags");
  sift_reference::detectExtremaFlagsGrid(prev, cur, next, flags, threshold, width, height, pitch_bytes);
}

void EmulatedCudaSiftDevice::countCandidatesRows(const std::uint8_t* flags, int* row_counts, int* total, int width,
                                                 int height) {
  if (!begin("080_count_candidates_rows", cs::planeShape(width, height))) {
    return;
  }
  requireRange(flags, denseBytes(width, height, 1), "080 flags");
  requireRange(row_counts, 4U * static_cast<std::size_t>(height), "080 row_counts");
  requireRange(total, 4U, "080 total");
  sift_reference::countCandidateRowsGrid(flags, row_counts, total, width, height);
}

void EmulatedCudaSiftDevice::scatterCandidatesRows(const std::uint8_t* flags, int* row_cursor, Candidate* candidates,
                                                   int width, int height) {
  if (!begin("090_scatter_candidates_rows", cs::planeShape(width, height))) {
    return;
  }
  requireRange(flags, denseBytes(width, height, 1), "090 flags");
  requireRange(row_cursor, 4U * static_cast<std::size_t>(height), "090 row_cursor");
  // The slots the claims will reach: every row's cursor plus its flagged pixels.
  std::size_t reach = 0;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = flags + static_cast<std::ptrdiff_t>(y) * width;
    const auto flagged = static_cast<std::size_t>(std::count_if(row, row + width, [](std::uint8_t f) { return f != 0U; }));
    if (flagged > 0U) {
      if (row_cursor[y] < 0) {
        throw std::logic_error("emulated CUDA device: 090 row cursor is negative");
      }
      reach = std::max(reach, static_cast<std::size_t>(row_cursor[y]) + flagged);
    }
  }
  requireRange(candidates, reach * sizeof(Candidate), "090 candidates");
  sift_reference::scatterCandidateRowsGrid(flags, row_cursor, candidates, width, height);
}

void EmulatedCudaSiftDevice::stableTileCounts(const std::uint8_t* flags, const RefinedRecord* records, int* tile_counts,
                                              const cs::StableCompactParameters& params) {
  if (!begin("085_stable_compact_tile_counts", cs::stableTileShape(params.count))) {
    return;
  }
  const std::size_t count = static_cast<std::size_t>(params.count);
  if (params.input == Input::Flags) {
    requireRange(flags, count, "085 flags");
  } else {
    requireRange(records, count * sizeof(RefinedRecord), "085 records");
  }
  requireRange(tile_counts, 4U * siftCompactTiles(count), "085 tile_counts");
  sift_reference::stableTileCountsGrid(params.input == Input::Flags ? flags : nullptr,
                                       params.input == Input::Flags ? nullptr : records, tile_counts, params);
}

void EmulatedCudaSiftDevice::stableCompactScatter(const std::uint8_t* flags, const RefinedRecord* records,
                                                  const int* tile_offsets, Candidate* candidates_out,
                                                  RefinedRecord* records_out, const cs::StableCompactParameters& params) {
  if (!begin("095_stable_compact_scatter", cs::stableTileShape(params.count))) {
    return;
  }
  const std::size_t count = static_cast<std::size_t>(params.count);
  const bool flag_input = params.input == Input::Flags;
  if (flag_input) {
    requireRange(flags, count, "095 flags");
  } else {
    requireRange(records, count * sizeof(RefinedRecord), "095 records");
  }
  const std::size_t tiles = siftCompactTiles(count);
  requireRange(tile_offsets, 4U * tiles, "095 tile_offsets");
  // The positions the scatter will reach: every tile's offset plus its kept slots.
  const std::vector<std::int32_t> kept =
      sift_reference::stableTileCounts(flag_input ? flags : nullptr, flag_input ? nullptr : records, params);
  std::size_t reach = 0;
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    if (kept[tile] > 0) {
      if (tile_offsets[tile] < 0) {
        throw std::logic_error("emulated CUDA device: 095 tile offset is negative");
      }
      reach = std::max(reach, static_cast<std::size_t>(tile_offsets[tile]) + static_cast<std::size_t>(kept[tile]));
    }
  }
  if (flag_input) {
    requireRange(candidates_out, reach * sizeof(Candidate), "095 candidates_out");
  } else {
    requireRange(records_out, reach * sizeof(RefinedRecord), "095 records_out");
  }
  sift_reference::stableCompactScatterGrid(flag_input ? flags : nullptr, flag_input ? nullptr : records, tile_offsets,
                                           candidates_out, records_out, params);
}

void EmulatedCudaSiftDevice::refineKeypoints(const cs::GaussianOctaveLevels& levels, const Candidate* candidates,
                                             RefinedRecord* refined, int width, int height, int count, int flag_level,
                                             float octave_scale, float sigma_base, float edge_ratio,
                                             float contrast_threshold) {
  if (!begin("100_refine_keypoints", cs::refineShape(count))) {
    return;
  }
  for (const float* level : levels.level) {
    requireRange(level, denseBytes(width, height, 4), "100 gaussian level");
  }
  requireRange(candidates, static_cast<std::size_t>(count) * sizeof(Candidate), "100 candidates");
  requireRange(refined, static_cast<std::size_t>(count) * sizeof(RefinedRecord), "100 refined");
  sift_reference::refineKeypointsGrid(levels, candidates, refined, width, height, count, flag_level, octave_scale,
                                      sigma_base, edge_ratio, contrast_threshold);
}

void EmulatedCudaSiftDevice::countRefinedRows(const RefinedRecord* refined, int* row_counts, int* total, int count,
                                              int height) {
  if (!begin("110_count_refined_rows", cs::refinedRowsShape(count))) {
    return;
  }
  requireRange(refined, static_cast<std::size_t>(count) * sizeof(RefinedRecord), "110 refined");
  requireRange(row_counts, 4U * static_cast<std::size_t>(height), "110 row_counts");
  requireRange(total, 4U, "110 total");
  sift_reference::countRefinedRowsGrid(refined, row_counts, total, count, height);
}

void EmulatedCudaSiftDevice::scatterRefinedKeypoints(const RefinedRecord* refined, int* row_cursor, RefinedRecord* out,
                                                     int count, int height) {
  if (!begin("120_scatter_refined_keypoints", cs::refinedRowsShape(count))) {
    return;
  }
  requireRange(refined, static_cast<std::size_t>(count) * sizeof(RefinedRecord), "120 refined");
  requireRange(row_cursor, 4U * static_cast<std::size_t>(height), "120 row_cursor");
  std::vector<std::size_t> per_row(static_cast<std::size_t>(height), 0U);
  for (int i = 0; i < count; ++i) {
    if (kernels::refinedRecordKept(refined[i], height)) {
      ++per_row[static_cast<std::size_t>(kernels::refinedRecordRow(refined[i]))];
    }
  }
  std::size_t reach = 0;
  for (int y = 0; y < height; ++y) {
    if (per_row[static_cast<std::size_t>(y)] > 0U) {
      if (row_cursor[y] < 0) {
        throw std::logic_error("emulated CUDA device: 120 row cursor is negative");
      }
      reach = std::max(reach, static_cast<std::size_t>(row_cursor[y]) + per_row[static_cast<std::size_t>(y)]);
    }
  }
  requireRange(out, reach * sizeof(RefinedRecord), "120 out");
  sift_reference::scatterRefinedRowsGrid(refined, row_cursor, out, count, height);
}

void EmulatedCudaSiftDevice::computeGradients(const float* image, float* grad_mag, float* grad_angle, int width,
                                              int height) {
  if (!begin("130_compute_gradients", cs::planeShape(width, height))) {
    return;
  }
  const std::size_t bytes = denseBytes(width, height, 4);
  requireRange(image, bytes, "130 image");
  requireRange(grad_mag, bytes, "130 grad_mag");
  requireRange(grad_angle, bytes, "130 grad_angle");
  sift_reference::computeGradientsGrid(image, grad_mag, grad_angle, width, height);
}

void EmulatedCudaSiftDevice::assignOrientations(const float* keypoints, const float* grad_mag, const float* grad_angle,
                                                std::uint32_t* orient_counts, float* orient_values, int width,
                                                int height, int count, float coordinate_scale,
                                                SiftHistogramSchedule schedule) {
  if (!begin("140_assign_orientations", cs::orientationShape(count, schedule))) {
    return;
  }
  const auto n = static_cast<std::size_t>(count);
  requireRange(keypoints, 16U * n, "140 keypoints");
  requireRange(grad_mag, denseBytes(width, height, 4), "140 grad_mag");
  requireRange(grad_angle, denseBytes(width, height, 4), "140 grad_angle");
  requireRange(orient_counts, 4U * n, "140 orient_counts");
  requireRange(orient_values, 16U * n, "140 orient_values");
  sift_reference::assignOrientationsGrid(keypoints, grad_mag, grad_angle, orient_counts, orient_values, width, height,
                                         count, coordinate_scale, accumulationOf(schedule),
                                         kernels::SiftKernelFlavor::Cuda);
}

void EmulatedCudaSiftDevice::scoreAndBinOrientedJobs(const float* keypoints, const std::uint32_t* orient_counts,
                                                     const float* orient_values, float* job_x, float* job_y,
                                                     float* job_sigma, float* job_angle, float* job_response,
                                                     std::uint32_t* job_bins, std::uint64_t* job_sort_keys, int count,
                                                     int width, int height) {
  if (!begin("150_score_and_bin_oriented_jobs", cs::jobShape(count))) {
    return;
  }
  const auto n = static_cast<std::size_t>(count);
  requireRange(keypoints, 16U * n, "150 keypoints");
  requireRange(orient_counts, 4U * n, "150 orient_counts");
  requireRange(orient_values, 16U * n, "150 orient_values");
  for (const float* job : {job_x, job_y, job_sigma, job_angle, job_response}) {
    requireRange(job, 16U * n, "150 job array");
  }
  requireRange(job_bins, 16U * n, "150 job_bins");
  requireRange(job_sort_keys, 32U * n, "150 job_sort_keys");
  sift_reference::scoreOrientedJobsGrid(keypoints, orient_counts, orient_values, job_x, job_y, job_sigma, job_angle,
                                        job_response, job_bins, job_sort_keys, count, width, height);
}

void EmulatedCudaSiftDevice::buildDescriptorsRootsift(const float* job_x, const float* job_y, const float* job_sigma,
                                                      const float* job_angle, const float* grad_mag,
                                                      const float* grad_angle, float* descriptors, int count,
                                                      int width, int height, bool root_sift,
                                                      SiftHistogramSchedule schedule) {
  if (!begin(schedule == SiftHistogramSchedule::Repeatable ? "181_build_descriptors_rootsift_lane_private"
                                                           : "180_build_descriptors_rootsift",
             cs::descriptorShape(count, schedule))) {
    return;
  }
  const auto n = static_cast<std::size_t>(count);
  for (const float* job : {job_x, job_y, job_sigma, job_angle}) {
    requireRange(job, 4U * n, "180 job array");
  }
  requireRange(grad_mag, denseBytes(width, height, 4), "180 grad_mag");
  requireRange(grad_angle, denseBytes(width, height, 4), "180 grad_angle");
  requireRange(descriptors, 4U * kernels::kDescriptorBins * n, "180 descriptors");
  sift_reference::buildDescriptorsGrid(job_x, job_y, job_sigma, job_angle, grad_mag, grad_angle, descriptors, count,
                                       width, height, root_sift, accumulationOf(schedule),
                                       kernels::SiftKernelFlavor::Cuda);
}

void EmulatedCudaSiftDevice::packDescriptorsFp16(const float* descriptors, std::uint16_t* packed, int count,
                                                 int dimension) {
  if (!begin("190_pack_descriptors_fp16", cs::packShape(count, dimension))) {
    return;
  }
  const std::size_t elements = static_cast<std::size_t>(count) * static_cast<std::size_t>(dimension);
  requireRange(descriptors, 4U * elements, "190 descriptors");
  requireRange(packed, 2U * elements, "190 packed");
  sift_reference::packDescriptorsGrid(descriptors, packed, count * dimension, SiftHalfRounding::NearestEven);
}

void EmulatedCudaSiftDevice::itqCenterProject(const float* descriptors, const float* mean, const float* components,
                                              float* projected, int rows, int d, int k) {
  const std::int64_t blocks = itq_encoding::itqCenterProjectBlocks(rows, d, k);
  if (!begin("200_itq_center_project",
             LaunchShape{rows > 0 && d > 0, static_cast<std::int32_t>(blocks), itq_encoding::kItqEncodingBlock, 0})) {
    return;
  }
  const std::int64_t outputs = static_cast<std::int64_t>(rows) * k;
  requireRange(descriptors, 4U * static_cast<std::size_t>(rows) * static_cast<std::size_t>(d), "200 descriptors");
  requireRange(mean, 4U * static_cast<std::size_t>(d), "200 mean");
  requireRange(components, 4U * static_cast<std::size_t>(k) * static_cast<std::size_t>(d), "200 components");
  requireRange(projected, 4U * static_cast<std::size_t>(outputs), "200 projected");
  for (std::int64_t i = 0; i < outputs; ++i) {
    projected[i] = itq_encoding::itqCenterProjectAt(descriptors, mean, components, i, d, k);
  }
}

void EmulatedCudaSiftDevice::itqRotate(const float* projected, const float* rotation, float* rotated, int rows, int k,
                                       int bd, int blocks) {
  const std::int64_t grid = itq_encoding::itqRotateBlocks(rows, k);
  if (!begin("210_itq_rotate",
             LaunchShape{rows > 0 && k > 0, static_cast<std::int32_t>(grid), itq_encoding::kItqEncodingBlock, 0})) {
    return;
  }
  static_cast<void>(blocks);
  const std::int64_t outputs = static_cast<std::int64_t>(rows) * k;
  requireRange(projected, 4U * static_cast<std::size_t>(outputs), "210 projected");
  requireRange(rotation, 4U * static_cast<std::size_t>(k) * static_cast<std::size_t>(bd), "210 rotation");
  requireRange(rotated, 4U * static_cast<std::size_t>(outputs), "210 rotated");
  for (std::int64_t i = 0; i < outputs; ++i) {
    rotated[i] = itq_encoding::itqRotateAt(projected, rotation, i, k, bd);
  }
}

void EmulatedCudaSiftDevice::itqPackBinary(const float* rotated, std::uint8_t* packed, int rows, int bits) {
  const std::int64_t blocks = itq_encoding::itqPackBinaryBlocks(rows, bits);
  if (!begin("220_itq_pack_binary",
             LaunchShape{rows >= 1 && bits >= 1, static_cast<std::int32_t>(blocks), itq_encoding::kItqEncodingBlock, 0})) {
    return;
  }
  requireRange(rotated, 4U * static_cast<std::size_t>(rows) * static_cast<std::size_t>(bits), "220 rotated");
  requireRange(packed, static_cast<std::size_t>(rows) * static_cast<std::size_t>((bits + 7) / 8), "220 packed");
  for (std::int64_t r = 0; r < rows; ++r) {
    itq_encoding::itqPackBinaryRow(rotated, packed, r, bits);
  }
}

}  // namespace halvestra::algorithms::testing
