#include "algorithms/sfm/engine/held_out_validator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "algorithms/sfm/ba/held_out_track_hash.h"
#include "algorithms/sfm/engine/complete_ba_inputs.h"
#include "algorithms/sfm/engine/testing/final_ba_test_support.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

TriangulatedPoint pointAt(std::int32_t track, double x, double y, double z) {
  TriangulatedPoint point;
  point.track_id = track;
  point.x = x;
  point.y = y;
  point.z = z;
  point.triangulation_angle_deg = 7.0;
  point.observation_count = 3;
  point.label = "kept";
  return point;
}

TrackTriangulationResult resultWith(std::vector<TriangulatedPoint> points) {
  TrackTriangulationResult result;
  result.points = std::move(points);
  return result;
}

TEST(PassiveRetriangulationMerge, EmptyInputsChangeNothing) {
  std::vector<TriangulatedPoint> points{pointAt(1, 1, 2, 3)};
  const std::vector<TriangulatedPoint> before = points;
  const PassiveRetriangulationMerge merge = mergeRetriangulatedPassivePointsRetainingRejected(&points, {}, {});
  EXPECT_EQ(merge.replaced_points, 0U);
  EXPECT_EQ(merge.retained_points, 0U);
  EXPECT_EQ(points, before);
}

TEST(PassiveRetriangulationMerge, ReplacesPositionsAndRetainsRejected) {
  std::vector<TriangulatedPoint> points{pointAt(4, 1, 1, 1), pointAt(2, 2, 2, 2), pointAt(9, 3, 3, 3),
                                        pointAt(5, 5, 5, 5)};
  TriangulatedPoint fresh = pointAt(9, 30, 31, 32);
  fresh.triangulation_angle_deg = 99.0;
  fresh.label = "fresh";
  const PassiveRetriangulationMerge merge = mergeRetriangulatedPassivePointsRetainingRejected(
      &points, {9, 4, 2}, resultWith({fresh, pointAt(2, 20, 21, 22)}));
  EXPECT_EQ(merge.replaced_points, 2U);
  EXPECT_EQ(merge.retained_points, 1U);
  EXPECT_EQ(merge.replaced_track_ids, (std::vector<std::int32_t>{2, 9}));
  EXPECT_EQ(merge.retained_track_ids, (std::vector<std::int32_t>{4}));
  EXPECT_EQ(points[0], pointAt(4, 1, 1, 1));
  EXPECT_EQ(points[1], pointAt(2, 20, 21, 22));
  EXPECT_EQ(points[2], pointAt(9, 30, 31, 32));  // only x, y, z change
  EXPECT_EQ(points[3], pointAt(5, 5, 5, 5));
}

TEST(PassiveRetriangulationMerge, BrokenInvariantsRaise) {
  const auto merge = [](std::vector<TriangulatedPoint> points, std::unordered_set<std::int32_t> passive,
                        std::vector<TriangulatedPoint> fresh) {
    mergeRetriangulatedPassivePointsRetainingRejected(&points, passive, resultWith(std::move(fresh)));
  };
  EXPECT_THROW(merge({pointAt(1, 0, 0, 0), pointAt(1, 0, 0, 0)}, {}, {}), RuntimeAssertError);  // repeated id
  EXPECT_THROW(merge({pointAt(1, 0, 0, 0)}, {}, {pointAt(1, 1, 1, 1)}), RuntimeAssertError);    // not passive
  EXPECT_THROW(merge({pointAt(1, 0, 0, 0)}, {1}, {pointAt(1, 1, 1, 1), pointAt(1, 1, 1, 1)}), RuntimeAssertError);
  EXPECT_THROW(merge({}, {1}, {pointAt(1, 1, 1, 1)}), RuntimeAssertError);     // no point
  EXPECT_THROW(merge({pointAt(1, 0, 0, 0)}, {1, 2}, {}), RuntimeAssertError);  // passive w/o point
  EXPECT_THROW(mergeRetriangulatedPassivePointsRetainingRejected(nullptr, {}, {}), RuntimeAssertError);
}

