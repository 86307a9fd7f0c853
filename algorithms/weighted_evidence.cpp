#include "algorithms/weighted_evidence.h"

#include <cmath>
#include <limits>
#include <set>

#include "base/core/rassert.h"

namespace halvestra::algorithms {
namespace {

constexpr double kUnitTolerance = 1e-9;
// 2^64: the first unit count that no longer fits 64 bits.
constexpr double kUnitCountLimit = 18446744073709551616.0;

// The weight scaled to units and rounded, halves away from zero.
double roundedUnits(double weight, double* scaled) {
  *scaled = weight * static_cast<double>(kCorrespondenceWeightUnitScale);
  return std::round(*scaled);
}

// One SplitMix64 step: advances the state and returns the mixed output.
std::uint64_t splitMix64Next(std::uint64_t* state) {
  *state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = *state;
  z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31U);
}

void requireValid(const CorrespondenceEvidence& item) {
  RASSERT(validCorrespondenceEvidence(item), 0xf273ba460b5e085dULL, static_cast<int>(item.source), item.weight,
          item.semantic_group);
}

}  // namespace

bool validCorrespondenceEvidence(const CorrespondenceEvidence& evidence) noexcept {
  if (!std::isfinite(evidence.weight) || evidence.weight <= 0.0) {
    return false;
  }
  switch (evidence.source) {
    case CorrespondenceEvidenceSource::NaturalFeature:
      return evidence.weight == 1.0 && evidence.semantic_group == kNoSemanticEvidenceGroup;
    case CorrespondenceEvidenceSource::FiducialGeometry: {
      if (evidence.weight > kMaximumFiducialEvidenceWeight || evidence.semantic_group == kNoSemanticEvidenceGroup) {
        return false;
      }
      double scaled = 0.0;
      const double rounded = roundedUnits(evidence.weight, &scaled);
      return std::abs(scaled - rounded) <= kUnitTolerance;
    }
  }
  return false;
}

bool hasWeightedCorrespondenceEvidence(std::span<const CorrespondenceEvidence> evidence) noexcept {
  for (const CorrespondenceEvidence& item : evidence) {
    // A NaN weight fails the comparison and counts as weighted.
    if (item.source != CorrespondenceEvidenceSource::NaturalFeature || !(item.weight == 1.0)) {
      return true;
    }
  }
  return false;
}

std::uint64_t correspondenceWeightUnits(double weight) {
  double scaled = 0.0;
  const double rounded = roundedUnits(weight, &scaled);
  // 2^64 itself is excluded: converting it to a 64-bit count would be undefined.
  RASSERT(std::isfinite(weight) && weight > 0.0 && std::abs(scaled - rounded) <= kUnitTolerance &&
              rounded < kUnitCountLimit,
          0x1a5a2d3d8abbb646ULL, weight, scaled, rounded);
  return static_cast<std::uint64_t>(rounded);
}

std::uint64_t addCorrespondenceWeightUnits(std::uint64_t currentUnits, double weight) {
  const std::uint64_t added = correspondenceWeightUnits(weight);
  RASSERT(currentUnits <= std::numeric_limits<std::uint64_t>::max() - added, 0xed3b02566e209674ULL, currentUnits, added,
          weight);
  return currentUnits + added;
}

std::size_t materializeCorrespondenceSupport(std::uint64_t units) {
  RASSERT(units % kCorrespondenceWeightUnitScale == 0U &&
              units / kCorrespondenceWeightUnitScale <= std::numeric_limits<std::size_t>::max(),
          0x90186a2884da581dULL, units);
  return static_cast<std::size_t>(units / kCorrespondenceWeightUnitScale);
}

double totalEvidenceWeight(std::span<const CorrespondenceEvidence> evidence) {
  double result = 0.0;
  for (const CorrespondenceEvidence& item : evidence) {
    requireValid(item);
    result += item.weight;
    RASSERT(std::isfinite(result), 0x64ccc28b1dc644f4ULL, result);
  }
  return result;
}

