#pragma once

// The stages of the SIFT CPU reference, each a plain loop of one kernel's per-element body over its
// output (rows in parallel), or, for the cooperative kernels, an emulation that runs the kernel's
// phases lane by lane between its barriers. SiftReferencePipeline chains them; tests call them alone.

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/keypoints_detector/kernels/sift_descriptor_bodies.h"
#include "algorithms/keypoints_detector/sift_execution_policy.h"
#include "algorithms/keypoints_detector/sift_kernel_contract.h"
#include "algorithms/keypoints_detector/sift_reference_pipeline.h"
#include "base/image/image.h"

namespace halvestra::algorithms::sift_reference {

using keypoints_detector::Candidate;
using keypoints_detector::RefinedRecord;
using keypoints_detector::kernel_contract::StableCompactParameters;
using keypoints_detector::kernel_contract::GaussianOctaveLevels;
using keypoints_detector::kernels::SiftKernelFlavor;

// Kernel grids: each runs one kernel's whole launch on the host over raw dense planes, with the
// kernel's arguments in the kernel's order. Element-wise kernels run their per-element bodies (rows in
// parallel); the row counters and row-atomic scatters take their atomic claims one slot after another
// in ascending slot order (a valid order of the GPU's, and the one the stages below rely on); the
// block kernels run every block with its phases lane by lane between the barriers. The SiftPlane
// stages below and the emulated CUDA device of the tests are built on them.

// 010.
void grayU8ToF32Grid(const std::uint8_t* src, float* dst, std::int32_t width, std::int32_t height,
                     std::int32_t src_pitch_bytes);
// 040.
void gaussianBlurHorizontalGrid(const float* src, float* dst, const float* weights, std::int32_t radius,
                                std::int32_t width, std::int32_t height, std::int32_t pitch_bytes);
// 050.
void gaussianBlurVerticalGrid(const float* src, float* dst, const float* weights, std::int32_t radius,
                              std::int32_t width, std::int32_t height, std::int32_t pitch_bytes);
// 030: the dense (src_width / 2) x (src_height / 2) plane.
void downsampleOctaveBaseGrid(const float* src, float* dst, std::int32_t src_width, std::int32_t src_height,
                              std::int32_t src_pitch_bytes);
// 060.
void buildDogGrid(const float* lower, const float* upper, float* dog, std::int32_t width, std::int32_t height,
                  std::int32_t pitch_bytes);
// 070.
void detectExtremaFlagsGrid(const float* prev, const float* cur, const float* next, std::uint8_t* flags,
                            float threshold, std::int32_t width, std::int32_t height, std::int32_t pitch_bytes);
// 080: adds to row_counts and total, which the caller cleared.
void countCandidateRowsGrid(const std::uint8_t* flags, std::int32_t* row_counts, std::int32_t* total,
                            std::int32_t width, std::int32_t height);
// 090: claims slots from row_cursor (the exclusive row prefix).
void scatterCandidateRowsGrid(const std::uint8_t* flags, std::int32_t* row_cursor, Candidate* candidates,
                              std::int32_t width, std::int32_t height);
// 085: one count per tile of 256 slots.
void stableTileCountsGrid(const std::uint8_t* flags, const RefinedRecord* records, std::int32_t* tile_counts,
                          const StableCompactParameters& params);
// 095.
void stableCompactScatterGrid(const std::uint8_t* flags, const RefinedRecord* records,
                              const std::int32_t* tile_offsets, Candidate* candidates_out,
                              RefinedRecord* records_out, const StableCompactParameters& params);
// 100.
void refineKeypointsGrid(const GaussianOctaveLevels& levels, const Candidate* candidates, RefinedRecord* refined,
                         std::int32_t width, std::int32_t height, std::int32_t count, std::int32_t flag_level,
                         float octave_scale, float sigma_base, float edge_ratio, float contrast_threshold);
// 110: adds to row_counts and total, which the caller cleared.
void countRefinedRowsGrid(const RefinedRecord* refined, std::int32_t* row_counts, std::int32_t* total,
                          std::int32_t count, std::int32_t height);
// 120: claims slots from row_cursor.
void scatterRefinedRowsGrid(const RefinedRecord* refined, std::int32_t* row_cursor, RefinedRecord* out,
                            std::int32_t count, std::int32_t height);
// 130.
void computeGradientsGrid(const float* image, float* grad_mag, float* grad_angle, std::int32_t width,
                          std::int32_t height);
// 140: one block per keypoint row (four floats each).
void assignOrientationsGrid(const float* keypoints, const float* grad_mag, const float* grad_angle,
                            std::uint32_t* orient_counts, float* orient_values, std::int32_t width,
                            std::int32_t height, std::int32_t count, float coordinate_scale,
                            SiftHistogramAccumulation accumulation, SiftKernelFlavor flavor);
// 150: the jobs of slots 4k + o with o < orient_counts[k]; empty slots are not written.
void scoreOrientedJobsGrid(const float* keypoints, const std::uint32_t* orient_counts, const float* orient_values,
                           float* job_x, float* job_y, float* job_sigma, float* job_angle, float* job_response,
                           std::uint32_t* job_bins, std::uint64_t* job_sort_keys, std::int32_t count,
                           std::int32_t width, std::int32_t height);
// 180: one block per job, 128 floats each.
void buildDescriptorsGrid(const float* job_x, const float* job_y, const float* job_sigma, const float* job_angle,
                          const float* grad_mag, const float* grad_angle, float* descriptors, std::int32_t count,
                          std::int32_t width, std::int32_t height, bool root_sift,
                          SiftHistogramAccumulation accumulation, SiftKernelFlavor flavor);
// 190 (or the Vulkan host packing) over element_count floats.
void packDescriptorsGrid(const float* descriptors, std::uint16_t* packed, std::int32_t element_count,
                         SiftHalfRounding rounding);

// Stages over whole planes and lists.

// 010: a Gray8 image on the 0 to 255 scale, or a copy of a Gray32f image.
SiftPlane grayToFloat(const base::image::Image& image);

// 040 then 050 with one weight table (2 * radius + 1 entries).
SiftPlane gaussianBlur(const SiftPlane& source, std::span<const float> weights);

// 030: every second sample of every second row.
SiftPlane downsampleOctaveBase(const SiftPlane& source);

// 060: upper minus lower.
SiftPlane differenceOfGaussians(const SiftPlane& lower, const SiftPlane& upper);

// 070 over three DoG layers of one size.
std::vector<std::uint8_t> extremumFlags(const SiftPlane& prev, const SiftPlane& cur, const SiftPlane& next,
                                        float threshold);

// 085: per-tile kept counts, each block's inclusive scan run lane by lane.
std::vector<std::int32_t> stableTileCounts(const std::uint8_t* flags, const RefinedRecord* records,
                                           const StableCompactParameters& params);

// 095: the order-preserving scatter with the given exclusive tile offsets.
void stableCompactScatter(const std::uint8_t* flags, const RefinedRecord* records,
                          std::span<const std::int32_t> tile_offsets, const StableCompactParameters& params,
                          Candidate* candidates_out, RefinedRecord* records_out);

// 080 + 090 (row counts, host prefix, row scatter in ascending x) or 085 + host offsets + 095.
std::vector<Candidate> compactCandidates(std::span<const std::uint8_t> flags, std::int32_t width,
                                         std::int32_t height, SiftEmissionOrder emission);

// 100 over a candidate list, with all six Gaussian levels of the octave.
std::vector<RefinedRecord> refineCandidates(std::span<const SiftPlane* const> gaussian,
                                            std::span<const Candidate> candidates, std::int32_t flag_level,
                                            float octave_scale, float sigma_base, float edge_ratio,
                                            float contrast_threshold);

// 110 + 120 (rows of the input image, record order inside a row) or 085 + host offsets + 095 over the
// records (record order). octave_width is the compaction's width parameter.
std::vector<RefinedRecord> compactRefined(std::span<const RefinedRecord> refined, std::int32_t octave_width,
                                          std::int32_t image_height, SiftEmissionOrder emission);

// 130.
void computeGradients(const SiftPlane& level, SiftPlane& magnitude, SiftPlane& angle);

// 140 over keypoint rows (four floats each): counts (0 .. 4) and four orientation slots per row.
void assignOrientations(std::span<const float> keypoint_rows, const SiftPlane& magnitude, const SiftPlane& angle,
                        float coordinate_scale, SiftHistogramAccumulation accumulation, SiftKernelFlavor flavor,
                        std::vector<std::uint32_t>& counts, std::vector<float>& values);

// 150 over every slot: slot 4k + o holds the job of orientation o of row k, zeroed when o >= counts[k].
std::vector<keypoints_detector::kernels::OrientedJob> scoreOrientedJobs(std::span<const float> keypoint_rows,
                                                                       std::span<const std::uint32_t> counts,
                                                                       std::span<const float> values,
                                                                       std::int32_t width, std::int32_t height);

// 180: 128 floats per job.
std::vector<float> buildDescriptors(std::span<const SiftDescriptorJob> jobs, const SiftPlane& magnitude,
                                    const SiftPlane& angle, bool root_sift, SiftHistogramAccumulation accumulation,
                                    SiftKernelFlavor flavor);

// 190 (or the Vulkan host packing): one descriptor of 128 floats to half precision.
SiftDescriptor packDescriptor(const float* values, SiftHalfRounding rounding);

}  // namespace halvestra::algorithms::sift_reference