// A 4000 x 3000 frame camera with its principal point at the image centre (from the top-left corner):
// the retriangulated points land on the true ones, so the calibration reached the camera model with a
// zero centre offset.
TEST(FrameRetriangulation, TopLeftPrincipalPointIsRecentred) {
  testing::SyntheticSceneConfig config = testing::orbitScene(6, 80, 0.0, 3);
  config.width = 4000;
  config.height = 3000;
  config.principal_offset_x = 0.0;
  config.principal_offset_y = 0.0;
  const testing::SyntheticScene scene = testing::makeSyntheticScene(config);
  const testing::SyntheticReconstruction state =
      testing::makeSyntheticReconstruction(scene, testing::exactEstimate(scene));
  ASSERT_EQ(state.calibrations.groups[0].calibration.cx, 2000.0);
  ASSERT_EQ(state.calibrations.groups[0].calibration.cy, 1500.0);
  std::unordered_map<std::int32_t, CentralCameraCalibration> calibrations;
  for (const RegisteredCamera& camera : state.cameras) {
    calibrations[camera.image_id] = state.calibrations.groups[0].calibration;
  }
  TrackTriangulationConfig triangulation = strictFrameRetriangulationConfig();
  triangulation.maximum_workers = 3;
  testing::ConsoleCapture capture;
  const TrackTriangulationResult result =
      retriangulateTracksFrame(state.cameras, state.data->tracks, state.data->keypoints, calibrations, triangulation);
  ASSERT_EQ(result.points.size(), state.points.size());
  for (const TriangulatedPoint& point : result.points) {
    const TriangulatedPoint& truth = state.points[static_cast<std::size_t>(point.track_id)];
    EXPECT_NEAR(point.x, truth.x, 1e-6);
    EXPECT_NEAR(point.y, truth.y, 1e-6);
    EXPECT_NEAR(point.z, truth.z, 1e-6);
  }
  // The rig bundle adjustment's form gives the same points.
  const std::vector<TriangulatedPoint> rig =
      frameRetriangulationForRigBa()(state.cameras, state.data->tracks, state.data->keypoints, calibrations);
  ASSERT_EQ(rig.size(), result.points.size());
  EXPECT_EQ(rig.front().x, result.points.front().x);
}

Track trackWithId(std::uint64_t id,
                  CorrespondenceEvidenceSource source = CorrespondenceEvidenceSource::NaturalFeature) {
  Track track;
  track.track_id = id;
  track.evidence.source = source;
  if (source == CorrespondenceEvidenceSource::FiducialGeometry) {
    track.evidence.weight = 2.0;
    track.evidence.semantic_group = 1;
  }
  track.observations = {Observation{0, id}, Observation{1, id}};
  return track;
}

bool hashSelects(std::uint64_t id, std::int32_t stride) {
  return ba::heldOutTrackHash(2391, id) % static_cast<std::uint64_t>(stride) == static_cast<std::uint64_t>(stride - 1);
}

// Ids whose hash selects (or does not select) them for the held-out side.
std::vector<std::uint64_t> idsSelected(bool selected, std::size_t count, std::int32_t stride) {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = 0; ids.size() < count; ++id) {
    if (hashSelects(id, stride) == selected) {
      ids.push_back(id);
    }
  }
  return ids;
}

