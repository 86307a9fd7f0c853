#include "algorithms/sfm/insertion/cheap_evidence_storage.h"

#include <bit>

#include "algorithms/sfm/insertion/camera_insertion_evidence.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

ConnectedCandidateSet::ConnectedCandidateSet(std::uint64_t candidates, bool bitset, bool verify)
    : candidates_(candidates), bitset_(bitset), verify_(verify) {
  if (bitset_ && candidates_ > 0U) {
    words_.assign(static_cast<std::size_t>((candidates_ + 63U) / 64U), 0U);
  }
}

void ConnectedCandidateSet::insert(std::uint64_t candidate, std::int32_t image_id) {
  if (bitset_) {
    RASSERT(candidate < candidates_ && candidate / 64U < words_.size(), 0x011a77ef295f223aULL, candidate,
            candidates_);
    std::uint64_t& word = words_[static_cast<std::size_t>(candidate / 64U)];
    const std::uint64_t bit = std::uint64_t{1} << (candidate % 64U);
    const bool present = (word & bit) != 0U;
    if (verify_) {
      RASSERT(present == reference_.contains(image_id), 0xaca4c0aa3a4c970dULL, candidate, image_id);
    }
    if (!present) {
      RASSERT(cardinality_ < candidates_, 0x2c2ec39f6b7a7b47ULL, cardinality_, candidates_);
      word |= bit;
      ++cardinality_;
    }
  }
  if (!bitset_ || verify_) {
    reference_.insert(image_id);
  }
}

std::uint64_t ConnectedCandidateSet::size() const {
  if (verify_) {
    RASSERT(cardinality_ == reference_.size(), 0x6b1f0d3e2a9c4875ULL, cardinality_, reference_.size());
  }
  return bitset_ ? cardinality_ : static_cast<std::uint64_t>(reference_.size());
}

void ConnectedCandidateSet::merge(const ConnectedCandidateSet& other) {
  RASSERT(bitset_ && other.bitset_ && candidates_ == other.candidates_ && verify_ == other.verify_ &&
              words_.size() == other.words_.size(),
          0x93d4e1a7c0b25f68ULL, candidates_, other.candidates_);
  std::uint64_t cardinality = 0;
  for (std::size_t i = 0; i < words_.size(); ++i) {
    words_[i] |= other.words_[i];
    cardinality += static_cast<std::uint64_t>(std::popcount(words_[i]));
  }
  cardinality_ = cardinality;
  RASSERT(cardinality_ <= candidates_, 0x47a2c9e05d1b83f6ULL, cardinality_, candidates_);
  reference_.insert(other.reference_.begin(), other.reference_.end());
}

bool ConnectedCandidateSet::sameMembership(const ConnectedCandidateSet& other) const {
  if (candidates_ != other.candidates_ || bitset_ != other.bitset_ || verify_ != other.verify_ ||
      cardinality_ != other.cardinality_ || words_ != other.words_ || reference_.size() != other.reference_.size()) {
    return false;
  }
  for (const std::int32_t id : reference_) {
    if (!other.reference_.contains(id)) {
      return false;
    }
  }
  return true;
}

CheapConnectivityPlan planCheapConnectivity(std::uint64_t candidates, std::uint64_t row_sets, std::uint64_t copies) {
  RASSERT(row_sets > 0 && copies > 0, 0x5c83f2b1e9a4d076ULL, row_sets, copies);
  CheapConnectivityPlan plan;
  plan.candidates = candidates;
  plan.row_sets = row_sets;
  plan.copies = copies;
  plan.words_per_row = (candidates + 63U) / 64U;
  if (plan.words_per_row == 0U) {
    plan.fits = true;
    return plan;
  }
  if (plan.words_per_row <= kCheapConnectivityWordLimit &&
      candidates <= ((kCheapConnectivityWordLimit / plan.words_per_row) - 1U) / row_sets / copies) {
    plan.fits = true;
    plan.payload_bytes = plan.words_per_row * (candidates * row_sets * copies + 1U) * 8U;
  }
  return plan;
}

