#include "algorithms/sfm/engine/camera_insertion_neighborhood.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/engine/testing/final_ba_test_support.h"
#include "algorithms/sfm/geometry/camera_insertion_geometry.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;
using testing::SyntheticReconstruction;

constexpr std::int32_t kCandidate = 9;

double centreDistance(const RegisteredCamera& a, const RegisteredCamera& b) {
  return std::hypot(a.pose[4] - b.pose[4], a.pose[5] - b.pose[5], a.pose[6] - b.pose[6]);
}

const RegisteredCamera& cameraOf(const std::vector<RegisteredCamera>& cameras, std::int32_t image_id) {
  const auto found = std::find_if(cameras.begin(), cameras.end(),
                                  [&](const RegisteredCamera& camera) { return camera.image_id == image_id; });
  EXPECT_NE(found, cameras.end()) << image_id;
  return *found;
}

// Rotation (degrees) and centre error of a camera against the truth.
std::pair<double, double> poseError(const RegisteredCamera& camera, const RegisteredCamera& truth) {
  const double rotation =
      rotationMatrixAngleDegrees(quaternionToRotation({camera.pose[0], camera.pose[1], camera.pose[2], camera.pose[3]}),
                                 quaternionToRotation({truth.pose[0], truth.pose[1], truth.pose[2], truth.pose[3]}));
  return {rotation, centreDistance(camera, truth)};
}

RegisteredCamera moved(const RegisteredCamera& camera, double radians, double shift) {
  RegisteredCamera out = camera;
  out.pose = perturbPose(out.pose, 1, radians, 1.0);
  out.pose = perturbPose(out.pose, 0, -0.5 * radians, 1.0);
  out.pose = perturbPose(out.pose, 3, shift, 1.0);
  const double norm = std::sqrt(out.pose[0] * out.pose[0] + out.pose[1] * out.pose[1] + out.pose[2] * out.pose[2] +
                                out.pose[3] * out.pose[3]);
  for (int i = 0; i < 4; ++i) {
    out.pose[i] /= norm;
  }
  return out;
}

// Ten orbit cameras; image 9 is the candidate, inserted with a disturbed pose.
class CameraInsertionNeighborhood : public ::testing::Test {
 protected:
  void SetUp() override {
    const testing::SyntheticScene scene = testing::makeSyntheticScene(testing::orbitScene(10, 400, 0.3, 23));
    truth_ = testing::makeSyntheticReconstruction(scene, testing::exactEstimate(scene));
    cameras_ = truth_.cameras;
    cameras_[kCandidate] = moved(cameras_[kCandidate], 0.01, 0.05);
    std::vector<RegisteredCamera> registered(truth_.cameras.begin(), truth_.cameras.begin() + kCandidate);
    evidence_ = buildCameraInsertionEvidence(kCandidate, registered, truth_.points, truth_.data->tracks,
                                             truth_.data->keypoints, truth_.calibrations, nullptr, {});
    ASSERT_TRUE(evidence_.valid) << evidence_.reason;
  }

  CameraInsertionNeighborhoodResult refine(const CameraInsertionNeighborhoodConfig& config) const {
    return refineCameraInsertionNeighborhood(kCandidate, evidence_, cameras_, truth_.points, truth_.calibrations,
                                             config);
  }

  SyntheticReconstruction truth_;
  std::vector<RegisteredCamera> cameras_;
  CameraInsertionEvidence evidence_;
};