TEST(BaObservationPartition, AssignmentIgnoresInputOrder) {
  std::vector<Track> tracks;
  for (std::uint64_t id = 0; id < 200; ++id) {
    tracks.push_back(trackWithId(id * 7 + 3));
  }
  const BaObservationPartition partition = buildBaObservationPartition(tracks, 2391, 2);
  std::vector<Track> shuffled = tracks;
  std::mt19937 random(5);
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  const BaObservationPartition reordered = buildBaObservationPartition(shuffled, 2391, 2);

  EXPECT_EQ(partition.canonical_hash, reordered.canonical_hash);
  EXPECT_NE(partition.ordered_hash, reordered.ordered_hash);
  EXPECT_EQ(partition.held_out_track_ids, reordered.held_out_track_ids);
  EXPECT_EQ(partition.training_track_ids, reordered.training_track_ids);
  EXPECT_EQ(partition.held_out_track_ids.size() + partition.training_track_ids.size(), tracks.size());
  EXPECT_EQ(partition.seed, 2391U);
  EXPECT_EQ(partition.stride, 2);
  // Roughly half of the tracks are held out with stride 2, each by its own hash.
  EXPECT_GT(partition.held_out_track_ids.size(), 60U);
  EXPECT_LT(partition.held_out_track_ids.size(), 140U);
  for (const Track& track : tracks) {
    EXPECT_EQ(partition.held_out_track_ids.count(static_cast<std::int32_t>(track.track_id)) == 1U,
              hashSelects(track.track_id, 2));
  }
  // A subset keeps the assignment of each of its tracks.
  const std::vector<Track> half(tracks.begin(), tracks.begin() + 100);
  const BaObservationPartition subset = buildBaObservationPartition(half, 2391, 2);
  for (const std::int32_t id : subset.held_out_track_ids) {
    EXPECT_EQ(partition.held_out_track_ids.count(id), 1U);
  }
  // Another seed moves tracks.
  EXPECT_NE(buildBaObservationPartition(tracks, 2392, 2).canonical_hash, partition.canonical_hash);
}

TEST(BaObservationPartition, CanonicalHashFoldsSortedAssignments) {
  // One training track 1 and nothing else: basis, then (id, flag) folded as whole words.
  const std::vector<std::uint64_t> training = idsSelected(false, 1, 4);
  const BaObservationPartition partition = buildBaObservationPartition({trackWithId(training[0])}, 2391, 4);
  std::uint64_t expected = 1469598103934665603ULL;
  expected = (expected ^ training[0]) * 1099511628211ULL;
  expected = (expected ^ 0U) * 1099511628211ULL;
  EXPECT_EQ(partition.canonical_hash, expected);
  EXPECT_EQ(partition.ordered_hash, expected);
}

TEST(BaObservationPartition, FiducialTracksAlwaysTrain) {
  const std::vector<std::uint64_t> selected = idsSelected(true, 3, 3);
  std::vector<Track> tracks;
  tracks.push_back(trackWithId(selected[0], CorrespondenceEvidenceSource::FiducialGeometry));
  tracks.push_back(trackWithId(selected[1]));
  tracks.push_back(trackWithId(selected[2], CorrespondenceEvidenceSource::FiducialGeometry));
  const BaObservationPartition partition = buildBaObservationPartition(tracks, 2391, 3);
  EXPECT_EQ(partition.training_track_ids, (std::unordered_set<std::int32_t>{static_cast<std::int32_t>(selected[0]),
                                                                            static_cast<std::int32_t>(selected[2])}));
  EXPECT_EQ(partition.held_out_track_ids, (std::unordered_set<std::int32_t>{static_cast<std::int32_t>(selected[1])}));
}

TEST(BaObservationPartition, EmptyHeldOutSetNeedsFewNaturalTracks) {
  const std::vector<std::uint64_t> training = idsSelected(false, 6, 3);
  std::vector<Track> five;
  for (std::size_t i = 0; i < 5; ++i) {
    five.push_back(trackWithId(training[i]));
  }
  EXPECT_TRUE(buildBaObservationPartition(five, 2391, 3).held_out_track_ids.empty());
  std::vector<Track> six = five;
  six.push_back(trackWithId(training[5]));
  EXPECT_THROW(buildBaObservationPartition(six, 2391, 3), RuntimeAssertError);
  // Callers that count the held-out tracks themselves may accept the empty set.
  EXPECT_TRUE(buildBaObservationPartition(six, 2391, 3, false).held_out_track_ids.empty());
  // Fiducial tracks do not count as natural ones.
  std::vector<Track> with_fiducials = five;
  with_fiducials.push_back(trackWithId(idsSelected(true, 1, 3)[0], CorrespondenceEvidenceSource::FiducialGeometry));
  EXPECT_TRUE(buildBaObservationPartition(with_fiducials, 2391, 3).held_out_track_ids.empty());
}

