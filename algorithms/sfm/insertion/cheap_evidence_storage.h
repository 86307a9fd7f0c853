#pragma once

// The records of the cheap stage of camera insertion: five counters per candidate, the set of other
// candidates a candidate shares tracks with (bits over candidate slots, optionally with a hash set of
// image ids beside them as a cross-check, or the hash set alone when bits would not fit), the dense image
// table, the plan that decides whether the bitsets fit in memory, and the workspace each cheap worker
// fills on its own before the workspaces are folded together.
//
//   const CheapConnectivityPlan plan = planCheapConnectivity(candidates, 1, workers);
//   const ConnectedCandidateSet prototype(candidates, plan.fits, false);
//   CheapEvidenceWorkspace workspace = makeCheapEvidenceWorkspace(candidates, prototype, 0);
//   workspace.future[0].insert(3, image_of_candidate_3);
//
// Every counter grows only through addCheapEvidenceCount; every broken invariant raises
// RuntimeAssertError with the condition text.

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace halvestra::algorithms::sfm {

// The cheap score of one candidate. A track counts for a candidate when it is not excluded, sees the
// candidate (once, however often) and has at least one observation in a registered image.
struct CheapEvidenceScore {
  std::int32_t existing_points = 0;          // such tracks that already carry a point
  std::int32_t tracks = 0;                   // such tracks
  std::int32_t registered_observations = 0;  // their observations in registered images
  std::int32_t future_tracks = 0;            // such tracks that also see another candidate
  std::int32_t future_observations = 0;      // over those, the other distinct candidates each sees

  friend bool operator==(const CheapEvidenceScore&, const CheapEvidenceScore&) = default;
};

// The other candidates one candidate shares tracks with. Bitset form: bit (slot mod 64) of word
// (slot / 64) per candidate slot, with reference_ kept beside the bits when verify_ is set; hash form:
// reference_ alone. verify_ is only meaningful with bitset_.
class ConnectedCandidateSet {
 public:
  ConnectedCandidateSet() = default;
  // candidates slots, all empty; words only in bitset form with at least one slot.
  ConnectedCandidateSet(std::uint64_t candidates, bool bitset, bool verify);

  // Adds the candidate of that slot with its image id.
  void insert(std::uint64_t candidate, std::int32_t image_id);
  // Number of members.
  std::uint64_t size() const;
  // Unites another bitset set of the same slot count and verify switch into this one.
  void merge(const ConnectedCandidateSet& other);
  // Same slot count, form, verify switch, cardinality, words and reference ids.
  bool sameMembership(const ConnectedCandidateSet& other) const;

  std::uint64_t candidates() const { return candidates_; }
  bool bitset() const { return bitset_; }
  bool verify() const { return verify_; }
  const std::vector<std::uint64_t>& words() const { return words_; }
  const std::unordered_set<std::int32_t>& reference() const { return reference_; }

 private:
  std::uint64_t candidates_ = 0;              // number of candidate slots
  bool bitset_ = false;                       // members are stored as bits
  bool verify_ = false;                       // reference_ is held beside the bits and checked
  std::uint64_t cardinality_ = 0;             // set bits
  std::vector<std::uint64_t> words_;          // ceil(candidates_ / 64) words in bitset form
  std::unordered_set<std::int32_t> reference_;  // member image ids (hash form, or with verify_)
};

// The name the cheap-stage counting uses for the same set.
using CheapConnectivitySet = ConnectedCandidateSet;

// One slot of the dense image table, indexed by image id.
struct CheapEvidenceImageSlot {
  std::int64_t candidate = -1;  // candidate index, -1 when the image is no candidate
  bool registered = false;      // the image is registered
};

// Bytes one slot counts for in the image-index line.
inline constexpr std::uint64_t kCheapEvidenceImageSlotBytes = 16;
// Largest number of dense image slots.
inline constexpr std::uint64_t kCheapEvidenceImageSlotLimit = 65536;
// Largest number of 64-bit words all connectivity bitsets of one cheap stage may take (64 MiB).
inline constexpr std::uint64_t kCheapConnectivityWordLimit = 8388608;
inline constexpr std::uint64_t kCheapConnectivityPayloadLimitBytes = kCheapConnectivityWordLimit * 8U;

// Whether the connectivity sets of one cheap stage fit as bitsets.
struct CheapConnectivityPlan {
  std::uint64_t candidates = 0;     // candidate slots per set
  std::uint64_t row_sets = 0;       // sets per candidate: 1, or 1 + moments for a time series
  std::uint64_t copies = 0;         // workspaces: workers, plus one for a serial shadow
  std::uint64_t words_per_row = 0;  // ceil(candidates / 64)
  std::uint64_t payload_bytes = 0;  // bytes of all words when the plan fits, else 0
  bool fits = false;                // the bitsets stay within kCheapConnectivityWordLimit
};

// row_sets and copies must be positive.
CheapConnectivityPlan planCheapConnectivity(std::uint64_t candidates, std::uint64_t row_sets, std::uint64_t copies);

// The workspace of one cheap worker.
struct CheapEvidenceWorkspace {
  std::vector<CheapEvidenceScore> scores;                          // one per candidate
  std::vector<std::vector<CheapEvidenceScore>> temporal_scores;    // per candidate, one per moment
  std::vector<ConnectedCandidateSet> future;                       // one per candidate
  std::vector<std::vector<ConnectedCandidateSet>> temporal_future;  // per candidate, one per moment
  std::vector<std::size_t> scratch;                                // candidate indices of the track in hand
  double active_seconds = 0.0;                                     // wall time of the worker's job
};

// Sizes a workspace for candidate_count candidates (and moment_count moments per candidate when positive):
// zeroed scores, copies of the empty prototype set, scratch reserved for the candidate count.
void resetCheapEvidenceWorkspace(CheapEvidenceWorkspace& workspace, std::size_t candidate_count,
                                 const ConnectedCandidateSet& prototype, std::int32_t moment_count);

// Folds source into destination: every counter added with addCheapEvidenceCount, every set merged.
// Both must have the same shape (RuntimeAssertError otherwise); the active time is not touched.
void mergeCheapEvidenceWorkspace(CheapEvidenceWorkspace& destination, const CheapEvidenceWorkspace& source);

// Equal scores everywhere and the same membership of every set.
bool sameCheapEvidence(const CheapEvidenceWorkspace& a, const CheapEvidenceWorkspace& b);

}  // namespace halvestra::algorithms::sfm