TEST_F(CameraInsertionNeighborhood, AcceptedWithTheGaugeBaselineKept) {
  // Find the gauge and scale anchors, then disturb every anchor that is not held fixed (gauge, scale and
  // the seed pair 0, 1): the adjustment must pull them back, which the held-out tracks confirm.
  CameraInsertionNeighborhoodConfig probe;
  probe.anchor_transaction_enabled = false;
  const CameraInsertionNeighborhoodResult first = refine(probe);
  ASSERT_TRUE(first.success) << first.reason;
  for (RegisteredCamera& camera : cameras_) {
    if (camera.image_id != first.gauge_anchor_image_id && camera.image_id != first.scale_anchor_image_id &&
        camera.image_id > 1 && camera.image_id != kCandidate) {
      camera = moved(camera, 0.004 * (camera.image_id % 3 + 1), 0.02);
    }
  }
  CameraInsertionNeighborhoodConfig config;
  config.fixed_image_ids = {0, 1};
  const CameraInsertionNeighborhoodResult result = refine(config);
  ASSERT_TRUE(result.success) << result.reason << " " << result.anchor_transaction_reason;
  EXPECT_EQ(result.reason, "CANONICAL_NEIGHBORHOOD_GROUPED_BA_ACCEPTED");
  EXPECT_EQ(result.candidate_image_id, kCandidate);
  EXPECT_NEAR(result.baseline_after, result.baseline_before, 1e-8 * result.baseline_before);
  EXPECT_GT(result.baseline_before, 0.0);
  EXPECT_TRUE(result.anchor_transaction_evaluated);
  EXPECT_TRUE(result.anchor_transaction_accepted);
  EXPECT_EQ(result.anchor_transaction_reason, "INDEPENDENT_ANCHOR_EVIDENCE_ACCEPTED");
  EXPECT_GE(result.held_out_tracks, 8);
  EXPECT_GT(result.common_observations, 0);
  EXPECT_LT(result.median_px_after, result.median_px_before);
  EXPECT_LT(result.p95_px_after, result.p95_px_before);
  EXPECT_EQ(result.anchors_available, 9);
  EXPECT_EQ(result.anchors_selected, 9);
  EXPECT_TRUE(std::is_sorted(result.anchor_image_ids.begin(), result.anchor_image_ids.end()));
  EXPECT_EQ(result.cameras, 10);
  EXPECT_EQ(result.points, result.tracks);
  EXPECT_GE(result.points, 3);
  EXPECT_GT(result.stages, 0);
  // Gauge, scale and the seed pair stay fixed.
  std::set<std::int32_t> fixed{result.gauge_anchor_image_id, result.scale_anchor_image_id, 0, 1};
  EXPECT_EQ(result.fixed_cameras, static_cast<std::int32_t>(fixed.size()));

  ASSERT_EQ(result.refined_cameras.size(), cameras_.size());
  for (std::size_t i = 0; i < cameras_.size(); ++i) {
    EXPECT_EQ(result.refined_cameras[i].image_id, cameras_[i].image_id);
    if (fixed.count(cameras_[i].image_id) != 0U) {
      const auto [rotation, centre] = poseError(result.refined_cameras[i], cameras_[i]);
      EXPECT_LT(rotation, 1e-6) << cameras_[i].image_id;
      EXPECT_LT(centre, 1e-7) << cameras_[i].image_id;
    }
  }
  // The candidate and the disturbed anchors come back close to the truth.
  for (const RegisteredCamera& camera : result.refined_cameras) {
    if (fixed.count(camera.image_id) == 0U) {
      const auto before = poseError(cameraOf(cameras_, camera.image_id), truth_.cameras[camera.image_id]);
      const auto after = poseError(camera, truth_.cameras[camera.image_id]);
      EXPECT_LT(after.first, before.first * 0.2) << camera.image_id;
      EXPECT_LT(after.second, before.second * 0.3) << camera.image_id;
    }
  }
  EXPECT_EQ(result.refined_points.size(), truth_.points.size());
  EXPECT_EQ(result.refined_calibration_groups.size(), 1U);
}

TEST_F(CameraInsertionNeighborhood, FrozenAnchorsLeaveOnlyTheCandidateAndPointsMoving) {
  CameraInsertionNeighborhoodConfig config;
  config.anchor_transaction_enabled = false;
  config.freeze_existing_anchors = true;
  config.core8_requested = false;
  const CameraInsertionNeighborhoodResult result = refine(config);
  ASSERT_TRUE(result.success) << result.reason;
  EXPECT_EQ(result.fixed_cameras, result.anchors_selected);
  EXPECT_FALSE(result.anchor_transaction_evaluated);
  for (const RegisteredCamera& camera : result.refined_cameras) {
    if (camera.image_id != kCandidate) {
      const auto [rotation, centre] = poseError(camera, cameraOf(cameras_, camera.image_id));
      EXPECT_LT(rotation, 1e-6) << camera.image_id;
      EXPECT_LT(centre, 1e-7) << camera.image_id;
    }
  }
  ASSERT_EQ(result.refined_calibration_groups.size(), 1U);
  EXPECT_EQ(result.refined_calibration_groups[0].calibration, truth_.calibrations.groups[0].calibration);
  const auto after = poseError(cameraOf(result.refined_cameras, kCandidate), truth_.cameras[kCandidate]);
  EXPECT_LT(after.first, 0.05);
}

