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
using keypoints_detector::kernels::SiftKernelFlavor;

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
