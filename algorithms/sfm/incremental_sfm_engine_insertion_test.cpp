#include "algorithms/sfm/incremental_sfm_engine_insertion.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

TriangulatedPoint pointOf(std::int32_t track_id) {
  TriangulatedPoint point;
  point.track_id = track_id;
  return point;
}

std::vector<TriangulatedPoint> pointsOf(const std::vector<std::int32_t>& ids) {
  std::vector<TriangulatedPoint> points;
  for (const std::int32_t id : ids) {
    points.push_back(pointOf(id));
  }
  return points;
}

// Ten dense tracks 0 .. 9.
struct ExclusionFixture {
  std::vector<Track> tracks;
  ExclusionFixture() {
    for (std::uint64_t id = 0; id < 10; ++id) {
      Track track;
      track.track_id = id;
      tracks.push_back(track);
    }
  }
};

TEST(InsertionTrackExclusionTest, RulesCombineIntoOneSortedList) {
  const ExclusionFixture f;
  const FeatureTrackLookup lookup(f.tracks, FeatureTrackIdLayout::DenseCanonical);
  // Current points 7, 2, 5, 2 (a repeated rejected track), good points 5 and 1; stale 2, 8, 9.
  const std::vector<TriangulatedPoint> current = pointsOf({7, 2, 5, 2});
  const std::vector<TriangulatedPoint> good = pointsOf({5, 1, 5});
  const std::unordered_set<std::int32_t> stale{2, 8, 9};

  struct Case {
    bool pnp;
    bool stale;
    std::vector<std::int32_t> ids;
    std::uint64_t pnp_count;
    std::uint64_t stale_count;
  };
  const std::vector<Case> cases = {
      {false, false, {}, 0, 0},
      {true, false, {2, 7}, 2, 0},
      {false, true, {2, 8, 9}, 0, 3},
      {true, true, {2, 7, 8, 9}, 2, 2},  // stale 2 is already a PnP-rejected id: counted there only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pnp=" << c.pnp << " stale=" << c.stale);
    const InsertionTrackExclusion result =
        collectInsertionExcludedTrackIds(current, good, stale, lookup, c.pnp, c.stale);
    EXPECT_EQ(result.excluded_track_ids, c.ids);
    EXPECT_EQ(result.pnp_rejected_existing_tracks, c.pnp_count);
    EXPECT_EQ(result.dormant_stale_tracks, c.stale_count);
    if (c.pnp) {
      EXPECT_GE(result.quality_id_scratch_capacity_bytes, 2U * sizeof(std::int32_t));
    } else {
      EXPECT_EQ(result.quality_id_scratch_capacity_bytes, 0U);
    }
  }
}

TEST(InsertionTrackExclusionTest, UnknownOrNegativeIdsBreakTheContract) {
  const ExclusionFixture f;
  const FeatureTrackLookup lookup(f.tracks, FeatureTrackIdLayout::DenseCanonical);
  const std::vector<TriangulatedPoint> fine = pointsOf({1, 2});
  const std::vector<TriangulatedPoint> unknown = pointsOf({1, 10});
  const std::vector<TriangulatedPoint> negative = pointsOf({-1});
  // A bad good point fails even though it would exclude nothing.
  EXPECT_THROW(collectInsertionExcludedTrackIds(fine, unknown, {}, lookup, true, false), RuntimeAssertError);
  EXPECT_THROW(collectInsertionExcludedTrackIds(negative, fine, {}, lookup, true, false), RuntimeAssertError);
  EXPECT_THROW(collectInsertionExcludedTrackIds(fine, fine, {12}, lookup, false, true), RuntimeAssertError);
  // With both rules off nothing is consulted.
  EXPECT_TRUE(collectInsertionExcludedTrackIds(negative, unknown, {-4}, lookup, false, false)
                  .excluded_track_ids.empty());
}

TEST(InsertionTrackExclusionTest, SparseOriginalIdsAreLookedUpByBinarySearch) {
  std::vector<Track> tracks(3);
  tracks[0].track_id = 4;
  tracks[1].track_id = 40;
  tracks[2].track_id = 400;
  const FeatureTrackLookup lookup(tracks, FeatureTrackIdLayout::OrderedOriginalIds);
  const InsertionTrackExclusion result =
      collectInsertionExcludedTrackIds(pointsOf({400, 4}), pointsOf({4}), {40}, lookup, true, true);
  EXPECT_EQ(result.excluded_track_ids, (std::vector<std::int32_t>{40, 400}));
  EXPECT_THROW(collectInsertionExcludedTrackIds(pointsOf({5}), {}, {}, lookup, true, false), RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