TEST_F(CameraInsertionNeighborhood, MaximumOfTwoAnchorsKeepsGaugeAndScale) {
  CameraInsertionNeighborhoodConfig config;
  config.anchor_transaction_enabled = false;
  config.maximum_anchor_cameras = 2;
  const CameraInsertionNeighborhoodResult result = refine(config);
  ASSERT_TRUE(result.success) << result.reason;
  EXPECT_EQ(result.anchors_selected, 2);
  std::vector<std::int32_t> expected{result.gauge_anchor_image_id, result.scale_anchor_image_id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(result.anchor_image_ids, expected);
  EXPECT_EQ(result.cameras, 3);
  // Evidence tracks seen by neither gauge nor scale are left out of the adjustment.
  std::int32_t usable = 0;
  for (const CameraInsertionEvidenceTrack& track : evidence_.tracks) {
    usable += std::any_of(track.anchors.begin(), track.anchors.end(),
                          [&](const CameraInsertionAnchor& anchor) {
                            return anchor.image_id == expected[0] || anchor.image_id == expected[1];
                          })
                  ? 1
                  : 0;
  }
  EXPECT_EQ(result.points, usable);
  // A track whose anchors all lie outside the anchor list is left out. Every image sees every point
  // here, so the gauge (the smallest id on equal support) and the scale stay when track 0 loses the two
  // and track 1 keeps only them.
  const auto gauge_or_scale = [&](const CameraInsertionAnchor& anchor) {
    return anchor.image_id == expected[0] || anchor.image_id == expected[1];
  };
  CameraInsertionEvidence narrowed = evidence_;
  std::erase_if(narrowed.tracks[0].anchors, gauge_or_scale);
  std::erase_if(narrowed.tracks[1].anchors,
                [&](const CameraInsertionAnchor& anchor) { return !gauge_or_scale(anchor); });
  ASSERT_FALSE(narrowed.tracks[0].anchors.empty());
  const CameraInsertionNeighborhoodResult fewer =
      refineCameraInsertionNeighborhood(kCandidate, narrowed, cameras_, truth_.points, truth_.calibrations, config);
  ASSERT_EQ(fewer.gauge_anchor_image_id, result.gauge_anchor_image_id);
  ASSERT_EQ(fewer.scale_anchor_image_id, result.scale_anchor_image_id);
  EXPECT_EQ(fewer.points, usable - 1);
}

TEST_F(CameraInsertionNeighborhood, RejectionsLeaveTheRefinedStateEmpty) {
  struct Case {
    const char* name;
    void (*spoil)(std::vector<RegisteredCamera>*, std::vector<TriangulatedPoint>*, CameraInsertionCalibrationState*,
                  CameraInsertionNeighborhoodConfig*);
    const char* reason;
  };
  const Case cases[] = {
      {"candidate missing",
       [](std::vector<RegisteredCamera>* cameras, std::vector<TriangulatedPoint>*, CameraInsertionCalibrationState*,
          CameraInsertionNeighborhoodConfig*) { cameras->pop_back(); },
       "CANDIDATE_CAMERA_NOT_IN_TRIAL_STATE"},
      {"anchor missing",
       [](std::vector<RegisteredCamera>* cameras, std::vector<TriangulatedPoint>*, CameraInsertionCalibrationState*,
          CameraInsertionNeighborhoodConfig*) { cameras->erase(cameras->begin() + 3); },
       "ANCHOR_CAMERA_NOT_IN_TRIAL_STATE"},
      {"anchors at one centre",
       [](std::vector<RegisteredCamera>* cameras, std::vector<TriangulatedPoint>*, CameraInsertionCalibrationState*,
          CameraInsertionNeighborhoodConfig*) {
         for (RegisteredCamera& camera : *cameras) {
           camera.pose[4] = 1.0, camera.pose[5] = 2.0, camera.pose[6] = 3.0;
         }
       },
       "NO_DISTINCT_NONZERO_SCALE_ANCHOR"},
      {"candidate pose not finite",
       [](std::vector<RegisteredCamera>* cameras, std::vector<TriangulatedPoint>*, CameraInsertionCalibrationState*,
          CameraInsertionNeighborhoodConfig*) { cameras->back().pose[5] = std::numeric_limits<double>::quiet_NaN(); },
       "NONFINITE_NEIGHBORHOOD_CAMERA_POSE"},
      {"no points",
       [](std::vector<RegisteredCamera>*, std::vector<TriangulatedPoint>* points, CameraInsertionCalibrationState*,
          CameraInsertionNeighborhoodConfig*) { points->resize(0); },
       "INSUFFICIENT_NEIGHBORHOOD_POINTS"},
      {"camera without group",
       [](std::vector<RegisteredCamera>*, std::vector<TriangulatedPoint>*, CameraInsertionCalibrationState* state,
          CameraInsertionNeighborhoodConfig*) { state->group_by_image.erase(kCandidate); },
       "INCOMPLETE_NEIGHBORHOOD_CALIBRATION_OWNERSHIP"},
      {"group missing",
       [](std::vector<RegisteredCamera>*, std::vector<TriangulatedPoint>*, CameraInsertionCalibrationState* state,
          CameraInsertionNeighborhoodConfig*) { state->groups.front().group_id += 100; },
       "MISSING_NEIGHBORHOOD_CALIBRATION_GROUP"},
      {"too few held-out tracks",
       [](std::vector<RegisteredCamera>*, std::vector<TriangulatedPoint>*, CameraInsertionCalibrationState*,
          CameraInsertionNeighborhoodConfig* config) { config->minimum_anchor_transaction_tracks = 100000; },
       "ANCHOR_TRANSACTION_REJECTED:INSUFFICIENT_INDEPENDENT_ANCHOR_TRACKS"},
  };
  for (const Case& c : cases) {
    std::vector<RegisteredCamera> cameras = cameras_;
    std::vector<TriangulatedPoint> points = truth_.points;
    CameraInsertionCalibrationState calibrations = truth_.calibrations;
    CameraInsertionNeighborhoodConfig config;
    c.spoil(&cameras, &points, &calibrations, &config);
    const CameraInsertionNeighborhoodResult result =
        refineCameraInsertionNeighborhood(kCandidate, evidence_, cameras, points, calibrations, config);
    EXPECT_FALSE(result.success) << c.name;
    EXPECT_EQ(result.reason, c.reason) << c.name;
    EXPECT_TRUE(result.refined_cameras.empty()) << c.name;
    EXPECT_TRUE(result.refined_points.empty()) << c.name;
    EXPECT_TRUE(result.refined_calibration_groups.empty()) << c.name;
    EXPECT_EQ(result.candidate_image_id, kCandidate) << c.name;
  }
}

TEST_F(CameraInsertionNeighborhood, AnchorGuardFallsBackToFrozenAnchors) {
  CameraInsertionNeighborhoodConfig config;
  config.minimum_anchor_transaction_tracks = 100000;  // the evidence test cannot pass
  testing::ConsoleCapture quiet;
  std::string text;
  CameraInsertionNeighborhoodOutcome outcome;
  {
    const ScopedSfmLogCapture capture([&text](std::string_view line) { text.append(line); });
    outcome = refineCameraInsertionNeighborhoodWithAnchorGuard(kCandidate, evidence_, cameras_, truth_.points,
                                                               truth_.calibrations, config);
  }
  EXPECT_TRUE(outcome.anchor_guard_fallback_used);
  EXPECT_EQ(outcome.anchor_guard_primary_rejection,
            "ANCHOR_TRANSACTION_REJECTED:INSUFFICIENT_INDEPENDENT_ANCHOR_TRACKS");
  EXPECT_TRUE(outcome.result.success) << outcome.result.reason;
  EXPECT_TRUE(outcome.config.freeze_existing_anchors);
  EXPECT_FALSE(outcome.config.anchor_transaction_enabled);
  EXPECT_FALSE(outcome.config.core8_requested);
  EXPECT_EQ(outcome.result.fixed_cameras, outcome.result.anchors_selected);
  EXPECT_FALSE(
      testing::lineStartingWith(text, "[camera-insertion] anchor_transaction candidate=9 accepted=0 ").empty());
  const std::string line = testing::lineStartingWith(text, "[camera-insertion] neighborhood_grouped_ba candidate=9 ");
  ASSERT_FALSE(line.empty());
  EXPECT_NE(line.find(" success=1 "), std::string::npos) << line;
  EXPECT_NE(line.find(" anchor_guard_fallback_used=1 "), std::string::npos) << line;
  EXPECT_NE(line.find(" reason=CANONICAL_NEIGHBORHOOD_GROUPED_BA_ACCEPTED"), std::string::npos) << line;

  // Without a rejection of the anchor transaction there is no second run.
  CameraInsertionNeighborhoodConfig no_points = config;
  const CameraInsertionNeighborhoodOutcome single = refineCameraInsertionNeighborhoodWithAnchorGuard(
      kCandidate, evidence_, cameras_, {}, truth_.calibrations, no_points);
  EXPECT_FALSE(single.anchor_guard_fallback_used);
  EXPECT_EQ(single.result.reason, "INSUFFICIENT_NEIGHBORHOOD_POINTS");
}

TEST(CameraInsertionNeighborhoodAnchors, EngineConfiguration) {
  IncrementalSfmEngineConfig engine;
  engine.ba_total_thread_budget = 8;
  engine.maximum_ba_solver_threads = 3;
  engine.camera_insertion_neighborhood_core8 = true;
  engine.camera_insertion_anchor_transaction = true;
  engine.camera_insertion_anchor_freeze = false;
  CameraInsertionNeighborhoodConfig config = engineNeighborhoodConfig(engine, 4, 7);
  EXPECT_EQ(config.max_geometry_iterations, 30);
  EXPECT_EQ(config.max_intrinsics_iterations, 10);
  EXPECT_EQ(config.solver_num_threads, 3);
  EXPECT_TRUE(config.core8_requested);
  EXPECT_TRUE(config.anchor_transaction_enabled);
  EXPECT_FALSE(config.freeze_existing_anchors);
  EXPECT_EQ(config.fixed_image_ids, (std::vector<std::int32_t>{4, 7}));
  EXPECT_EQ(config.seed, 2391U);
  engine.camera_insertion_anchor_freeze = true;
  engine.ba_total_thread_budget = 2;
  config = engineNeighborhoodConfig(engine, 4, 7);
  EXPECT_FALSE(config.anchor_transaction_enabled);
  EXPECT_TRUE(config.freeze_existing_anchors);
  EXPECT_EQ(config.solver_num_threads, 2);
}

// Hand-made evidence for the anchor choice: image 5 the candidate, the anchors' support and centres set.
CameraInsertionEvidence evidenceWithAnchors(const std::vector<std::vector<std::int32_t>>& anchors_per_track) {
  CameraInsertionEvidence evidence;
  evidence.valid = true;
  evidence.candidate_image_id = 5;
  std::int32_t id = 0;
  for (const std::vector<std::int32_t>& anchors : anchors_per_track) {
    CameraInsertionEvidenceTrack track;
    track.track_id = id++;
    for (const std::int32_t image : anchors) {
      CameraInsertionAnchor anchor;
      anchor.image_id = image;
      track.anchors.push_back(anchor);
    }
    evidence.tracks.push_back(track);
  }
  return evidence;
}

std::vector<RegisteredCamera> camerasAt(const std::vector<std::pair<std::int32_t, double>>& x_by_image) {
  std::vector<RegisteredCamera> cameras;
  for (const auto& [image, x] : x_by_image) {
    RegisteredCamera camera;
    camera.image_id = image;
    camera.pose[4] = x;
    cameras.push_back(camera);
  }
  return cameras;
}

TEST(CameraInsertionNeighborhoodAnchors, GaugeAndScaleTieBreaks) {
  // No trial points: the transaction stops at the points, with the anchors already chosen.
  const CameraInsertionCalibrationState calibrations;
  const CameraInsertionNeighborhoodConfig config;
  {
    // Equal support for 2 and 3: the smaller id is the gauge; 7 is farthest from it.
    const CameraInsertionNeighborhoodResult result = refineCameraInsertionNeighborhood(
        5, evidenceWithAnchors({{2, 3}, {2, 3, 7}, {3, 2}}), camerasAt({{2, 0.0}, {3, 1.0}, {5, 0.5}, {7, 4.0}}), {},
        calibrations, config);
    EXPECT_EQ(result.reason, "INSUFFICIENT_NEIGHBORHOOD_POINTS");
    EXPECT_EQ(result.gauge_anchor_image_id, 2);
    EXPECT_EQ(result.scale_anchor_image_id, 7);
    EXPECT_DOUBLE_EQ(result.baseline_before, 4.0);
    EXPECT_EQ(result.anchor_image_ids, (std::vector<std::int32_t>{2, 3, 7}));
    EXPECT_EQ(result.anchors_available, 3);
  }
  {
    // 3 and 8 at the same distance from the gauge 2: the larger support (8) wins.
    const CameraInsertionNeighborhoodResult result = refineCameraInsertionNeighborhood(
        5, evidenceWithAnchors({{2, 3, 8}, {2, 8}, {2}}), camerasAt({{2, 0.0}, {3, 2.0}, {5, 0.5}, {8, -2.0}}), {},
        calibrations, config);
    EXPECT_EQ(result.gauge_anchor_image_id, 2);
    EXPECT_EQ(result.scale_anchor_image_id, 8);
  }
  {
    // Same distance and support: the smaller id.
    const CameraInsertionNeighborhoodResult result = refineCameraInsertionNeighborhood(
        5, evidenceWithAnchors({{2, 3, 8}, {2}}), camerasAt({{2, 0.0}, {3, 2.0}, {5, 0.5}, {8, -2.0}}), {},
        calibrations, config);
    EXPECT_EQ(result.scale_anchor_image_id, 3);
  }
  {
    const CameraInsertionNeighborhoodResult result = refineCameraInsertionNeighborhood(
        5, evidenceWithAnchors({{2}, {2}}), camerasAt({{2, 0.0}, {5, 0.5}}), {}, calibrations, config);
    EXPECT_EQ(result.reason, "NEIGHBORHOOD_BA_REQUIRES_TWO_DISTINCT_ANCHORS");
    EXPECT_EQ(result.gauge_anchor_image_id, -1);
  }
}

TEST(CameraInsertionNeighborhoodAnchors, BadArgumentsRaise) {
  const CameraInsertionCalibrationState calibrations;
  const CameraInsertionEvidence evidence = evidenceWithAnchors({{2, 3}});
  const std::vector<RegisteredCamera> cameras = camerasAt({{2, 0.0}, {3, 1.0}, {5, 0.5}});
  CameraInsertionNeighborhoodConfig config;
  EXPECT_THROW(refineCameraInsertionNeighborhood(-1, evidence, cameras, {}, calibrations, config), RuntimeAssertError);
  EXPECT_THROW(refineCameraInsertionNeighborhood(4, evidence, cameras, {}, calibrations, config), RuntimeAssertError);
  CameraInsertionEvidence invalid = evidence;
  invalid.valid = false;
  EXPECT_THROW(refineCameraInsertionNeighborhood(5, invalid, cameras, {}, calibrations, config), RuntimeAssertError);
  EXPECT_THROW(refineCameraInsertionNeighborhood(5, evidence, camerasAt({{2, 0.0}, {2, 1.0}, {5, 0.5}}), {},
                                                 calibrations, config),
               RuntimeAssertError);
  const auto with = [](void (*change)(CameraInsertionNeighborhoodConfig*)) {
    CameraInsertionNeighborhoodConfig changed;
    change(&changed);
    return changed;
  };
  for (const CameraInsertionNeighborhoodConfig& bad :
       {with([](CameraInsertionNeighborhoodConfig* c) { c->max_geometry_iterations = 0; }),
        with([](CameraInsertionNeighborhoodConfig* c) { c->maximum_anchor_cameras = 1; }),
        with([](CameraInsertionNeighborhoodConfig* c) { c->anchor_transaction_partition_stride = 1; }),
        with([](CameraInsertionNeighborhoodConfig* c) { c->minimum_anchor_transaction_tracks = 2; }),
        with([](CameraInsertionNeighborhoodConfig* c) { c->maximum_anchor_transaction_p95_ratio = 0.99; })}) {
    EXPECT_THROW(refineCameraInsertionNeighborhood(5, evidence, cameras, {}, calibrations, bad), RuntimeAssertError);
  }
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
