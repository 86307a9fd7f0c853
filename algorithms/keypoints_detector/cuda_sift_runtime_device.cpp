#include "algorithms/keypoints_detector/cuda_sift_runtime_device.h"

#include <cuda_runtime_api.h>

#include "algorithms/keypoints_detector/cuda_sift_launchers.h"
#include "algorithms/keypoints_detector/itq_encoding_launchers.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

namespace {

class CudaRuntimeSiftDevice final : public CudaSiftDevice {
 public:
  void* allocate(std::size_t bytes) override {
    void* pointer = nullptr;
    if (cudaMalloc(&pointer, bytes) != cudaSuccess) {
      return nullptr;
    }
    return pointer;
  }

  void release(void* pointer) noexcept override { static_cast<void>(cudaFree(pointer)); }

  bool copy(void* destination, const void* source, std::size_t bytes, CopyDirection direction) override {
    return cudaMemcpy(destination, source, bytes,
                      direction == CopyDirection::HostToDevice ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToHost) ==
           cudaSuccess;
  }

  bool clear(void* destination, int value, std::size_t bytes) override {
    return cudaMemset(destination, value, bytes) == cudaSuccess;
  }

  bool synchronize() override { return cudaDeviceSynchronize() == cudaSuccess; }

  std::optional<std::string> takeLastError() override {
    const cudaError_t error = cudaGetLastError();
    if (error == cudaSuccess) {
      return std::nullopt;
    }
    const char* text = cudaGetErrorString(error);
    return std::string(text != nullptr ? text : "unknown CUDA error");
  }

  void grayU8ToF32(const std::uint8_t* src, float* dst, int width, int height, int src_pitch_bytes) override {
    launchGrayU8ToF32(src, dst, width, height, src_pitch_bytes);
  }
  void gaussianBlurHorizontal(const float* src, float* dst, const float* weights, int radius, int width, int height,
                              int pitch_bytes) override {
    launchGaussianBlurHorizontal(src, dst, weights, radius, width, height, pitch_bytes);
  }
  void gaussianBlurVertical(const float* src, float* dst, const float* weights, int radius, int width, int height,
                            int pitch_bytes) override {
    launchGaussianBlurVertical(src, dst, weights, radius, width, height, pitch_bytes);
  }
  void downsampleOctaveBase(const float* src, float* dst, int src_width, int src_height,
                            int src_pitch_bytes) override {
    launchDownsampleOctaveBase(src, dst, src_width, src_height, src_pitch_bytes);
  }
  void buildDog(const float* lower, const float* upper, float* dog, int width, int height, int pitch_bytes) override {
    launchBuildDog(lower, upper, dog, width, height, pitch_bytes);
  }
  void detectExtremaFlags(const float* prev, const float* cur, const float* next, std::uint8_t* flags, float threshold,
                          int width, int height, int pitch_bytes) override {
    launchDetectExtremaFlags(prev, cur, next, flags, threshold, width, height, pitch_bytes);
  }
  void countCandidatesRows(const std::uint8_t* flags, int* row_counts, int* total, int width, int height) override {
    launchCountCandidatesRows(flags, row_counts, total, width, height);
  }
  void scatterCandidatesRows(const std::uint8_t* flags, int* row_cursor, Candidate* candidates, int width,
                             int height) override {
    launchScatterCandidatesRows(flags, row_cursor, candidates, width, height);
  }
  void stableTileCounts(const std::uint8_t* flags, const RefinedRecord* records, int* tile_counts,
                        const StableCompactParameters& params) override {
    launchStableTileCounts(flags, records, tile_counts, params);
  }
  void stableCompactScatter(const std::uint8_t* flags, const RefinedRecord* records, const int* tile_offsets,
                            Candidate* candidates_out, RefinedRecord* records_out,
                            const StableCompactParameters& params) override {
    launchStableCompactScatter(flags, records, tile_offsets, candidates_out, records_out, params);
  }
  void refineKeypoints(const GaussianOctaveLevels& levels, const Candidate* candidates, RefinedRecord* refined,
                       int width, int height, int count, int flag_level, float octave_scale, float sigma_base,
                       float edge_ratio, float contrast_threshold) override {
    launchRefineKeypoints(levels, candidates, refined, width, height, count, flag_level, octave_scale, sigma_base,
                          edge_ratio, contrast_threshold);
  }
  void countRefinedRows(const RefinedRecord* refined, int* row_counts, int* total, int count, int height) override {
    launchCountRefinedRows(refined, row_counts, total, count, height);
  }
  void scatterRefinedKeypoints(const RefinedRecord* refined, int* row_cursor, RefinedRecord* out, int count,
                               int height) override {
    launchScatterRefinedKeypoints(refined, row_cursor, out, count, height);
  }
  void computeGradients(const float* image, float* grad_mag, float* grad_angle, int width, int height) override {
    launchComputeGradients(image, grad_mag, grad_angle, width, height);
  }
  void assignOrientations(const float* keypoints, const float* grad_mag, const float* grad_angle,
                          std::uint32_t* orient_counts, float* orient_values, int width, int height, int count,
                          float coordinate_scale, SiftHistogramSchedule schedule) override {
    launchAssignOrientations(keypoints, grad_mag, grad_angle, orient_counts, orient_values, width, height, count,
                             coordinate_scale, schedule);
  }
  void scoreAndBinOrientedJobs(const float* keypoints, const std::uint32_t* orient_counts, const float* orient_values,
                               float* job_x, float* job_y, float* job_sigma, float* job_angle, float* job_response,
                               std::uint32_t* job_bins, std::uint64_t* job_sort_keys, int count, int width,
                               int height) override {
    launchScoreAndBinOrientedJobs(keypoints, orient_counts, orient_values, job_x, job_y, job_sigma, job_angle,
                                  job_response, job_bins, job_sort_keys, count, width, height);
  }
  void buildDescriptorsRootsift(const float* job_x, const float* job_y, const float* job_sigma,
                                const float* job_angle, const float* grad_mag, const float* grad_angle,
                                float* descriptors, int count, int width, int height, bool root_sift,
                                SiftHistogramSchedule schedule) override {
    launchBuildDescriptorsRootsift(job_x, job_y, job_sigma, job_angle, grad_mag, grad_angle, descriptors, count,
                                   width, height, root_sift, schedule);
  }
  void packDescriptorsFp16(const float* descriptors, std::uint16_t* packed, int count, int dimension) override {
    launchPackDescriptorsFp16(descriptors, packed, count, dimension);
  }
  void itqCenterProject(const float* descriptors, const float* mean, const float* components, float* projected,
                        int rows, int d, int k) override {
    itq_encoding::launchItqCenterProject(descriptors, mean, components, projected, rows, d, k);
  }
  void itqRotate(const float* projected, const float* rotation, float* rotated, int rows, int k, int bd,
                 int blocks) override {
    itq_encoding::launchItqRotate(projected, rotation, rotated, rows, k, bd, blocks);
  }
  void itqPackBinary(const float* rotated, std::uint8_t* packed, int rows, int bits) override {
    itq_encoding::launchItqPackBinary(rotated, packed, rows, bits);
  }
};

}  // namespace

std::shared_ptr<CudaSiftDevice> cudaRuntimeSiftDevice() {
  static const std::shared_ptr<CudaSiftDevice> device = std::make_shared<CudaRuntimeSiftDevice>();
  return device;
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