TEST(BaObservationPartition, BrokenInputsRaise) {
  EXPECT_THROW(buildBaObservationPartition({trackWithId(1)}, 2391, 1), RuntimeAssertError);
  EXPECT_THROW(buildBaObservationPartition({trackWithId(1), trackWithId(1)}, 2391, 2), RuntimeAssertError);
  EXPECT_THROW(buildBaObservationPartition({trackWithId(1ULL << 31)}, 2391, 2), RuntimeAssertError);
  // The same id once natural and once fiducial cannot sit on both sides.
  const std::uint64_t selected = idsSelected(true, 1, 2)[0];
  EXPECT_THROW(
      buildBaObservationPartition(
          {trackWithId(selected), trackWithId(selected, CorrespondenceEvidenceSource::FiducialGeometry)}, 2391, 2),
      RuntimeAssertError);
  EXPECT_NO_THROW(buildBaObservationPartition({}, 2391, 2));
}

HeldOutComparison passingComparison() {
  HeldOutComparison c;
  c.common_valid_observations = 10;
  c.baseline_valid_tracks = 10;
  c.candidate_valid_tracks = 10;
  c.baseline_valid_observations = 20;
  c.candidate_valid_observations = 20;
  c.baseline_behind_observations = 5;
  c.candidate_behind_observations = 5;
  c.baseline_numerical_failures = 5;
  c.candidate_numerical_failures = 5;
  c.baseline_median = 1.0;
  c.candidate_median = 0.5;
  c.baseline_p95 = 2.0;
  c.candidate_p95 = 1.0;
  return c;
}

TEST(HeldOutAcceptance, FirstFailingTestNamesTheReason) {
  struct Case {
    const char* name;
    void (*change)(HeldOutComparison*);
    const char* reason;
  };
  const Case cases[] = {
      {"passes", [](HeldOutComparison*) {}, ""},
      {"no common", [](HeldOutComparison* c) { c->common_valid_observations = 0; },
       "NO_COMMON_VALID_HELD_OUT_OBSERVATIONS"},
      {"fewer tracks", [](HeldOutComparison* c) { c->candidate_valid_tracks = 7; }, "FEWER_HELD_OUT_VALID_TRACKS"},
      {"tracks at the ratio", [](HeldOutComparison* c) { c->candidate_valid_tracks = 8; }, ""},
      {"fewer observations", [](HeldOutComparison* c) { c->candidate_valid_observations = 15; },
       "FEWER_HELD_OUT_VALID_OBSERVATIONS"},
      {"more behind", [](HeldOutComparison* c) { c->candidate_behind_observations = 7; },
       "MORE_HELD_OUT_BEHIND_OBSERVATIONS"},
      {"behind at the ratio", [](HeldOutComparison* c) { c->candidate_behind_observations = 6; }, ""},
      {"more numerical", [](HeldOutComparison* c) { c->candidate_numerical_failures = 7; },
       "MORE_HELD_OUT_NUMERICAL_FAILURES"},
      {"median at the ratio", [](HeldOutComparison* c) { c->candidate_median = 0.9; }, "HELD_OUT_MEDIAN_NOT_IMPROVED"},
      {"zero baseline median", [](HeldOutComparison* c) { c->baseline_median = 0.0, c->candidate_median = 0.0; },
       "HELD_OUT_MEDIAN_NOT_IMPROVED"},
      {"NaN median", [](HeldOutComparison* c) { c->candidate_median = std::nan(""); }, "HELD_OUT_MEDIAN_NOT_IMPROVED"},
      {"p95 at the ratio", [](HeldOutComparison* c) { c->candidate_p95 = 2.2; }, "HELD_OUT_P95_NOT_IMPROVED"},
      {"NaN p95", [](HeldOutComparison* c) { c->candidate_p95 = std::nan(""); }, "HELD_OUT_P95_NOT_IMPROVED"},
      {"tracks before observations",
       [](HeldOutComparison* c) { c->candidate_valid_tracks = 1, c->candidate_valid_observations = 1; },
       "FEWER_HELD_OUT_VALID_TRACKS"},
  };
  for (const Case& test : cases) {
    HeldOutComparison comparison = passingComparison();
    test.change(&comparison);
    const HeldOutAcceptance acceptance = evaluateHeldOutAcceptance(comparison, HeldOutAcceptanceThresholds{});
    EXPECT_EQ(acceptance.reason, test.reason) << test.name;
    EXPECT_EQ(acceptance.accepted, std::string(test.reason).empty()) << test.name;
  }
}

