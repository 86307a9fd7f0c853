#pragma once

// A CudaSiftDevice over host memory, a test instrument only (never a production fallback). Allocations
// are host blocks filled with a junk pattern; every copy, clear and launch checks that the bytes it
// touches lie inside one allocation, so a buffer sized too small fails the test instead of writing
// past it. Launches run at once: the element-wise kernels through the kernel grids of the CPU
// reference, the cooperative ones block by block with their phases lane by lane, the atomic row
// counters and scatters with their claims in ascending slot order. The histogram schedule picks the
// accumulation: lane-private columns for the repeatable schedule, one lane in sample order otherwise
// (the order a single-thread block of the shared-atomic kernels has).
//
// Failures can be injected: an allocation, copy or synchronisation fails after a given number of
// successful ones, or a named kernel's next launch runs nothing and leaves an error pending for the
// next synchronisation, as a failed launch does on a real device.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/cuda_sift_device.h"
#include "algorithms/keypoints_detector/cuda_sift_launch_geometry.h"

namespace halvestra::algorithms::testing {

class EmulatedCudaSiftDevice final : public keypoints_detector::cuda_sift::CudaSiftDevice {
 public:
  using CopyDirection = keypoints_detector::cuda_sift::CopyDirection;
  using LaunchShape = keypoints_detector::cuda_sift::LaunchShape;

  struct LaunchRecord {
    // Unit name of the kernel, e.g. "085_stable_compact_tile_counts".
    std::string kernel;
    // The launcher's shape (launched false when its guard held).
    LaunchShape shape;
  };

  EmulatedCudaSiftDevice() = default;
  EmulatedCudaSiftDevice(const EmulatedCudaSiftDevice&) = delete;
  EmulatedCudaSiftDevice& operator=(const EmulatedCudaSiftDevice&) = delete;
  ~EmulatedCudaSiftDevice() override = default;

  // The allocation after `successes` more successful ones returns null with `error` pending.
  void failAllocationAfter(std::size_t successes, std::string error);
  // The copy in `direction` after `successes` more successful ones fails with `error` pending.
  void failCopyAfter(CopyDirection direction, std::size_t successes, std::string error);
  // The synchronisation after `successes` more successful ones fails with `error` pending.
  void failSynchronizationAfter(std::size_t successes, std::string error);
  // The next launch of `kernel` (a unit name) runs nothing and leaves `error` pending.
  void failLaunch(std::string kernel, std::string error);
  // Leaves an error pending, as earlier failed work would.
  void setPendingError(std::string error);

  // Successful allocations so far, and what is allocated now.
  std::size_t allocationCount() const { return allocation_count_; }
  std::size_t liveAllocations() const { return blocks_.size(); }
  std::size_t liveBytes() const;
  std::size_t synchronizationCount() const { return synchronization_count_; }
  // Every launcher call so far, in order.
  const std::vector<LaunchRecord>& launches() const { return launches_; }
  void clearLaunches() { launches_.clear(); }

  void* allocate(std::size_t bytes) override;
  void release(void* pointer) noexcept override;
  bool copy(void* destination, const void* source, std::size_t bytes, CopyDirection direction) override;
  bool clear(void* destination, int value, std::size_t bytes) override;
  bool synchronize() override;
  std::optional<std::string> takeLastError() override;

