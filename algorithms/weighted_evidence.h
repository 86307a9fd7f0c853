#pragma once

// Correspondence evidence: where one correspondence (a match of two keypoints, a track, a 2D-3D pair)
// came from and how much it counts. Natural feature matches count exactly 1. Correspondences built from
// detected fiducials count a weight of their own, a multiple of 1/2520 of at most 40, and carry a
// semantic group (one per physical fiducial feature) so that many correspondences of one fiducial do
// not pass for independent support.
//
// Sums that must be exact (support counts) are kept in integer units of 1/2520; 2520 is divisible by
// every integer from 1 to 10, so the usual fractional weights are whole unit counts.
//
// An evidence list is either empty (every correspondence natural, weight 1) or index-aligned with the
// correspondences it describes. Masks hold one byte per correspondence, nonzero meaning set. Invalid
// evidence met by any walk is an assertion failure; nothing here skips or repairs it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvestra::algorithms {

enum class CorrespondenceEvidenceSource : std::uint8_t {
  NaturalFeature = 0,    // a descriptor match
  FiducialGeometry = 1,  // a correspondence derived from a detected fiducial
};

// The group of natural evidence: no fiducial feature.
inline constexpr std::uint64_t kNoSemanticEvidenceGroup = 0;

// Weight units per weight 1.0.
inline constexpr std::uint64_t kCorrespondenceWeightUnitScale = 2520;

// The largest weight a fiducial correspondence may carry.
inline constexpr double kMaximumFiducialEvidenceWeight = 40.0;

// One correspondence's evidence; default-constructed it is natural evidence.
struct CorrespondenceEvidence {
  CorrespondenceEvidenceSource source = CorrespondenceEvidenceSource::NaturalFeature;  // where it came from
  double weight = 1.0;                                   // how much it counts
  std::uint64_t semantic_group = kNoSemanticEvidenceGroup;  // fiducial group, 0 for natural evidence

  friend bool operator==(const CorrespondenceEvidence&, const CorrespondenceEvidence&) = default;
};

// Natural: weight exactly 1 and no group. Fiducial: finite weight in (0, 40], a multiple of 1/2520
// within 1e-9 units, and a group. Any other source is invalid.
bool validCorrespondenceEvidence(const CorrespondenceEvidence& evidence) noexcept;

// True when some entry is not natural or has a weight other than exactly 1 (NaN counts as other). Callers
// work in weighted mode only then, so natural-only evidence never changes a result.
bool hasWeightedCorrespondenceEvidence(std::span<const CorrespondenceEvidence> evidence) noexcept;

// The weight in units of 1/2520. The weight must be finite, positive and a whole number of units
// (within 1e-9), and the unit count must fit 64 bits.
std::uint64_t correspondenceWeightUnits(double weight);

// current_units plus the units of the weight; overflow is an assertion failure.
std::uint64_t addCorrespondenceWeightUnits(std::uint64_t current_units, double weight);

// The unit total as whole support; the total must be an exact multiple of 2520.
std::size_t materializeCorrespondenceSupport(std::uint64_t units);

// The sum of all weights (0 for an empty span); every entry must be valid.
double totalEvidenceWeight(std::span<const CorrespondenceEvidence> evidence);

// The sum of the weights of the entries whose mask byte is set; every entry must be valid.
double inlierEvidenceWeight(std::span<const CorrespondenceEvidence> evidence,
                            std::span<const std::uint8_t> inliers);

// The number of distinct groups among the selected fiducial entries; every entry must be valid.
std::size_t distinctFiducialEvidenceGroups(std::span<const CorrespondenceEvidence> evidence,
                                           std::span<const std::uint8_t> selected);

// The number of distinct groups among the sampled fiducial entries (repeated indices count once).
std::size_t distinctFiducialEvidenceGroupsInSample(std::span<const CorrespondenceEvidence> evidence,
                                                   std::span<const std::uint64_t> sample);

// Draws sample_size distinct indices with probability proportional to weight, returned in draw order.
// When every weight is a whole number an entry counts its weight (natural entries 1), otherwise its
// units (natural entries 2520). Each draw advances *state by one SplitMix64 step.
std::vector<std::uint64_t> sampleCorrespondenceEvidenceWithoutReplacement(
    std::span<const CorrespondenceEvidence> evidence, std::size_t sample_size, std::uint64_t* state);

}  // namespace halvestra::algorithms