TEST(HeldOutAcceptance, InvalidThresholdsRaise) {
  const auto with = [](void (*change)(HeldOutAcceptanceThresholds*)) {
    HeldOutAcceptanceThresholds thresholds;
    change(&thresholds);
    return thresholds;
  };
  const HeldOutAcceptanceThresholds invalid[] = {
      with([](HeldOutAcceptanceThresholds* t) { t->minimum_valid_tracks_ratio = 1.1; }),
      with([](HeldOutAcceptanceThresholds* t) { t->minimum_valid_observations_ratio = -0.1; }),
      with([](HeldOutAcceptanceThresholds* t) { t->maximum_behind_observations_ratio = -1.0; }),
      with([](HeldOutAcceptanceThresholds* t) { t->maximum_numerical_failures_ratio = std::nan(""); }),
      with([](HeldOutAcceptanceThresholds* t) { t->maximum_median_reprojection_ratio = 0.0; }),
      with([](HeldOutAcceptanceThresholds* t) {
        t->maximum_p95_reprojection_ratio = std::numeric_limits<double>::infinity();
      }),
  };
  for (const HeldOutAcceptanceThresholds& thresholds : invalid) {
    EXPECT_THROW(evaluateHeldOutAcceptance(passingComparison(), thresholds), RuntimeAssertError);
  }
}

TEST(HeldOutObservation, CodesForFrontBehindAndFailedProjections) {
  RegisteredCamera camera;  // identity pose at the origin, looking down +z
  CentralCameraCalibration frame;
  frame.width = 1000;
  frame.height = 800;
  frame.f = 900.0;
  double u = -1.0;
  double v = -1.0;
  EXPECT_EQ(evaluateHeldOutObservation(camera, frame, {0.0, 0.0, 2.0}, &u, &v), 0);
  EXPECT_NEAR(u, 500.0, 1e-9);  // centred principal point: the image centre
  EXPECT_NEAR(v, 400.0, 1e-9);
  EXPECT_EQ(evaluateHeldOutObservation(camera, frame, {0.0, 0.0, 1e-11}, &u, &v), 1);
  EXPECT_EQ(evaluateHeldOutObservation(camera, frame, {0.0, 0.0, -3.0}, &u, &v), 1);
  EXPECT_EQ(evaluateHeldOutObservation(camera, frame, {std::nan(""), 0.0, 2.0}, &u, &v), 1);
  frame.f = std::nan("");
  EXPECT_EQ(evaluateHeldOutObservation(camera, frame, {0.0, 0.0, 2.0}, &u, &v), 2);
  // A fisheye never reports "behind": its failures are numerical.
  CentralCameraCalibration fisheye = frame;
  fisheye.projection = CentralCameraProjection::Equidistant;
  fisheye.f = 300.0;
  EXPECT_EQ(evaluateHeldOutObservation(camera, fisheye, {0.0, 0.0, 1e-11}, &u, &v), 0);
  EXPECT_EQ(evaluateHeldOutObservation(camera, fisheye, {std::nan(""), 0.0, 2.0}, &u, &v), 2);
}