  void grayU8ToF32(const std::uint8_t* src, float* dst, int width, int height, int src_pitch_bytes) override;
  void gaussianBlurHorizontal(const float* src, float* dst, const float* weights, int radius, int width, int height,
                              int pitch_bytes) override;
  void gaussianBlurVertical(const float* src, float* dst, const float* weights, int radius, int width, int height,
                            int pitch_bytes) override;
  void downsampleOctaveBase(const float* src, float* dst, int src_width, int src_height,
                            int src_pitch_bytes) override;
  void buildDog(const float* lower, const float* upper, float* dog, int width, int height, int pitch_bytes) override;
  void detectExtremaFlags(const float* prev, const float* cur, const float* next, std::uint8_t* flags, float threshold,
                          int width, int height, int pitch_bytes) override;
  void countCandidatesRows(const std::uint8_t* flags, int* row_counts, int* total, int width, int height) override;
  void scatterCandidatesRows(const std::uint8_t* flags, int* row_cursor, keypoints_detector::Candidate* candidates,
                             int width, int height) override;
  void stableTileCounts(const std::uint8_t* flags, const keypoints_detector::RefinedRecord* records, int* tile_counts,
                        const keypoints_detector::cuda_sift::StableCompactParameters& params) override;
  void stableCompactScatter(const std::uint8_t* flags, const keypoints_detector::RefinedRecord* records,
                            const int* tile_offsets, keypoints_detector::Candidate* candidates_out,
                            keypoints_detector::RefinedRecord* records_out,
                            const keypoints_detector::cuda_sift::StableCompactParameters& params) override;
  void refineKeypoints(const keypoints_detector::cuda_sift::GaussianOctaveLevels& levels,
                       const keypoints_detector::Candidate* candidates, keypoints_detector::RefinedRecord* refined,
                       int width, int height, int count, int flag_level, float octave_scale, float sigma_base,
                       float edge_ratio, float contrast_threshold) override;
  void countRefinedRows(const keypoints_detector::RefinedRecord* refined, int* row_counts, int* total, int count,
                        int height) override;
  void scatterRefinedKeypoints(const keypoints_detector::RefinedRecord* refined, int* row_cursor,
                               keypoints_detector::RefinedRecord* out, int count, int height) override;
  void computeGradients(const float* image, float* grad_mag, float* grad_angle, int width, int height) override;
  void assignOrientations(const float* keypoints, const float* grad_mag, const float* grad_angle,
                          std::uint32_t* orient_counts, float* orient_values, int width, int height, int count,
                          float coordinate_scale, SiftHistogramSchedule schedule) override;
  void scoreAndBinOrientedJobs(const float* keypoints, const std::uint32_t* orient_counts, const float* orient_values,
                               float* job_x, float* job_y, float* job_sigma, float* job_angle, float* job_response,
                               std::uint32_t* job_bins, std::uint64_t* job_sort_keys, int count, int width,
                               int height) override;
  void buildDescriptorsRootsift(const float* job_x, const float* job_y, const float* job_sigma,
                                const float* job_angle, const float* grad_mag, const float* grad_angle,
                                float* descriptors, int count, int width, int height, bool root_sift,
                                SiftHistogramSchedule schedule) override;
  void packDescriptorsFp16(const float* descriptors, std::uint16_t* packed, int count, int dimension) override;
  void itqCenterProject(const float* descriptors, const float* mean, const float* components, float* projected,
                        int rows, int d, int k) override;
  void itqRotate(const float* projected, const float* rotation, float* rotated, int rows, int k, int bd,
                 int blocks) override;
  void itqPackBinary(const float* rotated, std::uint8_t* packed, int rows, int bits) override;

 private:
  struct Block {
    std::unique_ptr<std::byte[]> data;
    std::size_t size = 0;
  };
  struct Injection {
    std::size_t remaining = 0;
    std::string error;
  };

  // Counts one more call against an armed injection; true (with its error pending) when this call
  // must fail.
  bool injectFailure(std::optional<Injection>& injection);
  // Records the launch; false when nothing must run (guard, or an injected launch failure).
  bool begin(const char* kernel, const LaunchShape& shape);
  // Fails the test's run unless [pointer, pointer + bytes) lies inside one allocation.
  void requireRange(const void* pointer, std::size_t bytes, const char* what) const;

  std::map<const std::byte*, Block> blocks_;
  std::size_t allocation_count_ = 0;
  std::size_t synchronization_count_ = 0;
  std::optional<std::string> pending_;
  std::optional<Injection> allocation_failure_;
  std::optional<Injection> host_to_device_failure_;
  std::optional<Injection> device_to_host_failure_;
  std::optional<Injection> synchronization_failure_;
  std::map<std::string, std::string> launch_failures_;
  std::vector<LaunchRecord> launches_;
};

}  // namespace halvestra::algorithms::testing
