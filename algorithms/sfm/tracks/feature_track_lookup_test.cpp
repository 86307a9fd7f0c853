#include "algorithms/sfm/tracks/feature_track_lookup.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

std::vector<Track> tracksWithIds(const std::vector<std::uint64_t>& ids) {
  std::vector<Track> tracks;
  for (const std::uint64_t id : ids) {
    Track track;
    track.track_id = id;
    tracks.push_back(track);
  }
  return tracks;
}

TEST(FeatureTrackLookupTest, FindsByIdUnderBothLayouts) {
  const std::vector<Track> empty;
  for (const FeatureTrackIdLayout layout : {FeatureTrackIdLayout::DenseCanonical, FeatureTrackIdLayout::OrderedOriginalIds}) {
    const FeatureTrackLookup lookup(empty, layout);
    EXPECT_TRUE(lookup.dense());
    EXPECT_EQ(lookup.find(0), nullptr);
  }
  const std::vector<Track> contiguous = tracksWithIds({0, 1, 2});
  const FeatureTrackLookup ordered_dense(contiguous, FeatureTrackIdLayout::OrderedOriginalIds);
  EXPECT_TRUE(ordered_dense.dense());
  EXPECT_EQ(ordered_dense.find(2), &contiguous[2]);
  EXPECT_EQ(ordered_dense.find(3), nullptr);
  EXPECT_EQ(ordered_dense.find(-1), nullptr);

  const std::vector<Track> gaps = tracksWithIds({0, 2, 5});
  const FeatureTrackLookup sparse(gaps, FeatureTrackIdLayout::OrderedOriginalIds);
  EXPECT_FALSE(sparse.dense());
  EXPECT_EQ(sparse.find(2), &gaps[1]);
  EXPECT_EQ(sparse.find(5), &gaps[2]);
  EXPECT_EQ(sparse.find(3), nullptr);
  EXPECT_EQ(sparse.find(6), nullptr);
}

TEST(FeatureTrackLookupTest, RowsAppendedInLayoutAreFound) {
  std::vector<Track> tracks = tracksWithIds({0, 1});
  tracks.reserve(4);
  const FeatureTrackLookup lookup(tracks, FeatureTrackIdLayout::DenseCanonical);
  EXPECT_EQ(lookup.find(2), nullptr);
  tracks.push_back(tracksWithIds({2})[0]);
  ASSERT_NE(lookup.find(2), nullptr);
  EXPECT_EQ(lookup.find(2)->track_id, 2U);
}

TEST(FeatureTrackLookupTest, ListsBreakingTheirLayoutRaise) {
  const std::vector<Track> gap = tracksWithIds({0, 2});
  EXPECT_THROW(FeatureTrackLookup(gap, FeatureTrackIdLayout::DenseCanonical), RuntimeAssertError);
  EXPECT_NO_THROW(FeatureTrackLookup(gap, FeatureTrackIdLayout::OrderedOriginalIds));
  const std::vector<Track> repeated = tracksWithIds({3, 3});
  for (const FeatureTrackIdLayout layout : {FeatureTrackIdLayout::DenseCanonical, FeatureTrackIdLayout::OrderedOriginalIds}) {
    EXPECT_THROW(FeatureTrackLookup(repeated, layout), RuntimeAssertError);
    EXPECT_THROW(FeatureTrackLookup(tracksWithIds({0, 2147483648ULL}), layout), RuntimeAssertError);
  }
  try {
    FeatureTrackLookup(repeated, FeatureTrackIdLayout::OrderedOriginalIds);
  } catch (const RuntimeAssertError& error) {
    EXPECT_EQ(error.message(), "1 3 2");  // the row, the id and the number of tracks
  }
  try {
    FeatureTrackLookup(repeated, FeatureTrackIdLayout::DenseCanonical);
  } catch (const RuntimeAssertError& error) {
    EXPECT_EQ(error.message(), "0 3 2");
  }
  EXPECT_THROW(FeatureTrackLookup(gap, static_cast<FeatureTrackIdLayout>(2)), RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