void resetCheapEvidenceWorkspace(CheapEvidenceWorkspace& workspace, std::size_t candidate_count,
                                 const ConnectedCandidateSet& prototype, std::int32_t moment_count) {
  workspace.scores.assign(candidate_count, CheapEvidenceScore{});
  workspace.future.assign(candidate_count, prototype);
  workspace.scratch.clear();
  workspace.scratch.reserve(candidate_count);
  workspace.temporal_scores.clear();
  workspace.temporal_future.clear();
  if (moment_count > 0) {
    const auto moments = static_cast<std::size_t>(moment_count);
    workspace.temporal_scores.assign(candidate_count, std::vector<CheapEvidenceScore>(moments));
    workspace.temporal_future.assign(candidate_count, std::vector<ConnectedCandidateSet>(moments, prototype));
  }
  workspace.active_seconds = 0.0;
}

namespace {

void addScore(CheapEvidenceScore& destination, const CheapEvidenceScore& source) {
  addCheapEvidenceCount(destination.existing_points, static_cast<std::uint64_t>(source.existing_points));
  addCheapEvidenceCount(destination.tracks, static_cast<std::uint64_t>(source.tracks));
  addCheapEvidenceCount(destination.registered_observations,
                        static_cast<std::uint64_t>(source.registered_observations));
  addCheapEvidenceCount(destination.future_tracks, static_cast<std::uint64_t>(source.future_tracks));
  addCheapEvidenceCount(destination.future_observations, static_cast<std::uint64_t>(source.future_observations));
}

}  // namespace

void mergeCheapEvidenceWorkspace(CheapEvidenceWorkspace& destination, const CheapEvidenceWorkspace& source) {
  RASSERT(destination.scores.size() == source.scores.size() && destination.future.size() == source.future.size() &&
              destination.scores.size() == destination.future.size() &&
              destination.temporal_scores.size() == source.temporal_scores.size() &&
              destination.temporal_future.size() == source.temporal_future.size(),
          0xd2e07b94a1c356f1ULL, destination.scores.size(), source.scores.size());
  for (std::size_t c = 0; c < destination.scores.size(); ++c) {
    addScore(destination.scores[c], source.scores[c]);
    destination.future[c].merge(source.future[c]);
  }
  for (std::size_t c = 0; c < destination.temporal_scores.size(); ++c) {
    RASSERT(destination.temporal_scores[c].size() == source.temporal_scores[c].size() &&
                destination.temporal_future[c].size() == source.temporal_future[c].size(),
            0x8f41a2d6c7e0b935ULL, c);
    for (std::size_t m = 0; m < destination.temporal_scores[c].size(); ++m) {
      addScore(destination.temporal_scores[c][m], source.temporal_scores[c][m]);
      destination.temporal_future[c][m].merge(source.temporal_future[c][m]);
    }
  }
}

bool sameCheapEvidence(const CheapEvidenceWorkspace& a, const CheapEvidenceWorkspace& b) {
  if (a.scores != b.scores || a.temporal_scores != b.temporal_scores || a.future.size() != b.future.size() ||
      a.temporal_future.size() != b.temporal_future.size()) {
    return false;
  }
  for (std::size_t c = 0; c < a.future.size(); ++c) {
    if (!a.future[c].sameMembership(b.future[c])) {
      return false;
    }
  }
  for (std::size_t c = 0; c < a.temporal_future.size(); ++c) {
    if (a.temporal_future[c].size() != b.temporal_future[c].size()) {
      return false;
    }
    for (std::size_t m = 0; m < a.temporal_future[c].size(); ++m) {
      if (!a.temporal_future[c][m].sameMembership(b.temporal_future[c][m])) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace halvestra::algorithms::sfm
