#include "algorithms/sfm/engine/bounded_track_working_set.h"

#include <gtest/gtest.h>

#include "algorithms/sfm/engine/testing/final_ba_test_support.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

TriangulatedPoint pointOf(std::int32_t track, double x) {
  TriangulatedPoint point;
  point.track_id = track;
  point.x = x;
  return point;
}

std::vector<std::int32_t> idsOf(const std::vector<TriangulatedPoint>& points) {
  std::vector<std::int32_t> ids;
  for (const TriangulatedPoint& point : points) {
    ids.push_back(point.track_id);
  }
  return ids;
}

TEST(BoundedTrackPoints, MergeBaselineWithCurrent) {
  const std::vector<TriangulatedPoint> merged =
      mergeBaselineWithCurrentPoints({pointOf(1, 1.0), pointOf(3, 3.0), pointOf(5, 5.0)},
                                     {pointOf(3, 30.0), pointOf(4, 40.0)});
  EXPECT_EQ(idsOf(merged), (std::vector<std::int32_t>{1, 3, 4, 5}));
  EXPECT_EQ(merged[1].x, 30.0);
  EXPECT_THROW(mergeBaselineWithCurrentPoints({pointOf(3, 0.0), pointOf(1, 0.0)}, {}), RuntimeAssertError);
  EXPECT_THROW(mergeBaselineWithCurrentPoints({}, {pointOf(1, 0.0), pointOf(1, 0.0)}), RuntimeAssertError);
}

TEST(BoundedTrackPoints, ExcludeTrackIds) {
  const std::vector<TriangulatedPoint> points{pointOf(1, 0.0), pointOf(2, 0.0), pointOf(3, 0.0)};
  EXPECT_EQ(idsOf(excludeTrackIdsFromPoints(points, {2}, false)), (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(idsOf(excludeTrackIdsFromPoints(points, {2}, true)), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(idsOf(excludeTrackIdsFromPoints(points, {}, false)), (std::vector<std::int32_t>{1, 2, 3}));
}

// An engine-like working state over four tracks in three images.
class BoundedTrackWorkingSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::uint64_t id = 0; id < 4; ++id) {
      Track track;
      track.track_id = id;
      track.observations = {{0, id}, {1, id}, {2, id}};
      tracks_.push_back(track);
      points_.push_back(pointOf(static_cast<std::int32_t>(id), static_cast<double>(id)));
      triangulated_.insert(static_cast<std::int32_t>(id));
    }
    stale_ = {1, 3};
    archive_ = {pointOf(7, 7.0)};
    current_tracks_ = &tracks_;
    wide_covisibility_ = computeCovisibilityReport(std::span<const Track>(tracks_), 3, CovisibilityStorage::Dense);
    current_covisibility_ = &wide_covisibility_;
    report_.applied = true;
    report_.control_selection_tracks_after = 2;
    report_.control_selection_selected_track_ids = {1, 2};
  }

  BoundedTrackWorkingState state(BoundedTrackLifecycle mode) {
    BoundedTrackWorkingState state;
    state.mode = mode;
    state.points = &points_;
    state.point_archive = &archive_;
    state.triangulated_track_ids = &triangulated_;
    state.stale_track_ids = &stale_;
    state.current_tracks = &current_tracks_;
    state.bounded_tracks = &bounded_tracks_;
    state.current_covisibility = &current_covisibility_;
    state.bounded_covisibility = &bounded_covisibility_;
    state.track_observation_index = &index_;
    state.image_count = 3;
    state.bounded_working_set_applied = &applied_;
    return state;
  }

  std::string apply(BoundedTrackLifecycle mode) {
    testing::ConsoleCapture capture;
    BoundedTrackWorkingState working = state(mode);
    applyBoundedTrackWorkingSet("periodic", report_, working);
    return capture.text();
  }

  std::vector<Track> tracks_;
  std::vector<Track> bounded_tracks_;
  const std::vector<Track>* current_tracks_ = nullptr;
  std::vector<TriangulatedPoint> points_;
  std::vector<TriangulatedPoint> archive_;
  std::unordered_set<std::int32_t> triangulated_;
  std::unordered_set<std::int32_t> stale_;
  CovisibilityReport wide_covisibility_;
  CovisibilityReport bounded_covisibility_;
  const CovisibilityReport* current_covisibility_ = nullptr;
  TrackObservationIndex index_;
  bool applied_ = false;
  IncrementalFinalBaReport report_;
};