// A reconstruction state with a perturbed twin: the truth (up to the first camera's frame) and the same
// cameras moved by a few tenths of a degree and a few centimetres.
struct HeldOutScene {
  testing::SyntheticScene scene;
  testing::SyntheticReconstruction truth;
  testing::SyntheticReconstruction worse;
  std::unordered_map<std::int32_t, CentralCameraCalibration> calibrations;
};

HeldOutScene makeHeldOutScene(const testing::SyntheticSceneConfig& config) {
  HeldOutScene s;
  s.scene = testing::makeSyntheticScene(config);
  s.truth = testing::makeSyntheticReconstruction(s.scene, testing::exactEstimate(s.scene));
  testing::SyntheticPerturbation perturbation;
  perturbation.rotation_degrees = 0.4;
  perturbation.centre_sigma = 0.08;
  perturbation.focal_scale = 1.0;
  perturbation.exact_cameras = {0};
  s.worse = testing::makeSyntheticReconstruction(s.scene, testing::perturbScene(s.scene, perturbation));
  s.calibrations =
      frameCalibrationsByImage(s.truth.cameras, s.truth.calibrations.group_by_image, s.truth.calibrations.groups);
  return s;
}

TrackTriangulationConfig heldOutTriangulation() {
  TrackTriangulationConfig config;
  config.locate_first_camera_by_image = true;
  return config;
}

TEST(HeldOutProposal, WorsenedProposalIsRejectedAndImprovedOneAccepted) {
  const HeldOutScene s = makeHeldOutScene(testing::orbitScene(8, 160, 0.5, 11));
  const std::vector<Track>& tracks = s.truth.data->tracks;
  const BaObservationPartition partition = buildBaObservationPartition(tracks, 2391, 4);
  testing::ConsoleCapture capture;
  const HeldOutProposalEvaluation worsened = evaluateHeldOutProposalFrame(
      s.truth.cameras, s.worse.cameras, tracks, s.truth.data->keypoints, partition, s.calibrations, s.calibrations,
      heldOutTriangulation(), HeldOutAcceptanceThresholds{});
  EXPECT_FALSE(worsened.accepted);
  EXPECT_EQ(worsened.reason, "HELD_OUT_MEDIAN_NOT_IMPROVED");
  EXPECT_GT(worsened.candidate_median, worsened.baseline_median);
  EXPECT_GT(worsened.median_ratio, 1.0);
  EXPECT_TRUE(worsened.groups.empty());
  EXPECT_TRUE(worsened.ownership_valid);

  const HeldOutProposalEvaluation improved = evaluateHeldOutProposalFrame(
      s.worse.cameras, s.truth.cameras, tracks, s.truth.data->keypoints, partition, s.calibrations, s.calibrations,
      heldOutTriangulation(), HeldOutAcceptanceThresholds{});
  EXPECT_TRUE(improved.accepted) << improved.reason;
  EXPECT_EQ(improved.reason, "");
  EXPECT_LT(improved.median_ratio, 0.9);
  // The counters describe the partition and the held-out tracks in ascending order.
  EXPECT_EQ(improved.held_out_tracks, partition.held_out_track_ids.size());
  EXPECT_EQ(improved.training_tracks, partition.training_track_ids.size());
  EXPECT_EQ(improved.canonical_hash, partition.canonical_hash);
  ASSERT_EQ(improved.tracks.size(), partition.held_out_track_ids.size());
  EXPECT_TRUE(std::is_sorted(improved.tracks.begin(), improved.tracks.end(),
                             [](const auto& a, const auto& b) { return a.track_id < b.track_id; }));
  std::uint32_t observations = 0;
  for (const Track& track : tracks) {
    observations += static_cast<std::uint32_t>(track.observations.size());
  }
  EXPECT_EQ(improved.training_observations + improved.held_out_observations, observations);
  std::int32_t common = 0;
  for (const HeldOutTrackEvaluation& track : improved.tracks) {
    EXPECT_EQ(track.baseline_errors.size(), track.candidate_errors.size());
    EXPECT_EQ(track.common_valid_image_ids.size(), track.baseline_errors.size());
    common += track.common_valid_observations;
  }
  EXPECT_EQ(common, improved.common_valid_observations);
  EXPECT_GT(improved.common_valid_observations, 0);
  EXPECT_EQ(improved.baseline_valid_observations, improved.common_valid_observations);
}

