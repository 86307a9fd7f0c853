#pragma once

// Records shared by the SIFT kernels of both GPU back ends and their CPU reference: the layouts of
// the candidate and refined-keypoint buffers and the parameter record of the stable compaction.
// Plain 32-bit fields only, so that CUDA kernels, Vulkan shaders and host code read the same bytes.

#include <cstdint>

namespace halvestra::algorithms::keypoints_detector::kernel_contract {

// Gaussian levels of one octave (three scales per octave plus three).
inline constexpr int kBaselineGaussianLevelsPerOctave = 6;
// Difference-of-Gaussians levels of one octave.
inline constexpr int kBaselineDogLevelsPerOctave = 5;
// Extremum flag levels of one octave (centre DoG layers 1, 2 and 3).
inline constexpr int kBaselineFlagLevelsPerOctave = 3;

// 32-bit words of a PackedCandidate.
inline constexpr int kPackedCandidateFieldCount = 3;
// 32-bit words of a RefinedKeypointRecord.
inline constexpr int kRefinedKeypointFieldCount = 6;

struct PackedCandidate {
  // Column in octave pixels.
  std::int32_t x;
  // Row in octave pixels.
  std::int32_t y;
  // The flag byte of that pixel (1 from the extremum kernel).
  std::uint32_t flag;
};
static_assert(sizeof(PackedCandidate) == 4 * kPackedCandidateFieldCount);

struct RefinedKeypointRecord {
  // Refined column in input-image pixels.
  float x;
  // Refined row in input-image pixels.
  float y;
  // Scale in input-image pixels.
  float sigma;
  // Flag level (0, 1 or 2) that produced the candidate.
  float flag_level;
  // Interpolated DoG value at the refined position, signed.
  float response;
  // 1 for an accepted keypoint, 0 for a rejected one.
  float valid;
};
static_assert(sizeof(RefinedKeypointRecord) == 4 * kRefinedKeypointFieldCount);

// What a rejected candidate's slot holds.
inline constexpr RefinedKeypointRecord kRejectedRefinedRecord{0.0F, 0.0F, -1.0F, 0.0F, 0.0F, 0.0F};

enum class Input : std::int32_t {
  // A flag plane; slot = y * width + x.
  Flags = 0,
  // An array of RefinedKeypointRecord; slot = list index.
  Refined = 1,
};

struct StableCompactParameters {
  // Input slots (pixels of the flag plane, or records).
  std::int32_t count;
  // Plane width, to turn a flag slot into (x, y).
  std::int32_t width;
  // Plane height in rows; refined records whose row lies outside [0, height) are dropped.
  std::int32_t height;
  // What the slots are.
  Input input;
};
static_assert(sizeof(StableCompactParameters) == 16);

// The Gaussian levels of one octave as the refinement reads them (dense planes of one size). All six
// are bound, so that every flag level finds both of its scale neighbours (DoG k = level k+1 - level k).
struct GaussianOctaveLevels {
  const float* level[kBaselineGaussianLevelsPerOctave];
};

}  // namespace halvestra::algorithms::keypoints_detector::kernel_contract

namespace halvestra::algorithms::keypoints_detector {

using Candidate = kernel_contract::PackedCandidate;
using RefinedRecord = kernel_contract::RefinedKeypointRecord;

}  // namespace halvestra::algorithms::keypoints_detector