TEST_F(BoundedTrackWorkingSetTest, ReconcileModeAndUnappliedReportsChangeNothing) {
  EXPECT_TRUE(apply(BoundedTrackLifecycle::ReconcileEveryCompleteBa).empty());
  report_.applied = false;
  EXPECT_TRUE(apply(BoundedTrackLifecycle::RestoreAfterFinalAlignment).empty());
  EXPECT_EQ(points_.size(), 4U);
  EXPECT_FALSE(applied_);
}

TEST_F(BoundedTrackWorkingSetTest, RestoreModeBoundsEverything) {
  const std::string log = apply(BoundedTrackLifecycle::RestoreAfterFinalAlignment);
  EXPECT_TRUE(applied_);
  EXPECT_EQ(idsOf(points_), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(triangulated_, (std::unordered_set<std::int32_t>{1, 2}));
  EXPECT_EQ(stale_, (std::unordered_set<std::int32_t>{1}));
  EXPECT_EQ(current_tracks_, &bounded_tracks_);
  EXPECT_EQ(bounded_tracks_.size(), 2U);
  EXPECT_EQ(current_covisibility_, &bounded_covisibility_);
  EXPECT_EQ(index_.track_indices_by_image.size(), 3U);
  EXPECT_EQ(index_.track_indices_by_image[0].size(), 2U);
  EXPECT_EQ(archive_.size(), 1U);  // this mode keeps no wide archive
  EXPECT_NE(log.find("[incremental-sfm-engine] BOUNDED_TRACK_WORKING_SET trigger=periodic "
                     "mode=restore_after_final_alignment selected_tracks=2 points=4->2 tracks=4->2 stale_remaining=1 "
                     "camera_insertion_point_evidence=2 camera_insertion_graph=bounded "
                     "point_evidence_policy=mutable_state_only complete_ba_consumes_archive=0 "
                     "action=restrict_all_downstream_geometry\n"),
            std::string::npos)
      << log;
}

TEST_F(BoundedTrackWorkingSetTest, WideInsertionModeKeepsTracksAndArchivesPoints) {
  const std::string log = apply(BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment);
  EXPECT_EQ(idsOf(points_), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(current_tracks_, &tracks_);
  EXPECT_EQ(current_covisibility_, &wide_covisibility_);
  EXPECT_EQ(idsOf(archive_), (std::vector<std::int32_t>{0, 1, 2, 3, 7}));
  EXPECT_NE(log.find(" tracks=4->4 "), std::string::npos);
  EXPECT_NE(log.find(" camera_insertion_point_evidence=5 camera_insertion_graph=wide "
                     "point_evidence_policy=pre_compaction_archive_current_override_pnp_only "),
            std::string::npos);
}

TEST_F(BoundedTrackWorkingSetTest, BrokenSelectionsRaise) {
  report_.control_selection_tracks_after = 0;
  report_.control_selection_selected_track_ids.clear();
  EXPECT_THROW(apply(BoundedTrackLifecycle::RestoreAfterFinalAlignment), RuntimeAssertError);
  report_.control_selection_tracks_after = 2;
  report_.control_selection_selected_track_ids = {2, 1};
  EXPECT_THROW(apply(BoundedTrackLifecycle::RestoreAfterFinalAlignment), RuntimeAssertError);
  report_.control_selection_selected_track_ids = {1, 9};  // track 9 does not exist
  SetUp();
  report_.control_selection_selected_track_ids = {1, 9};
  EXPECT_THROW(apply(BoundedTrackLifecycle::SelectedOnly), RuntimeAssertError);
}

TEST(FinalBaControlSelectionLine, KeysInOrder) {
  BaControlTrackSelectionOptions options;
  BaControlTrackSelection selection;
  selection.eligible_tracks = 10;
  selection.selected_tracks = 4;
  testing::ConsoleCapture capture;
  logFinalBaControlSelection(IncrementalBaTrigger::Periodic, "training", options, selection, 12);
  EXPECT_EQ(capture.text().rfind("[incremental-final-ba] CONTROL_SELECTION trigger=periodic domain=training enabled=1 "
                                 "target_projections_per_camera=4000 target_grid_cells=100 first_pass_fraction=0.5 "
                                 "ranking=scale seed=2391 input_tracks=12 eligible_tracks=10 selected_tracks=4 ",
                                 0),
            0U)
      << capture.text();
  EXPECT_NE(capture.text().find(" fiducial_exempt_from_projection_limit=1 projection_distribution_before=0/0/0/0 "),
            std::string::npos);
  EXPECT_NE(capture.text().find(" policy=deterministic_two_pass_whole_track\n"), std::string::npos);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
