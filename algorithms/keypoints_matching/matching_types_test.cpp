#include "algorithms/keypoints_matching/matching_types.h"

#include <gtest/gtest.h>

namespace halvestra::algorithms {
namespace {

// Track building writes a skipped pair as a default record with its image indices and verified cleared,
// and the matchers rely on fresh records being verified, unscored and without fiducial support.
TEST(MatchingTypesTest, DefaultRecordsAreVerifiedUnscoredAndNatural) {
  const PairwiseMatches pair;
  EXPECT_EQ(pair.image_index_a, 0U);
  EXPECT_EQ(pair.image_index_b, 0U);
  EXPECT_TRUE(pair.matches.empty());
  EXPECT_EQ(pair.selection_score, -1);
  EXPECT_EQ(pair.fiducial_correspondence_count, 0U);
  EXPECT_EQ(pair.distinct_fiducial_tag_count, 0U);
  EXPECT_EQ(pair.effective_support, 0U);
  EXPECT_TRUE(pair.verified);

  const KeypointMatch match;
  EXPECT_TRUE(validCorrespondenceEvidence(match.evidence));
  EXPECT_EQ(match.evidence.source, CorrespondenceEvidenceSource::NaturalFeature);
  EXPECT_FALSE(hasWeightedCorrespondenceEvidence({{match.evidence}}));

  const PairSupportRow row;
  EXPECT_LT(row.selection_score, 0);
  EXPECT_FALSE(row.verified);
}

}  // namespace
}  // namespace halvestra::algorithms
