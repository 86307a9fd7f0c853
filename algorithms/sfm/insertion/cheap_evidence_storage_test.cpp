#include "algorithms/sfm/insertion/cheap_evidence_storage.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

TEST(ConnectedCandidateSetTest, WordsFollowTheSlotCount) {
  EXPECT_TRUE(ConnectedCandidateSet(0, true, false).words().empty());
  EXPECT_EQ(ConnectedCandidateSet(1, true, false).words().size(), 1U);
  EXPECT_EQ(ConnectedCandidateSet(64, true, false).words().size(), 1U);
  EXPECT_EQ(ConnectedCandidateSet(65, true, false).words().size(), 2U);
  EXPECT_TRUE(ConnectedCandidateSet(65, false, false).words().empty());
}

TEST(ConnectedCandidateSetTest, RepeatedInsertCountsOnceInEveryForm) {
  for (const auto& [bitset, verify] : {std::pair{true, false}, std::pair{true, true}, std::pair{false, false}}) {
    ConnectedCandidateSet set(70, bitset, verify);
    set.insert(3, 103);
    set.insert(3, 103);
    set.insert(69, 169);
    EXPECT_EQ(set.size(), 2U) << bitset << verify;
    if (bitset) {
      EXPECT_EQ(set.words()[0], std::uint64_t{1} << 3U);
      EXPECT_EQ(set.words()[1], std::uint64_t{1} << 5U);
    }
    EXPECT_EQ(set.reference().size(), (!bitset || verify) ? 2U : 0U);
  }
}

TEST(ConnectedCandidateSetTest, InsertChecksItsSlotAndTheReference) {
  ConnectedCandidateSet set(64, true, true);
  EXPECT_THROW(set.insert(64, 1), RuntimeAssertError);
  set.insert(1, 11);
  // The same slot under another image id disagrees with the reference.
  EXPECT_THROW(set.insert(1, 12), RuntimeAssertError);
  // A new slot whose image id is already a member disagrees too.
  EXPECT_THROW(set.insert(2, 11), RuntimeAssertError);
}

TEST(ConnectedCandidateSetTest, MergeUnitesAndRecounts) {
  ConnectedCandidateSet a(130, true, true);
  ConnectedCandidateSet b(130, true, true);
  a.insert(0, 10);
  a.insert(129, 1290);
  b.insert(64, 640);
  ConnectedCandidateSet disjoint = a;
  disjoint.merge(b);
  EXPECT_EQ(disjoint.size(), 3U);
  ConnectedCandidateSet same = a;
  same.merge(a);
  EXPECT_EQ(same.size(), 2U);
  EXPECT_TRUE(same.sameMembership(a));
  EXPECT_FALSE(disjoint.sameMembership(a));

  ConnectedCandidateSet unverified(130, true, false);
  EXPECT_THROW(unverified.merge(a), RuntimeAssertError);     // different verify switch
  ConnectedCandidateSet other_size(131, true, true);
  EXPECT_THROW(other_size.merge(a), RuntimeAssertError);     // different slot count
  ConnectedCandidateSet hash(130, false, false);
  EXPECT_THROW(hash.merge(hash), RuntimeAssertError);        // hash form cannot merge
  EXPECT_THROW(unverified.merge(hash), RuntimeAssertError);
}

TEST(ConnectedCandidateSetTest, SameMembershipComparesFormAndReference) {
  ConnectedCandidateSet hash_a(8, false, false);
  ConnectedCandidateSet hash_b(8, false, false);
  hash_a.insert(1, 5);
  hash_b.insert(2, 5);  // the hash form knows image ids, not slots
  EXPECT_TRUE(hash_a.sameMembership(hash_b));
  hash_b.insert(3, 6);
  EXPECT_FALSE(hash_a.sameMembership(hash_b));
  ConnectedCandidateSet bits(8, true, false);
  bits.insert(1, 5);
  EXPECT_FALSE(bits.sameMembership(hash_a));
  EXPECT_EQ(hash_a.size(), 1U);
}

TEST(CheapConnectivityPlanTest, PlansFromTheWordLimit) {
  const CheapConnectivityPlan empty = planCheapConnectivity(0, 1, 1);
  EXPECT_TRUE(empty.fits);
  EXPECT_EQ(empty.payload_bytes, 0U);
  EXPECT_EQ(empty.words_per_row, 0U);

  const CheapConnectivityPlan typical = planCheapConnectivity(4096, 1, 2);
  EXPECT_TRUE(typical.fits);
  EXPECT_EQ(typical.words_per_row, 64U);
  EXPECT_EQ(typical.payload_bytes, 4194816U);

  EXPECT_EQ(planCheapConnectivity(64, 1, 1).words_per_row, 1U);
  EXPECT_EQ(planCheapConnectivity(65, 1, 1).words_per_row, 2U);

  // 65536 candidates take 1024 words per row: (8388608 / 1024 - 1) / 1 / 1 = 8191 candidates at most.
  const CheapConnectivityPlan large = planCheapConnectivity(65536, 1, 1);
  EXPECT_FALSE(large.fits);
  EXPECT_EQ(large.payload_bytes, 0U);
  // The boundary: 2048 candidates (32 words) fit with (262144 - 1) / 2 / 3 = 43690 >= 2048.
  EXPECT_TRUE(planCheapConnectivity(2048, 2, 3).fits);
  // 8192 candidates (128 words): (65536 - 1) / 1 / 8 = 8191 candidates with 8 copies, one short.
  EXPECT_TRUE(planCheapConnectivity(8191, 1, 8).fits);
  EXPECT_FALSE(planCheapConnectivity(8192, 1, 8).fits);
}

TEST(CheapConnectivityPlanTest, RequiresRowSetsAndCopies) {
  EXPECT_THROW(planCheapConnectivity(10, 0, 1), RuntimeAssertError);
  EXPECT_THROW(planCheapConnectivity(10, 1, 0), RuntimeAssertError);
}

TEST(CheapEvidenceWorkspaceTest, MergeAddsCountersAndUnitesSets) {
  const ConnectedCandidateSet prototype(3, true, false);
  CheapEvidenceWorkspace a;
  CheapEvidenceWorkspace b;
  resetCheapEvidenceWorkspace(a, 3, prototype, 0);
  resetCheapEvidenceWorkspace(b, 3, prototype, 2);
  EXPECT_EQ(b.temporal_scores.size(), 3U);
  EXPECT_EQ(b.temporal_scores[0].size(), 2U);
  EXPECT_THROW(mergeCheapEvidenceWorkspace(a, b), RuntimeAssertError);  // shapes differ
  resetCheapEvidenceWorkspace(b, 3, prototype, 0);
  a.scores[1] = {1, 2, 3, 4, 5};
  b.scores[1] = {10, 20, 30, 40, 50};
  a.future[0].insert(1, 101);
  b.future[0].insert(2, 102);
  mergeCheapEvidenceWorkspace(a, b);
  EXPECT_EQ(a.scores[1], (CheapEvidenceScore{11, 22, 33, 44, 55}));
  EXPECT_EQ(a.future[0].size(), 2U);
  EXPECT_FALSE(sameCheapEvidence(a, b));
  b.scores[1].tracks = 2147483647;
  EXPECT_THROW(mergeCheapEvidenceWorkspace(a, b), RuntimeAssertError);  // the checked add refuses to wrap
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