double inlierEvidenceWeight(std::span<const CorrespondenceEvidence> evidence,
                            std::span<const std::uint8_t> inliers) {
  RASSERT(evidence.size() == inliers.size(), 0x2919af55e3ac0695ULL, evidence.size(), inliers.size());
  double result = 0.0;
  for (std::size_t index = 0; index < evidence.size(); ++index) {
    requireValid(evidence[index]);
    if (inliers[index] != 0U) {
      result += evidence[index].weight;
    }
    RASSERT(std::isfinite(result), 0x345c0193c8bb642cULL, result, index);
  }
  return result;
}

std::size_t distinctFiducialEvidenceGroups(std::span<const CorrespondenceEvidence> evidence,
                                           std::span<const std::uint8_t> selected) {
  RASSERT(evidence.size() == selected.size(), 0x0c5eb2c1cbc16766ULL, evidence.size(), selected.size());
  std::set<std::uint64_t> groups;
  for (std::size_t index = 0; index < evidence.size(); ++index) {
    const CorrespondenceEvidence& item = evidence[index];
    requireValid(item);
    if (selected[index] != 0U && item.source == CorrespondenceEvidenceSource::FiducialGeometry) {
      groups.insert(item.semantic_group);
    }
  }
  return groups.size();
}

std::size_t distinctFiducialEvidenceGroupsInSample(std::span<const CorrespondenceEvidence> evidence,
                                                   std::span<const std::uint64_t> sample) {
  std::set<std::uint64_t> groups;
  for (const std::uint64_t index : sample) {
    RASSERT(index < evidence.size(), 0x43f346f3c1a1bccdULL, index, evidence.size());
    const CorrespondenceEvidence& item = evidence[index];
    requireValid(item);
    if (item.source == CorrespondenceEvidenceSource::FiducialGeometry) {
      groups.insert(item.semantic_group);
    }
  }
  return groups.size();
}

std::vector<std::uint64_t> sampleCorrespondenceEvidenceWithoutReplacement(
    std::span<const CorrespondenceEvidence> evidence, std::size_t sample_size, std::uint64_t* state) {
  RASSERT(state != nullptr && sample_size <= evidence.size(), 0x52e52ea851451f20ULL, sample_size, evidence.size());

  // One unit rule for the whole call: whole weights count as themselves, otherwise every entry counts
  // its 1/2520 units.
  bool whole_weights = true;
  for (const CorrespondenceEvidence& item : evidence) {
    if (!(std::floor(item.weight) == item.weight)) {
      whole_weights = false;
      break;
    }
  }
  // Called only after the entry was asserted valid, so the weight is finite, positive and at most 40.
  const auto unitsOf = [whole_weights](const CorrespondenceEvidence& item) -> std::uint64_t {
    return whole_weights ? static_cast<std::uint64_t>(item.weight) : correspondenceWeightUnits(item.weight);
  };

  std::vector<std::uint8_t> chosen_mask(evidence.size(), 0U);
  std::vector<std::uint64_t> result;
  result.reserve(sample_size);
  for (std::size_t draw = 0; draw < sample_size; ++draw) {
    std::uint64_t total = 0;
    for (std::size_t index = 0; index < evidence.size(); ++index) {
      if (chosen_mask[index] != 0U) {
        continue;
      }
      const CorrespondenceEvidence& item = evidence[index];
      requireValid(item);
      const std::uint64_t weight = unitsOf(item);
      RASSERT(total <= std::numeric_limits<std::uint64_t>::max() - weight, 0xb4105f5797184a0cULL, total, weight, index);
      total += weight;
    }
    RASSERT(total > 0U, 0xf3f69296fc8ca5ceULL, total, draw);

    std::uint64_t remaining = splitMix64Next(state) % total;
    std::size_t chosen = evidence.size();
    for (std::size_t index = 0; index < evidence.size(); ++index) {
      if (chosen_mask[index] != 0U) {
        continue;
      }
      const std::uint64_t units = unitsOf(evidence[index]);
      if (units > remaining) {
        chosen = index;
        break;
      }
      remaining -= units;
    }
    RASSERT(chosen < evidence.size(), 0x340425b3c64119c2ULL, chosen, evidence.size(), remaining);
    chosen_mask[chosen] = 1U;
    result.push_back(chosen);
  }
  return result;
}

}  // namespace halvestra::algorithms
