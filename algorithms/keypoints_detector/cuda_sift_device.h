#pragma once

// The device operations the CUDA SIFT pipeline is written against: the runtime's memory, copy, clear,
// synchronisation and error calls, and one launch per kernel (arguments in the kernel's order, device
// addresses as pointers). CudaRuntimeSiftDevice implements them with the CUDA runtime and the kernel
// units; the tests' emulated device runs the same kernel bodies over host memory and can fail on
// purpose. The memory unit below gives every device the same checks and error texts.
//
//   void* p = deviceAlloc(device, bytes);                   // null on failure, never throws
//   copyToDevice(device, p, host, bytes);                   // throws "CUDA copy_to_device failed: ..."
//   device.buildDog(lower, upper, dog, w, h, 4 * w);
//   deviceSync(device);                                     // throws "CUDA sync failed: ..."

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "algorithms/keypoints_detector/sift_execution_policy.h"
#include "algorithms/keypoints_detector/sift_kernel_contract.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

using kernel_contract::GaussianOctaveLevels;
using kernel_contract::StableCompactParameters;

enum class CopyDirection : std::int32_t {
  HostToDevice = 0,
  DeviceToHost = 1,
};

class CudaSiftDevice {
 public:
  virtual ~CudaSiftDevice() = default;

  // Runtime calls. allocate: the allocation, or null when it fails (bytes > 0). release: frees a
  // non-null allocation, ignoring failures. copy, clear and synchronize: false when the call fails,
  // the failure then being the pending error. takeLastError: takes (and so clears) the pending error:
  // nothing when there is none, else the runtime's text for it.
  virtual void* allocate(std::size_t bytes) = 0;
  virtual void release(void* pointer) noexcept = 0;
  virtual bool copy(void* destination, const void* source, std::size_t bytes, CopyDirection direction) = 0;
  virtual bool clear(void* destination, int value, std::size_t bytes) = 0;
  virtual bool synchronize() = 0;
  virtual std::optional<std::string> takeLastError() = 0;

  // Kernel launches, asynchronous; a launcher whose guard holds launches nothing.
  virtual void grayU8ToF32(const std::uint8_t* src, float* dst, int width, int height, int src_pitch_bytes) = 0;
  virtual void gaussianBlurHorizontal(const float* src, float* dst, const float* weights, int radius, int width,
                                      int height, int pitch_bytes) = 0;
  virtual void gaussianBlurVertical(const float* src, float* dst, const float* weights, int radius, int width,
                                    int height, int pitch_bytes) = 0;
  virtual void downsampleOctaveBase(const float* src, float* dst, int src_width, int src_height,
                                    int src_pitch_bytes) = 0;
  virtual void buildDog(const float* lower, const float* upper, float* dog, int width, int height,
                        int pitch_bytes) = 0;
  virtual void detectExtremaFlags(const float* prev, const float* cur, const float* next, std::uint8_t* flags,
                                  float threshold, int width, int height, int pitch_bytes) = 0;
  virtual void countCandidatesRows(const std::uint8_t* flags, int* row_counts, int* total, int width,
                                   int height) = 0;
  virtual void scatterCandidatesRows(const std::uint8_t* flags, int* row_cursor, Candidate* candidates, int width,
                                     int height) = 0;
  virtual void stableTileCounts(const std::uint8_t* flags, const RefinedRecord* records, int* tile_counts,
                                const StableCompactParameters& params) = 0;
  virtual void stableCompactScatter(const std::uint8_t* flags, const RefinedRecord* records, const int* tile_offsets,
                                    Candidate* candidates_out, RefinedRecord* records_out,
                                    const StableCompactParameters& params) = 0;
  virtual void refineKeypoints(const GaussianOctaveLevels& levels, const Candidate* candidates,
                               RefinedRecord* refined, int width, int height, int count, int flag_level,
                               float octave_scale, float sigma_base, float edge_ratio, float contrast_threshold) = 0;
  virtual void countRefinedRows(const RefinedRecord* refined, int* row_counts, int* total, int count,
                                int height) = 0;
  virtual void scatterRefinedKeypoints(const RefinedRecord* refined, int* row_cursor, RefinedRecord* out, int count,
                                       int height) = 0;
  virtual void computeGradients(const float* image, float* grad_mag, float* grad_angle, int width, int height) = 0;
  virtual void assignOrientations(const float* keypoints, const float* grad_mag, const float* grad_angle,
                                  std::uint32_t* orient_counts, float* orient_values, int width, int height,
                                  int count, float coordinate_scale, SiftHistogramSchedule schedule) = 0;
  virtual void scoreAndBinOrientedJobs(const float* keypoints, const std::uint32_t* orient_counts,
                                       const float* orient_values, float* job_x, float* job_y, float* job_sigma,
                                       float* job_angle, float* job_response, std::uint32_t* job_bins,
                                       std::uint64_t* job_sort_keys, int count, int width, int height) = 0;
  virtual void buildDescriptorsRootsift(const float* job_x, const float* job_y, const float* job_sigma,
                                        const float* job_angle, const float* grad_mag, const float* grad_angle,
                                        float* descriptors, int count, int width, int height, bool root_sift,
                                        SiftHistogramSchedule schedule) = 0;
  virtual void packDescriptorsFp16(const float* descriptors, std::uint16_t* packed, int count, int dimension) = 0;
  // The detector-side ITQ encoding (units 200 to 220, itq_encoding_launchers.h).
  virtual void itqCenterProject(const float* descriptors, const float* mean, const float* components, float* projected,
                                int rows, int d, int k) = 0;
  virtual void itqRotate(const float* projected, const float* rotation, float* rotated, int rows, int k, int bd,
                         int blocks) = 0;
  virtual void itqPackBinary(const float* rotated, std::uint8_t* packed, int rows, int bits) = 0;
};

// The memory unit. Its failures throw std::runtime_error "CUDA " + what + " failed", followed by ": "
// and the pending error's text when there is one (taking it); the what-parts are
// "copy_to_device(dst=null)", "copy_to_device(src=null)", "copy_to_device", "copy_to_host(dst=null)",
// "copy_to_host(src=null)", "copy_to_host", "memset(dst=null)", "memset" and "sync".

// Null for 0 bytes or a failed allocation; never throws.
void* deviceAlloc(CudaSiftDevice& device, std::size_t bytes);
// Frees a non-null allocation; failures are ignored.
void deviceFree(CudaSiftDevice& device, void* pointer) noexcept;
// Blocking copies; 0 bytes do nothing (null pointers included). True on success.
bool copyToDevice(CudaSiftDevice& device, void* destination, const void* source, std::size_t bytes);
bool copyToHost(CudaSiftDevice& device, void* destination, const void* source, std::size_t bytes);
// Sets bytes to value; 0 bytes do nothing.
bool deviceMemset(CudaSiftDevice& device, void* destination, int value, std::size_t bytes);
// Waits for all launched work; a failed launch shows here.
bool deviceSync(CudaSiftDevice& device);
// Takes the pending error: nothing when there was none, else its text.
std::optional<std::string> lastErrorText(CudaSiftDevice& device);

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