TEST(HeldOutProposal, TrackLostByTheCandidateCountsNumericalFailures) {
  const HeldOutScene s = makeHeldOutScene(testing::orbitScene(6, 80, 0.0, 12));
  const std::vector<Track>& tracks = s.truth.data->tracks;
  const BaObservationPartition partition = buildBaObservationPartition(tracks, 2391, 2);
  // Candidate calibrations with an unusable focal length for every image: no candidate point.
  std::unordered_map<std::int32_t, CentralCameraCalibration> broken = s.calibrations;
  for (auto& [image, calibration] : broken) {
    calibration.f = std::nan("");
  }
  testing::ConsoleCapture capture;
  const HeldOutProposalEvaluation evaluation =
      evaluateHeldOutProposalFrame(s.truth.cameras, s.truth.cameras, tracks, s.truth.data->keypoints, partition,
                                   s.calibrations, broken, heldOutTriangulation(), HeldOutAcceptanceThresholds{});
  EXPECT_EQ(evaluation.candidate_valid_tracks, 0);
  EXPECT_GT(evaluation.baseline_valid_tracks, 0);
  EXPECT_EQ(evaluation.common_valid_observations, 0);
  EXPECT_EQ(evaluation.reason, "NO_COMMON_VALID_HELD_OUT_OBSERVATIONS");
  for (const HeldOutTrackEvaluation& track : evaluation.tracks) {
    if (track.baseline_triangulated) {
      EXPECT_GT(track.candidate_numerical_failures, 0);
      EXPECT_TRUE(track.baseline_errors.empty());
      EXPECT_EQ(track.candidate_position, (std::array<double, 3>{0.0, 0.0, 0.0}));
    }
  }
  EXPECT_EQ(evaluation.candidate_numerical_failures, evaluation.baseline_valid_observations);
  EXPECT_EQ(evaluation.candidate_median, -1.0);
}

