#include "algorithms/sfm/engine/temporal_sfm_adapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/sfm/engine/temporal_keypoint_origin.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

FeatureTrack makeTrack(std::uint64_t id, std::vector<Observation> observations) {
  FeatureTrack track;
  track.track_id = id;
  track.observations = std::move(observations);
  return track;
}

// A moment-major grid: source image s = m * cameras + c.
TemporalSfmLayout gridLayout(std::uint64_t moments, std::uint64_t cameras) {
  TemporalSfmLayout layout;
  layout.moment_count = moments;
  layout.camera_count = cameras;
  for (std::uint64_t m = 0; m < moments; ++m) {
    for (std::uint64_t c = 0; c < cameras; ++c) {
      layout.moment_by_source_image.push_back(static_cast<std::int32_t>(m));
      layout.camera_by_source_image.push_back(static_cast<std::int32_t>(c));
    }
  }
  return layout;
}

TEST(TemporalSfmLayoutTest, EveryValidationCode) {
  const struct {
    const char* code;
    std::function<void(TemporalSfmLayout&)> craft;
  } cases[] = {
      {"", [](TemporalSfmLayout&) {}},
      {"TEMPORAL_LAYOUT_FEWER_THAN_TWO_MOMENTS", [](TemporalSfmLayout& l) { l = gridLayout(1, 1); }},
      {"TEMPORAL_LAYOUT_FEWER_THAN_TWO_CAMERAS", [](TemporalSfmLayout& l) { l = gridLayout(2, 1); }},
      {"TEMPORAL_LAYOUT_PARALLEL_ARRAY_MISMATCH", [](TemporalSfmLayout& l) { l.camera_by_source_image.pop_back(); }},
      {"TEMPORAL_LAYOUT_NOT_RECTANGULAR",
       [](TemporalSfmLayout& l) {
         l.moment_by_source_image.push_back(0);
         l.camera_by_source_image.push_back(0);
       }},
      {"TEMPORAL_LAYOUT_NOT_RECTANGULAR",
       [](TemporalSfmLayout& l) { l.moment_count = std::numeric_limits<std::uint64_t>::max() / 2U + 1U; }},
      {"TEMPORAL_LAYOUT_ID_OUT_OF_RANGE", [](TemporalSfmLayout& l) { l.moment_by_source_image[0] = -1; }},
      {"TEMPORAL_LAYOUT_ID_OUT_OF_RANGE", [](TemporalSfmLayout& l) { l.camera_by_source_image[1] = 2; }},
      {"TEMPORAL_LAYOUT_DUPLICATE_CELL", [](TemporalSfmLayout& l) { l.camera_by_source_image[2] = 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    TemporalSfmLayout layout = gridLayout(2, 2);  // (0,0), (0,1), (1,0), (1,1)
    c.craft(layout);
    EXPECT_EQ(validateTemporalSfmLayout(layout), c.code);
  }
}

TEST(TemporalSfmLayoutTest, KeyPhaseSelection) {
  const TemporalSfmLayout layout = gridLayout(6, 2);
  const struct {
    const char* name;
    std::int32_t declared;
    std::vector<std::uint32_t> keys;
    bool full;
    const char* error;
    std::uint64_t admitted;
  } cases[] = {
      {"no key phase", 0, {}, false, "", 6},
      {"0 3 5", 6, {0, 3, 5}, false, "", 3},
      {"0 5", 6, {0, 5}, false, "", 2},
      {"full input", 6, {0, 3, 5}, true, "", 6},
      {"only 0", 6, {0}, false, "TEMPORAL_KEY_PHASE_DESCRIPTOR_INVALID", 0},
      {"eleven keys", 6, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 5}, false, "TEMPORAL_KEY_PHASE_DESCRIPTOR_INVALID", 0},
      {"first key 1", 6, {1, 5}, false, "TEMPORAL_KEY_PHASE_DESCRIPTOR_INVALID", 0},
      {"declared count differs", 5, {0, 5}, false, "TEMPORAL_KEY_PHASE_DESCRIPTOR_INVALID", 0},
      {"full input without keys", 0, {}, true, "TEMPORAL_KEY_PHASE_DESCRIPTOR_INVALID", 0},
      {"repeated key", 6, {0, 3, 3, 5}, false, "TEMPORAL_KEY_PHASE_SELECTION_INVALID", 0},
      {"descending keys", 6, {0, 4, 2, 5}, false, "TEMPORAL_KEY_PHASE_SELECTION_INVALID", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporalKeyPhaseSelection selection = selectTemporalKeyPhase(layout, c.declared, c.keys, c.full);
    EXPECT_EQ(selection.error, c.error);
    EXPECT_EQ(selection.success, std::string(c.error).empty());
    if (!selection.success) {
      continue;
    }
    EXPECT_EQ(selection.admitted_moment_count, c.admitted);
    EXPECT_EQ(selection.key_phase_only, c.declared != 0 && !c.full);
    ASSERT_EQ(selection.selected_source_images.size(), 12U);
    for (std::size_t s = 0; s < 12U; ++s) {
      const auto moment = static_cast<std::uint32_t>(layout.moment_by_source_image[s]);
      const bool key = std::find(c.keys.begin(), c.keys.end(), moment) != c.keys.end();
      EXPECT_EQ(selection.selected_source_images[s], !selection.key_phase_only || key) << s;
    }
  }
  EXPECT_EQ(selectTemporalKeyPhase(gridLayout(1, 2), 0, {}, false).error, "TEMPORAL_LAYOUT_FEWER_THAN_TWO_MOMENTS");
}

SfmCalibrationGroup group(std::int32_t id, double focal) {
  SfmCalibrationGroup g;
  g.group_id = id;
  g.calibration.width = 1920;
  g.calibration.height = 1080;
  g.calibration.f = focal;
  return g;
}

// Three moments of two cameras; camera 0 owned by group 4, camera 1 by group 2; group 9 owns nothing.
SfmCalibrationState sourceCalibration(const TemporalSfmLayout& layout) {
  SfmCalibrationState state;
  state.groups = {group(4, 1000.0), group(9, 700.0), group(2, 1500.0)};
  for (std::size_t s = 0; s < layout.camera_by_source_image.size(); ++s) {
    const bool first = layout.camera_by_source_image[s] == 0;
    state.group_by_image[static_cast<std::int32_t>(s)] = first ? 4 : 2;
    state.image_extent_by_image[static_cast<std::int32_t>(s)] = first ? SfmImageExtent{1920, 1080} : SfmImageExtent{640, 480};
  }
  return state;
}

TEST(TemporalVirtualCalibrationTest, CamerasTakeTheirImagesCalibration) {
  const TemporalSfmLayout layout = gridLayout(3, 2);
  std::string error = "stale";
  const SfmCalibrationState state = buildTemporalVirtualCalibrationState(layout, sourceCalibration(layout), &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(state.groups.size(), 2U);
  EXPECT_EQ(state.groups[0], group(2, 1500.0));
  EXPECT_EQ(state.groups[1], group(4, 1000.0));
  EXPECT_EQ(state.group_by_image, (std::unordered_map<std::int32_t, std::int32_t>{{0, 4}, {1, 2}}));
  EXPECT_EQ(state.image_extent_by_image.at(0), (SfmImageExtent{1920, 1080}));
  EXPECT_EQ(state.image_extent_by_image.at(1), (SfmImageExtent{640, 480}));
}

TEST(TemporalVirtualCalibrationTest, EveryFailureCodeGivesAnEmptyState) {
  const TemporalSfmLayout layout = gridLayout(3, 2);
  const struct {
    const char* code;
    std::function<void(TemporalSfmLayout&, SfmCalibrationState&)> craft;
  } cases[] = {
      {"TEMPORAL_LAYOUT_DUPLICATE_CELL", [](TemporalSfmLayout& l, SfmCalibrationState&) { l.camera_by_source_image[0] = 1; }},
      {"TEMPORAL_DUPLICATE_CALIBRATION_GROUP",
       [](TemporalSfmLayout&, SfmCalibrationState& s) { s.groups.push_back(group(9, 1.0)); }},
      {"TEMPORAL_SOURCE_CALIBRATION_OWNER_MISSING",
       [](TemporalSfmLayout&, SfmCalibrationState& s) { s.group_by_image.erase(3); }},
      {"TEMPORAL_SOURCE_CALIBRATION_OWNER_MISSING",
       [](TemporalSfmLayout&, SfmCalibrationState& s) { s.group_by_image[3] = 77; }},
      {"TEMPORAL_SOURCE_IMAGE_EXTENT_MISSING",
       [](TemporalSfmLayout&, SfmCalibrationState& s) { s.image_extent_by_image.erase(4); }},
      {"TEMPORAL_CAMERA_IMAGE_EXTENT_MISMATCH",
       [](TemporalSfmLayout&, SfmCalibrationState& s) { s.image_extent_by_image[2] = {1080, 1920}; }},
      {"TEMPORAL_CAMERA_CALIBRATION_OWNER_MISMATCH",
       [](TemporalSfmLayout&, SfmCalibrationState& s) { s.group_by_image[4] = 9; }},
      {"TEMPORAL_VIRTUAL_CALIBRATION_OWNER_INVALID",
       [](TemporalSfmLayout&, SfmCalibrationState& s) {
         s.groups.push_back(group(-3, 1.0));
         for (const std::int32_t image : {1, 3, 5}) {
           s.group_by_image[image] = -3;
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    TemporalSfmLayout crafted = layout;
    SfmCalibrationState source = sourceCalibration(layout);
    c.craft(crafted, source);
    std::string error;
    const SfmCalibrationState state = buildTemporalVirtualCalibrationState(crafted, source, &error);
    EXPECT_EQ(error, c.code);
    EXPECT_EQ(state, SfmCalibrationState{});
  }
  EXPECT_THROW(buildTemporalVirtualCalibrationState(layout, sourceCalibration(layout), nullptr), RuntimeAssertError);
}

// --- Virtual observations -------------------------------------------------------------------------------

// Source image s holds keypoints 0 .. extent(s) - 1 except every id listed in gaps, each at (s, id), with a
// scale, a response and, for odd ids, a weight.
struct SourceData {
  TemporalSfmLayout layout;
  SfmKeypointMap keypoints;
  std::vector<FeatureTrack> tracks;
};

SourceData gridSource(std::uint64_t moments, std::uint64_t cameras, const std::function<std::size_t(std::size_t)>& extent,
                      bool compact, const std::vector<std::size_t>& gaps = {}) {
  SourceData data;
  data.layout = gridLayout(moments, cameras);
  const std::size_t n = data.layout.moment_by_source_image.size();
  for (std::size_t s = 0; s < n; ++s) {
    const std::size_t e = extent(s);
    auto& coordinates = data.keypoints.map[s];
    for (std::size_t id = 0; id < e; ++id) {
      if (std::find(gaps.begin(), gaps.end(), id) != gaps.end()) {
        continue;
      }
      coordinates[id] = {static_cast<double>(s), static_cast<double>(id)};
      data.keypoints.scales[s][id] = 1.0 + static_cast<double>(id);
      data.keypoints.responses[s][id] = 0.5;
      if (id % 2U == 1U) {
        data.keypoints.weights[s][id] = 2.0;
      }
    }
    if (compact) {
      data.keypoints.source_row_extents.push_back(e);
    }
  }
  // One track per moment and keypoint 1 seen by every camera (when every camera holds it).
  std::uint64_t track_id = 10;
  for (std::uint64_t m = 0; m < moments; ++m) {
    FeatureTrack track;
    track.track_id = track_id;
    track_id += 3;
    for (std::uint64_t c = 0; c < cameras; ++c) {
      track.observations.push_back({m * cameras + c, 1});
    }
    data.tracks.push_back(track);
  }
  return data;
}

// 4 .. 14, varied per source image; the last id is never a gap, so every map form gives the same extent.
std::size_t gridExtent(std::size_t s) { return 4U + (s * 7U) % 11U; }

TEST(TemporalVirtualObservationsTest, FourMomentsByFiveCamerasGiveContiguousNamespaces) {
  const struct {
    const char* name;
    bool compact;
    std::int32_t storage;
    std::int32_t moments_policy;
  } cases[] = {
      {"namespace ranges, sorted", true, kTemporalNamespaceRanges, kTemporalSortedTrackMoments},
      {"namespace ranges, non-compact, dense", false, kTemporalNamespaceRanges, kTemporalDenseTrackMoments},
      {"per keypoint sparse, dense", true, kTemporalPerKeypointSourceViews, kTemporalDenseTrackMoments},
      {"per keypoint dense, sorted", false, kTemporalPerKeypointSourceViews, kTemporalSortedTrackMoments},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceData data = gridSource(4, 5, gridExtent, c.compact, {2});
    const SourceData before = gridSource(4, 5, gridExtent, c.compact, {2});
    const TemporalVirtualObservations result =
        buildTemporalVirtualObservations(data.layout, data.keypoints, data.tracks, c.storage, c.moments_policy);
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.layout, data.layout);
    EXPECT_EQ(data.keypoints, SfmKeypointMap{});
    EXPECT_TRUE(data.tracks.empty());

    // Offsets: each camera's namespace is its source images' extents, moment after moment.
    for (std::size_t camera = 0; camera < 5U; ++camera) {
      std::size_t running = 0;
      for (std::size_t m = 0; m < 4U; ++m) {
        const std::size_t s = m * 5U + camera;
        EXPECT_EQ(result.keypoint_offset_by_source_image[s], running) << s;
        for (std::size_t id = 0; id < gridExtent(s); ++id) {
          const std::size_t virtual_id = running + id;
          const bool present = id != 2U;
          EXPECT_EQ(keypointSourceViewId(result.keypoints, camera, virtual_id), present ? static_cast<std::int32_t>(s) : -1)
              << camera << " " << virtual_id;
          const auto& coordinates = result.keypoints.map.at(camera);
          ASSERT_EQ(coordinates.contains(virtual_id), present);
          if (present) {
            EXPECT_EQ(coordinates.at(virtual_id), (SfmKeypointCoordinate{static_cast<double>(s), static_cast<double>(id)}));
            EXPECT_EQ(result.keypoints.scales.at(camera).at(virtual_id), 1.0 + static_cast<double>(id));
            EXPECT_EQ(result.keypoints.weights.at(camera).contains(virtual_id), id % 2U == 1U);
            const auto origin = temporalKeypointOrigin(result, camera, virtual_id);
            ASSERT_TRUE(origin.has_value());
            EXPECT_EQ(*origin, (TemporalKeypointOrigin{static_cast<std::int32_t>(s), id}));
          }
        }
        running += gridExtent(s);
      }
      EXPECT_EQ(keypointSourceViewId(result.keypoints, camera, running), -1);
      if (c.compact || c.storage == kTemporalNamespaceRanges) {
        EXPECT_EQ(result.keypoints.source_row_extents[camera], running);
      } else {
        EXPECT_TRUE(result.keypoints.source_row_extents.empty());
        EXPECT_EQ(result.keypoints.dense_coordinates[camera].size(), running);
      }
      if (c.storage == kTemporalNamespaceRanges) {
        const auto& ranges = result.keypoints.source_view_ranges[camera];
        ASSERT_EQ(ranges.size(), 4U);
        for (std::size_t r = 1; r < ranges.size(); ++r) {
          EXPECT_EQ(ranges[r].start, ranges[r - 1U].end);
        }
        EXPECT_EQ(ranges.back().end, running);
      }
    }
    // Tracks: (camera, offset + 1), each in its own moment.
    ASSERT_EQ(result.tracks.size(), 4U);
    for (std::size_t m = 0; m < 4U; ++m) {
      const FeatureTrack& track = result.tracks[m];
      EXPECT_EQ(track.track_id, before.tracks[m].track_id);
      for (std::size_t camera = 0; camera < 5U; ++camera) {
        EXPECT_EQ(track.observations[camera].image_index, camera);
        EXPECT_EQ(track.observations[camera].keypoint_index, result.keypoint_offset_by_source_image[m * 5U + camera] + 1U);
      }
      EXPECT_EQ(result.track_moments.momentForTrack(track.track_id), static_cast<std::int32_t>(m));
    }
    EXPECT_EQ(result.track_moments.originalIdExtent(), 20U);
    EXPECT_EQ(result.track_moments.momentForTrack(11), -1);
    EXPECT_EQ(result.track_moments.storage()->kind, c.moments_policy);
  }
}

TEST(TemporalVirtualObservationsTest, OffsetsOfTwoByTwoAndEmptySourceImages) {
  // Camera 0 has 100 and 80 keypoints at moments 0 and 1; camera 1's moment-0 image has none.
  SourceData data = gridSource(2, 2, [](std::size_t s) { return std::vector<std::size_t>{100, 0, 80, 30}[s]; }, true);
  data.tracks = {makeTrack(7, {{2, 5}, {3, 5}})};
  const TemporalVirtualObservations result = buildTemporalVirtualObservations(
      data.layout, data.keypoints, data.tracks, kTemporalNamespaceRanges, kTemporalSortedTrackMoments);
  ASSERT_TRUE(result.success) << result.error;
  EXPECT_EQ(result.keypoint_offset_by_source_image, (std::vector<std::size_t>{0, 0, 100, 0}));
  EXPECT_EQ(result.keypoints.source_row_extents, (std::vector<std::uint64_t>{180, 30}));
  EXPECT_EQ(result.tracks[0].observations[0], (Observation{0, 105}));
  EXPECT_EQ(result.tracks[0].observations[1], (Observation{1, 5}));
  EXPECT_EQ(result.keypoints.source_view_ranges[0], (std::vector<SourceViewRange>{{0, 100, 0}, {100, 180, 2}}));
  EXPECT_EQ(result.keypoints.source_view_ranges[1], (std::vector<SourceViewRange>{{0, 30, 3}}));
}

TEST(TemporalVirtualObservationsTest, RankingRowsMoveToTheirVirtualPositions) {
  SourceData data = gridSource(2, 2, [](std::size_t) { return 4U; }, false);
  data.keypoints.dense_ranking_metadata.resize(4);
  data.keypoints.dense_ranking_metadata[2] = {{1.0, 2.0, true, true}, {3.0, 4.0, true, true}};
  data.tracks.clear();
  const TemporalVirtualObservations result = buildTemporalVirtualObservations(
      data.layout, data.keypoints, data.tracks, kTemporalPerKeypointSourceViews, kTemporalDenseTrackMoments);
  ASSERT_TRUE(result.success) << result.error;
  const auto& rows = result.keypoints.dense_ranking_metadata[0];
  ASSERT_EQ(rows.size(), 8U);
  EXPECT_EQ(rows[4], (SfmKeypointRankingRow{1.0, 2.0, true, true}));
  EXPECT_EQ(rows[5], (SfmKeypointRankingRow{3.0, 4.0, true, true}));
  EXPECT_EQ(rows[6], SfmKeypointRankingRow{});
  EXPECT_TRUE(result.keypoints.dense_ranking_metadata[1].empty());
}

// Every expected failure leaves the caller's keypoint map and tracks equal to a copy taken before.
TEST(TemporalVirtualObservationsTest, EveryFailureLeavesTheInputsUntouched) {
  const struct {
    const char* code;
    bool compact;
    std::int32_t storage;
    std::int32_t moments_policy;
    std::function<void(SourceData&)> craft;
  } cases[] = {
      {"TEMPORAL_LAYOUT_DUPLICATE_CELL", true, 1, 1, [](SourceData& d) { d.layout.camera_by_source_image[0] = 1; }},
      {"TEMPORAL_VIRTUAL_STORAGE_POLICY_INVALID", true, 2, 1, [](SourceData&) {}},
      {"TEMPORAL_TRACK_MOMENT_POLICY_INVALID", true, 1, -1, [](SourceData&) {}},
      {"TEMPORAL_SOURCE_EXTENT_COUNT_MISMATCH", true, 1, 1, [](SourceData& d) { d.keypoints.source_row_extents.pop_back(); }},
      {"TEMPORAL_ROW_OUTSIDE_SOURCE_EXTENT", true, 0, 1,
       [](SourceData& d) { d.keypoints.map[7][gridExtent(7)] = {1.0, 1.0}; }},
      {"TEMPORAL_KEYPOINT_OFFSET_OVERFLOW", false, 0, 1,
       [](SourceData& d) { d.keypoints.map[6][std::numeric_limits<std::uint64_t>::max()] = {1.0, 1.0}; }},
      {"TEMPORAL_COMPACT_RANKING_MUST_BE_SPARSE", true, 1, 1,
       [](SourceData& d) { d.keypoints.dense_ranking_metadata = {{}, {SfmKeypointRankingRow{}}}; }},
      {"TEMPORAL_RANKING_EXTENT_MISMATCH", false, 1, 1,
       [](SourceData& d) { d.keypoints.dense_ranking_metadata = {std::vector<SfmKeypointRankingRow>(gridExtent(0) + 1U)}; }},
      {"TEMPORAL_TRACK_ID_OVERFLOW", true, 1, 1,
       [](SourceData& d) { d.tracks[1].track_id = std::numeric_limits<std::uint64_t>::max(); }},
      {"TEMPORAL_TRACK_EMPTY", true, 1, 1, [](SourceData& d) { d.tracks[2].observations.clear(); }},
      {"TEMPORAL_TRACK_SOURCE_IMAGE_OUT_OF_RANGE", true, 1, 1,
       [](SourceData& d) { d.tracks[0].observations[1].image_index = 20; }},
      {"TEMPORAL_TRACK_CROSSES_MOMENTS", true, 1, 1,
       [](SourceData& d) { d.tracks[0].observations[1].image_index = 6; }},
      {"TEMPORAL_TRACK_DUPLICATE_PHYSICAL_CAMERA", true, 1, 1,
       [](SourceData& d) { d.tracks[3].observations.push_back({15, 0}); }},
      {"TEMPORAL_TRACK_KEYPOINT_MISSING", true, 1, 1,
       [](SourceData& d) { d.tracks[3].observations[0].keypoint_index = gridExtent(15); }},
      {"TEMPORAL_TRACK_KEYPOINT_MISSING", false, 0, 0,
       [](SourceData& d) { d.tracks[3].observations[0].keypoint_index = 2; }},  // a gap of the source image
      {"TEMPORAL_DUPLICATE_TRACK_ID", true, 1, 1, [](SourceData& d) { d.tracks[3].track_id = d.tracks[0].track_id; }},
      {"TEMPORAL_DUPLICATE_TRACK_ID", false, 0, 0, [](SourceData& d) { d.tracks[3].track_id = d.tracks[0].track_id; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    SourceData data = gridSource(4, 5, gridExtent, c.compact, {2});
    c.craft(data);
    const SfmKeypointMap keypoints_before = data.keypoints;
    const std::vector<FeatureTrack> tracks_before = data.tracks;
    const TemporalVirtualObservations result =
        buildTemporalVirtualObservations(data.layout, data.keypoints, data.tracks, c.storage, c.moments_policy);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, c.code);
    EXPECT_TRUE(data.keypoints == keypoints_before);
    EXPECT_EQ(data.tracks, tracks_before);
  }
}

// --- Tracks and pairs -------------------------------------------------------------------------------------

TemporalVirtualObservations virtualGrid(std::uint64_t moments, std::uint64_t cameras) {
  SourceData data = gridSource(moments, cameras, [](std::size_t) { return 10U; }, true);
  return buildTemporalVirtualObservations(data.layout, data.keypoints, data.tracks, kTemporalNamespaceRanges,
                                          kTemporalSortedTrackMoments);
}

KeypointMatch natural(std::size_t a, std::size_t b) { return KeypointMatch{a, b, 0.0F, CorrespondenceEvidence{}}; }

KeypointMatch fiducial(std::size_t a, std::size_t b, std::uint64_t tag) {
  return KeypointMatch{a, b, 0.0F,
                       CorrespondenceEvidence{CorrespondenceEvidenceSource::FiducialGeometry, 2.0, tag}};
}

TEST(TemporalPairMappingTest, PairsOfOneCameraPairPoolAcrossMoments) {
  const TemporalVirtualObservations observations = virtualGrid(2, 3);  // offsets 0 and 10 per camera
  PairwiseMatches forward;  // moment 0: camera 2 (image 2) with camera 1 (image 1)
  forward.image_index_a = 2;
  forward.image_index_b = 1;
  forward.matches = {natural(4, 3), fiducial(0, 9, 7)};
  forward.selection_score = 12;
  PairwiseMatches backward;  // moment 1: camera 1 (image 4) with camera 2 (image 5)
  backward.image_index_a = 4;
  backward.image_index_b = 5;
  backward.matches = {fiducial(1, 1, 7), fiducial(0, 2, 9)};
  PairwiseMatches ineligible;  // moment 1: cameras 0 and 1
  ineligible.image_index_a = 3;
  ineligible.image_index_b = 4;
  ineligible.matches = {natural(0, 0)};
  ineligible.verified = false;
  const std::vector<PairwiseMatches> source = {forward, backward, ineligible};
  const std::vector<PairwiseMatches> pooled = poolTemporalPairs(observations, source);
  ASSERT_EQ(pooled.size(), 1U);
  const PairwiseMatches& pair = pooled[0];
  EXPECT_EQ(pair.image_index_a, 1U);
  EXPECT_EQ(pair.image_index_b, 2U);
  ASSERT_EQ(pair.matches.size(), 4U);
  // The (2, 1) pair's ids swap; moment 1 adds the offset 10; the merged list is sorted.
  EXPECT_EQ(std::make_pair(pair.matches[0].keypoint_index_a, pair.matches[0].keypoint_index_b), std::make_pair(3UL, 4UL));
  EXPECT_EQ(std::make_pair(pair.matches[1].keypoint_index_a, pair.matches[1].keypoint_index_b), std::make_pair(9UL, 0UL));
  EXPECT_EQ(std::make_pair(pair.matches[2].keypoint_index_a, pair.matches[2].keypoint_index_b), std::make_pair(10UL, 12UL));
  EXPECT_EQ(std::make_pair(pair.matches[3].keypoint_index_a, pair.matches[3].keypoint_index_b), std::make_pair(11UL, 11UL));
  EXPECT_EQ(pair.fiducial_correspondence_count, 3U);
  EXPECT_EQ(pair.distinct_fiducial_tag_count, 2U);
  EXPECT_EQ(pair.effective_support, 7U);  // 1 + 3 x 2
  EXPECT_EQ(pair.selection_score, -1);
  EXPECT_TRUE(pair.verified);

  // Even an ineligible pair must lie within one moment and be unique.
  PairwiseMatches crossing = ineligible;
  crossing.image_index_a = 0;
  EXPECT_THROW(poolTemporalPairs(observations, std::vector<PairwiseMatches>{crossing}), RuntimeAssertError);
  PairwiseMatches repeated = ineligible;
  std::swap(repeated.image_index_a, repeated.image_index_b);
  EXPECT_THROW(poolTemporalPairs(observations, std::vector<PairwiseMatches>{ineligible, repeated}), RuntimeAssertError);
  PairwiseMatches outside = forward;
  outside.matches = {natural(10, 0)};  // keypoint 10 of image 2 lands in moment 1's block
  EXPECT_THROW(poolTemporalPairs(observations, std::vector<PairwiseMatches>{outside}), RuntimeAssertError);
}

TEST(TemporalPairMappingTest, PairsOfOneMomentKeepTheirOrder) {
  const TemporalVirtualObservations observations = virtualGrid(3, 2);
  PairwiseMatches pair;
  pair.image_index_a = 3;  // moment 1, camera 1
  pair.image_index_b = 2;  // moment 1, camera 0
  pair.matches = {natural(4, 5)};
  pair.selection_score = 8;
  const std::vector<PairwiseMatches> source = {pair};
  EXPECT_TRUE(remapTemporalPairsForMoment(observations, source, 0).empty());
  const std::vector<PairwiseMatches> moment1 = remapTemporalPairsForMoment(observations, source, 1);
  ASSERT_EQ(moment1.size(), 1U);
  EXPECT_EQ(moment1[0].image_index_a, 1U);
  EXPECT_EQ(moment1[0].image_index_b, 0U);
  EXPECT_EQ(moment1[0].matches[0].keypoint_index_a, 14U);
  EXPECT_EQ(moment1[0].matches[0].keypoint_index_b, 15U);
  EXPECT_EQ(moment1[0].selection_score, 8);
  PairwiseMatches outside = pair;
  outside.image_index_b = 6;
  EXPECT_THROW(remapTemporalPairsForMoment(observations, std::vector<PairwiseMatches>{outside}, 1), RuntimeAssertError);
}

TEST(TemporalPairMappingTest, FurtherTracksAreRemappedAndSplitByMoment) {
  const TemporalVirtualObservations observations = virtualGrid(2, 2);
  std::vector<FeatureTrack> tracks = {makeTrack(12, {{3, 4}, {2, 6}}), makeTrack(5, {{0, 1}, {1, 1}})};
  const TrackMomentDirectory directory = remapTemporalTrackView(observations, tracks);
  EXPECT_EQ(tracks[0].observations, (std::vector<Observation>{{1, 14}, {0, 16}}));
  EXPECT_EQ(directory.momentForTrack(12), 1);
  EXPECT_EQ(directory.momentForTrack(5), 0);
  std::vector<FeatureTrack> crossing = {makeTrack(1, {{0, 1}, {3, 1}})};
  EXPECT_THROW(remapTemporalTrackView(observations, crossing), RuntimeAssertError);

  // The observations' own directory knows tracks 10 (moment 0) and 13 (moment 1).
  const std::vector<FeatureTrack> own = observations.tracks;
  const std::vector<FeatureTrack> moment1 = temporalTracksForMoment(observations, 1, own);
  ASSERT_EQ(moment1.size(), 1U);
  EXPECT_EQ(moment1[0].track_id, 13U);
  EXPECT_THROW(temporalTracksForMoment(observations, 0, {makeTrack(11, {})}), RuntimeAssertError);
  EXPECT_THROW(temporalTracksForMoment(observations, 0, {makeTrack(14, {})}), RuntimeAssertError);
}

TEST(TemporalPairMappingTest, NaturalTracksAreRenumberedDensely) {
  MatchedOnlyTrackResult built;
  built.tracks = {makeTrack(0, {{0, 1}, {1, 1}}), makeTrack(2, {{0, 2}, {1, 2}, {2, 2}}),
                  makeTrack(5, {{1, 3}, {2, 3}})};
  built.omitted_clean_singletons = 3;
  built.conflict_report.clean_track_count = 6;
  const CompactNaturalTracks compact = compactMatchedTemporalNaturalTracks(std::move(built));
  ASSERT_EQ(compact.tracks.size(), 3U);
  for (std::size_t r = 0; r < 3U; ++r) {
    EXPECT_EQ(compact.tracks[r].track_id, r);
  }
  EXPECT_EQ(compact.tracks[2].observations, (std::vector<Observation>{{1, 3}, {2, 3}}));
  EXPECT_EQ(compact.omitted_clean_singletons, 3U);
  EXPECT_EQ(compact.retained_observations, 7U);

  MatchedOnlyTrackResult wrong_count;
  wrong_count.tracks = {makeTrack(0, {{0, 1}, {1, 1}})};
  wrong_count.conflict_report.clean_track_count = 2;
  EXPECT_THROW(compactMatchedTemporalNaturalTracks(std::move(wrong_count)), RuntimeAssertError);
  MatchedOnlyTrackResult unordered;
  unordered.tracks = {makeTrack(1, {{0, 1}, {1, 1}}), makeTrack(0, {{0, 2}, {1, 2}})};
  unordered.conflict_report.clean_track_count = 2;
  EXPECT_THROW(compactMatchedTemporalNaturalTracks(std::move(unordered)), RuntimeAssertError);
}

TEST(TemporalPairMappingTest, FixedPoseTriangulationConfig) {
  const TrackTriangulationConfig config = temporalFixedPoseTriangulationConfig(3);
  EXPECT_EQ(config.minimum_angle_deg, 2.0);
  EXPECT_EQ(config.max_reprojection_error_px, 8.0);
  EXPECT_TRUE(config.require_positive_depth && config.reject_conflicted_tracks && config.locate_first_camera_by_image);
  EXPECT_EQ(config.minimum_registered_observations, 2U);
  EXPECT_EQ(config.maximum_workers, 3);
  EXPECT_EQ(config.validation, TrackTriangulationValidation::observing_track_strict);
  EXPECT_THROW(temporalFixedPoseTriangulationConfig(0), RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
