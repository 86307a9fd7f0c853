#pragma once

// The host launchers of the CUDA SIFT kernels, one per kernel, each defined in the unit of its kernel
// under cuda_kernels/. A launcher checks its guard, launches with the shape of
// cuda_sift_launch_geometry.h on the default stream of the calling thread's current device and
// returns; it reports nothing (a refused or failed launch shows at the next synchronisation).
// Arguments follow the kernel's order. Pointers are device addresses.
//
// Only CudaRuntimeSiftDevice calls these; the pipeline goes through the CudaSiftDevice interface.

#include <cstdint>

#include "algorithms/keypoints_detector/sift_execution_policy.h"
#include "algorithms/keypoints_detector/sift_kernel_contract.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

using kernel_contract::GaussianOctaveLevels;
using kernel_contract::StableCompactParameters;

// 010.
void launchGrayU8ToF32(const std::uint8_t* src, float* dst, int width, int height, int src_pitch_bytes);
// 040 and 050.
void launchGaussianBlurHorizontal(const float* src, float* dst, const float* weights, int radius, int width,
                                  int height, int pitch_bytes);
void launchGaussianBlurVertical(const float* src, float* dst, const float* weights, int radius, int width,
                                int height, int pitch_bytes);
// 030.
void launchDownsampleOctaveBase(const float* src, float* dst, int src_width, int src_height, int src_pitch_bytes);
// 060.
void launchBuildDog(const float* lower, const float* upper, float* dog, int width, int height, int pitch_bytes);
// 070.
void launchDetectExtremaFlags(const float* prev, const float* cur, const float* next, std::uint8_t* flags,
                              float threshold, int width, int height, int pitch_bytes);
// 080 and 090.
void launchCountCandidatesRows(const std::uint8_t* flags, int* row_counts, int* total, int width, int height);
void launchScatterCandidatesRows(const std::uint8_t* flags, int* row_cursor, Candidate* candidates, int width,
                                 int height);
// 085 and 095: the refined-record variant when params.input is Input::Refined.
void launchStableTileCounts(const std::uint8_t* flags, const RefinedRecord* records, int* tile_counts,
                            const StableCompactParameters& params);
void launchStableCompactScatter(const std::uint8_t* flags, const RefinedRecord* records, const int* tile_offsets,
                                Candidate* candidates_out, RefinedRecord* records_out,
                                const StableCompactParameters& params);
// 100, against all six Gaussian levels of the octave.
void launchRefineKeypoints(const GaussianOctaveLevels& levels, const Candidate* candidates, RefinedRecord* refined,
                           int width, int height, int count, int flag_level, float octave_scale, float sigma_base,
                           float edge_ratio, float contrast_threshold);
// 110 and 120.
void launchCountRefinedRows(const RefinedRecord* refined, int* row_counts, int* total, int count, int height);
void launchScatterRefinedKeypoints(const RefinedRecord* refined, int* row_cursor, RefinedRecord* out, int count,
                                   int height);
// 130.
void launchComputeGradients(const float* image, float* grad_mag, float* grad_angle, int width, int height);
// 140: the lane-private variant for SiftHistogramSchedule::Repeatable.
void launchAssignOrientations(const float* keypoints, const float* grad_mag, const float* grad_angle,
                              std::uint32_t* orient_counts, float* orient_values, int width, int height, int count,
                              float coordinate_scale, SiftHistogramSchedule schedule);
// 150.
void launchScoreAndBinOrientedJobs(const float* keypoints, const std::uint32_t* orient_counts,
                                   const float* orient_values, float* job_x, float* job_y, float* job_sigma,
                                   float* job_angle, float* job_response, std::uint32_t* job_bins,
                                   std::uint64_t* job_sort_keys, int count, int width, int height);
// 180: the lane-private variant, in a unit of its own, for SiftHistogramSchedule::Repeatable.
void launchBuildDescriptorsRootsift(const float* job_x, const float* job_y, const float* job_sigma,
                                    const float* job_angle, const float* grad_mag, const float* grad_angle,
                                    float* descriptors, int count, int width, int height, bool root_sift,
                                    SiftHistogramSchedule schedule);
void launchBuildDescriptorsRootsiftLanePrivate(const float* job_x, const float* job_y, const float* job_sigma,
                                               const float* job_angle, const float* grad_mag,
                                               const float* grad_angle, float* descriptors, int count, int width,
                                               int height, bool root_sift);
// 190: count descriptors of dimension floats each.
void launchPackDescriptorsFp16(const float* descriptors, std::uint16_t* packed, int count, int dimension);

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