TEST(HeldOutProposal, ByGroupRowsAndOwnership) {
  testing::SyntheticSceneConfig config = testing::orbitScene(8, 160, 0.5, 13);
  testing::SyntheticLens a;
  a.field_of_view_degrees = 60.0;
  testing::SyntheticLens b = a;
  b.field_of_view_degrees = 55.0;
  config.lenses = {a, b};
  const HeldOutScene s = makeHeldOutScene(config);
  ASSERT_EQ(s.truth.calibrations.groups.size(), 2U);
  const std::vector<Track>& tracks = s.truth.data->tracks;
  const BaObservationPartition partition = buildBaObservationPartition(tracks, 2391, 4);
  const auto& group_by_image = s.truth.calibrations.group_by_image;
  testing::ConsoleCapture capture;
  const HeldOutProposalEvaluation evaluation = evaluateHeldOutProposalFrameByGroup(
      s.worse.cameras, s.truth.cameras, tracks, s.truth.data->keypoints, partition, s.calibrations, s.calibrations,
      group_by_image, heldOutTriangulation(), HeldOutAcceptanceThresholds{});
  EXPECT_TRUE(evaluation.accepted) << evaluation.reason;
  ASSERT_EQ(evaluation.groups.size(), 2U);
  EXPECT_LT(evaluation.groups[0].group_id, evaluation.groups[1].group_id);
  std::int32_t common = 0;
  std::int32_t cameras = 0;
  std::int32_t held_out_observations = 0;
  for (const HeldOutGroupEvaluation& group : evaluation.groups) {
    EXPECT_TRUE(group.accepted) << group.reason;
    EXPECT_GT(group.held_out_tracks, 0);
    EXPECT_GT(group.training_tracks, 0);
    EXPECT_LE(group.common_valid_tracks, group.baseline_valid_tracks);
    EXPECT_GT(group.median_ratio, 0.0);
    common += group.common_valid_observations;
    cameras += group.camera_count;
    held_out_observations += group.held_out_observations;
  }
  EXPECT_EQ(common, evaluation.common_valid_observations);
  EXPECT_EQ(cameras, 8);
  EXPECT_EQ(static_cast<std::uint32_t>(held_out_observations), evaluation.held_out_observations);

  // A registered image without a group: the verdict is the ownership code, the statistics stay filled.
  std::unordered_map<std::int32_t, std::int32_t> missing = group_by_image;
  missing.erase(3);
  const HeldOutProposalEvaluation orphan = evaluateHeldOutProposalFrameByGroup(
      s.worse.cameras, s.truth.cameras, tracks, s.truth.data->keypoints, partition, s.calibrations, s.calibrations,
      missing, heldOutTriangulation(), HeldOutAcceptanceThresholds{});
  EXPECT_FALSE(orphan.accepted);
  EXPECT_EQ(orphan.reason, "INVALID_CALIBRATION_GROUP_OWNERSHIP");
  EXPECT_FALSE(orphan.ownership_valid);
  EXPECT_EQ(orphan.ownership_reason.rfind("MISSING_CALIBRATION_GROUP_FOR_", 0), 0U) << orphan.ownership_reason;
  EXPECT_EQ(orphan.common_valid_observations, evaluation.common_valid_observations);
  EXPECT_GT(orphan.baseline_median, 0.0);
}

TEST(HeldOutProposal, GroupWithoutCommonObservationsReadsNoCommon) {
  testing::SyntheticSceneConfig config = testing::orbitScene(8, 160, 0.5, 14);
  testing::SyntheticLens a;
  testing::SyntheticLens b = a;
  b.field_of_view_degrees = 50.0;
  config.lenses = {a, b};
  const HeldOutScene s = makeHeldOutScene(config);
  const std::vector<Track>& tracks = s.truth.data->tracks;
  const BaObservationPartition partition = buildBaObservationPartition(tracks, 2391, 4);
  // The candidate cannot project into the images of the second group.
  const std::int32_t second_group = s.truth.calibrations.groups[1].group_id;
  std::unordered_map<std::int32_t, CentralCameraCalibration> broken = s.calibrations;
  for (auto& [image, calibration] : broken) {
    if (s.truth.calibrations.group_by_image.at(image) == second_group) {
      calibration.k1 = std::nan("");
    }
  }
  testing::ConsoleCapture capture;
  const HeldOutProposalEvaluation evaluation = evaluateHeldOutProposalFrameByGroup(
      s.truth.cameras, s.truth.cameras, tracks, s.truth.data->keypoints, partition, s.calibrations, broken,
      s.truth.calibrations.group_by_image, heldOutTriangulation(), HeldOutAcceptanceThresholds{});
  ASSERT_EQ(evaluation.groups.size(), 2U);
  const HeldOutGroupEvaluation& row = evaluation.groups[1];
  EXPECT_EQ(row.group_id, second_group);
  EXPECT_EQ(row.common_valid_observations, 0);
  EXPECT_EQ(row.reason, "NO_COMMON_VALID_HELD_OUT_OBSERVATIONS");
  EXPECT_EQ(row.baseline_median, -1.0);
  EXPECT_EQ(row.candidate_p95, -1.0);
  EXPECT_EQ(row.median_ratio, -1.0);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
