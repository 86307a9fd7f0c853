#include "algorithms/sfm/engine/local_bundle_adjustment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/sfm/ba/testing/staged_ba_scene.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"

namespace halvestra::algorithms::sfm {
namespace {

using ba::testing::StderrCapture;
using sfm::testing::SyntheticScene;
using sfm::testing::SyntheticSceneConfig;

using Quaternion = std::array<double, 4>;

Quaternion quaternionOf(const RegisteredCamera& camera) {
  return {camera.pose[0], camera.pose[1], camera.pose[2], camera.pose[3]};
}

// q * exp(angle about axis): the camera turned by `degrees` about an axis of its own frame.
Quaternion turned(const Quaternion& q, const std::array<double, 3>& axis, double degrees) {
  const double norm = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  const double half = 0.5 * degrees * 3.141592653589793 / 180.0;
  const double s = std::sin(half) / norm;
  const Quaternion r{std::cos(half), axis[0] * s, axis[1] * s, axis[2] * s};
  return {q[0] * r[0] - q[1] * r[1] - q[2] * r[2] - q[3] * r[3], q[0] * r[1] + q[1] * r[0] + q[2] * r[3] - q[3] * r[2],
          q[0] * r[2] - q[1] * r[3] + q[2] * r[0] + q[3] * r[1], q[0] * r[3] + q[1] * r[2] - q[2] * r[1] + q[3] * r[0]};
}

// The exact scene as a local-BA input: camera i is image i, point j track j, pinhole intrinsics with an
// absolute principal point, and each image's frame calibration (principal point as an offset).
struct LocalScene {
  SyntheticScene scene;
  LocalBaInput input;
};

LocalScene makeLocalScene(int cameras, int points, double k1, double k2, std::uint64_t seed) {
  SyntheticSceneConfig config = ba::testing::pinholeOrbitConfig(cameras, points, 0.3, seed);
  config.k1 = k1;
  config.k2 = k2;
  LocalScene out;
  out.scene = makeSyntheticScene(config);
  const ba::StagedBaInput staged =
      ba::testing::makeStagedBaInput(out.scene, exactEstimate(out.scene), ba::testing::StagedBaSceneOptions{});
  out.input.cameras = staged.cameras;
  out.input.points = staged.points;
  out.input.tracks = staged.tracks;
  out.input.keypoints = staged.keypoint_table;
  out.input.intrinsics = staged.initial_intrinsics;
  for (const RegisteredCamera& camera : staged.cameras) {
    out.input.frame_calibrations[camera.image_id] = out.scene.calibration;
  }
  return out;
}

struct LocalRun {
  LocalBaResult result;
  std::string log;
};

LocalRun runLocal(const LocalBaInput& input, const LocalBaConfig& config) {
  LocalRun out;
  StderrCapture capture;
  out.result = runLocalBundleAdjustment(input, config);
  out.log = capture.text();
  return out;
}

LocalRun runWithSolver(const LocalBaInput& input, const LocalBaConfig& config,
                       const local_ba_detail::LocalBaSolver& solver) {
  LocalRun out;
  StderrCapture capture;
  out.result = local_ba_detail::runLocalBundleAdjustmentWithSolver(input, config, solver);
  out.log = capture.text();
  return out;
}

const RegisteredCamera& cameraOf(const std::vector<RegisteredCamera>& cameras, std::int32_t image_id) {
  for (const RegisteredCamera& camera : cameras) {
    if (camera.image_id == image_id) {
      return camera;
    }
  }
  static const RegisteredCamera missing;
  ADD_FAILURE() << "no camera " << image_id;
  return missing;
}

class LocalBundleAdjustmentModels : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(LocalBundleAdjustmentModels, AdmissionCorrectsATwoDegreeTurn) {
  const LocalScene local = makeLocalScene(10, 250, -0.02, 0.004, 41);
  LocalBaInput input = local.input;
  constexpr std::int32_t kNew = 4;
  const Quaternion truth = quaternionOf(cameraOf(input.cameras, kNew));
  RegisteredCamera& admitted = input.cameras[kNew];
  const Quaternion wrong = turned(truth, {0.3, 1.0, -0.2}, 2.0);
  admitted.pose[0] = wrong[0];
  admitted.pose[1] = wrong[1];
  admitted.pose[2] = wrong[2];
  admitted.pose[3] = wrong[3];
  ASSERT_NEAR(sfm::testing::rotationAngleDegrees(wrong, truth), 2.0, 1e-9);

  LocalBaConfig config;
  config.admission = true;
  config.camera_model = GetParam();
  input.new_image_id = kNew;
  const LocalRun out = runLocal(input, config);
  const LocalBaResult& result = out.result;
  ASSERT_TRUE(result.success) << result.code;
  EXPECT_EQ(result.status_code, kLocalBaSuccess);
  EXPECT_TRUE(result.code.empty());
  EXPECT_EQ(result.scope_image_ids.size(), 10U);
  EXPECT_EQ(result.scope_points, 250);
  EXPECT_EQ(result.gauge.rfind("fixed 0 (admission) + baseline ", 0), 0U) << result.gauge;
  EXPECT_FALSE(result.new_camera_fixed);
  EXPECT_EQ(result.notes.back(), "BA_CONVERGED");

  const double error = sfm::testing::rotationAngleDegrees(quaternionOf(cameraOf(result.cameras, kNew)), truth);
  EXPECT_LT(error, 0.05);
  const LocalBaNewCameraReport& report = result.new_camera;
  EXPECT_EQ(report.image_id, kNew);
  EXPECT_NEAR(report.pose_delta_R, 2.0, 0.05);
  EXPECT_FALSE(report.pose_constant);
  EXPECT_EQ(report.before_q, wrong);
  EXPECT_EQ(report.behind, 0);
  EXPECT_GT(report.new_cam_obs, 100);
  if (GetParam() == 0) {
    // The undistorted pinhole error of the report is the noise plus what the lens distortion adds.
    EXPECT_LT(report.median_px, 3.0);
  }
  EXPECT_NE(out.log.find("[local-ba] new=4 admission=1 scope=10 pts=250 obs="), std::string::npos) << out.log;
  EXPECT_NE(out.log.find(" new_camera_fixed=0 fixed 0 (admission) + baseline "), std::string::npos);
  EXPECT_NE(out.log.find(" pose_delta_R="), std::string::npos);
  EXPECT_NE(out.log.find(" before_q=["), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(PinholeAndFrame, LocalBundleAdjustmentModels, ::testing::Values(0, 1));

// The first three cameras of a small scene renamed 5, 7 and 9 (tracks and keypoints follow).
LocalBaInput threeCameras() {
  const LocalScene local = makeLocalScene(3, 60, 0.0, 0.0, 43);
  LocalBaInput input = local.input;
  const std::int32_t ids[3] = {5, 7, 9};
  for (RegisteredCamera& camera : input.cameras) {
    camera.image_id = ids[camera.image_id];
  }
  for (Track& track : input.tracks) {
    for (Observation& observation : track.observations) {
      observation.image_index = static_cast<std::uint64_t>(ids[observation.image_index]);
    }
  }
  SfmKeypointMap keypoints;
  for (const auto& [image, row] : input.keypoints.map) {
    keypoints.map[static_cast<std::uint64_t>(ids[image])] = row;
  }
  input.keypoints = keypoints;
  input.frame_calibrations.clear();
  for (const RegisteredCamera& camera : input.cameras) {
    input.frame_calibrations[camera.image_id] = local.scene.calibration;
  }
  return input;
}

ba::BaSolveResult fakeSolve(const ba::BaProblem& problem, ba::BaSolveStatus status, bool usable) {
  ba::BaSolveResult result;
  result.status = status;
  result.solution_usable = usable;
  result.initial_cost = 10.0;
  result.final_cost = 1.0;
  for (std::size_t id = 0; id < problem.parameterBlockCount(); ++id) {
    std::vector<double> values = problem.parameterBlock(static_cast<ba::ParameterBlockId>(id)).values;
    if (values.size() == 4U) {
      values = {1.0, 2.0, 3.0, 0.0};  // W = 0: the point keeps X, Y, Z
    }
    result.parameter_values.push_back(values);
  }
  return result;
}

TEST(LocalBundleAdjustment, GaugeRules) {
  struct Case {
    std::int32_t new_id;
    bool admission;
    std::vector<std::int32_t> cameras;  // registered cameras kept
    std::string gauge;
    std::vector<std::int32_t> fixed;
    bool new_fixed;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {5, true, {5, 7, 9}, "fixed 7 (admission) + baseline 7-9", {7, 9}, false, {"BA_CONVERGED"}},
      {5, false, {5, 7, 9}, "fixed 5 + baseline ", {5}, true, {"WARN_ADMISSION_GAUGE_NEW_CAMERA_FIXED", "BA_CONVERGED"}},
      {9, true, {7, 9}, "fixed 7 (admission)", {7}, false,
       {"WARN_WEAK_GAUGE: no valid baseline pair found", "BA_CONVERGED"}},
  };
  for (const Case& c : cases) {
    LocalBaInput input = threeCameras();
    std::erase_if(input.cameras, [&](const RegisteredCamera& camera) {
      return std::find(c.cameras.begin(), c.cameras.end(), camera.image_id) == c.cameras.end();
    });
    input.new_image_id = c.new_id;
    LocalBaConfig config;
    config.admission = c.admission;
    const LocalRun out = runWithSolver(input, config, [](const ba::BaProblem& problem, const ba::BaSolveOptions&) {
      return fakeSolve(problem, ba::BaSolveStatus::Converged, true);
    });
    SCOPED_TRACE(c.gauge);
    EXPECT_TRUE(out.result.success);
    EXPECT_EQ(out.result.gauge.rfind(c.gauge, 0), 0U) << out.result.gauge;
    EXPECT_EQ(std::vector<std::int32_t>(out.result.fixed_image_ids.begin(),
                                        out.result.fixed_image_ids.begin() +
                                            static_cast<std::ptrdiff_t>(std::min(c.fixed.size(),
                                                                                 out.result.fixed_image_ids.size()))),
              c.fixed);
    EXPECT_EQ(out.result.new_camera_fixed, c.new_fixed);
    EXPECT_EQ(out.result.notes, c.notes);
  }
}

TEST(LocalBundleAdjustment, OnlyAUsableFinishedSolveIsAdopted) {
  struct Case {
    ba::BaSolveStatus status;
    bool usable;
    bool success;
    std::string code;
    std::string note;
  };
  const Case cases[] = {
      {ba::BaSolveStatus::Converged, true, true, "", "BA_CONVERGED"},
      {ba::BaSolveStatus::NoConvergence, true, true, "", "BA_NO_CONVERGENCE"},
      {ba::BaSolveStatus::Converged, false, false, "BA_FAILED: SOLUTION_UNUSABLE", "BA_CONVERGED"},
      {ba::BaSolveStatus::Failure, false, false, "BA_FAILED: FAILURE", "BA_FAILURE"},
      {ba::BaSolveStatus::Rejected, false, false, "BA_FAILED: FAILURE", "BA_FAILURE"},
  };
  const LocalBaInput base = threeCameras();
  for (const Case& c : cases) {
    LocalBaInput input = base;
    input.new_image_id = 9;
    LocalBaConfig config;
    config.admission = true;
    const LocalRun out = runWithSolver(input, config, [&](const ba::BaProblem& problem, const ba::BaSolveOptions& options) {
      EXPECT_EQ(options.num_threads, 1);
      EXPECT_EQ(options.max_iterations, 100);
      return fakeSolve(problem, c.status, c.usable);
    });
    SCOPED_TRACE(c.note + " usable=" + std::to_string(c.usable));
    const LocalBaResult& result = out.result;
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.status_code, c.success ? kLocalBaSuccess : kLocalBaSolveFailed);
    EXPECT_EQ(result.notes.back(), c.note);
    EXPECT_EQ(result.initial_cost, 10.0);
    ASSERT_EQ(result.points.size(), input.points.size());
    ASSERT_EQ(result.cameras.size(), input.cameras.size());
    if (c.success) {
      // Solved values written back; a solved W of 0 keeps X, Y, Z.
      EXPECT_EQ(result.points[0].x, 1.0);
      EXPECT_EQ(result.points[0].z, 3.0);
    } else {
      EXPECT_EQ(result.points[0].x, input.points[0].x);
      for (std::size_t i = 0; i < input.cameras.size(); ++i) {
        EXPECT_EQ(result.cameras[i].pose, input.cameras[i].pose);
      }
    }
    EXPECT_NE(out.log.find("[local-ba] new=9 admission=1 scope=3"), std::string::npos);
  }
}

TEST(LocalBundleAdjustment, EarlyRefusals) {
  const LocalBaInput base = threeCameras();
  struct Case {
    const char* label;
    std::function<void(LocalBaInput&, LocalBaConfig&)> change;
    std::string code;
    std::int32_t status_code;
  };
  const Case cases[] = {
      {"no neighbours", [](LocalBaInput&, LocalBaConfig& config) { config.include_neighbors = 0; },
       "INSUFFICIENT_CAMERAS_IN_SCOPE", kLocalBaScopeRefused},
      {"too few points", [](LocalBaInput&, LocalBaConfig& config) { config.min_points = 61; },
       "INSUFFICIENT_POINTS_IN_SCOPE", kLocalBaScopeRefused},
      {"missing frame calibration",
       [](LocalBaInput& input, LocalBaConfig& config) {
         config.camera_model = 1;
         input.frame_calibrations.erase(7);
       },
       "MISSING_METASHAPE_CALIBRATION: image 7", kLocalBaScopeRefused},
      {"no keypoints", [](LocalBaInput& input, LocalBaConfig&) { input.keypoints = SfmKeypointMap{}; },
       "ZERO_OBSERVATIONS", kLocalBaNoObservation},
  };
  for (const Case& c : cases) {
    LocalBaInput input = base;
    input.new_image_id = 5;
    LocalBaConfig config;
    c.change(input, config);
    bool solved = false;
    const LocalRun out = runWithSolver(input, config, [&](const ba::BaProblem& problem, const ba::BaSolveOptions&) {
      solved = true;
      return fakeSolve(problem, ba::BaSolveStatus::Converged, true);
    });
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(out.result.success);
    EXPECT_FALSE(solved);
    EXPECT_EQ(out.result.code, c.code);
    EXPECT_EQ(out.result.status_code, c.status_code);
    EXPECT_EQ(out.result.new_image_id, 5);
    EXPECT_TRUE(out.result.cameras.empty());
    EXPECT_TRUE(out.log.empty()) << out.log;
    EXPECT_GE(out.result.elapsed_ms, 0.0);
  }
}

TEST(LocalBundleAdjustment, ObservationsBehindACameraAreSkippedAndCounted) {
  LocalBaInput input = threeCameras();
  input.new_image_id = 5;
  // Put point 0 behind camera 5 (the first camera sits at the origin looking along +z).
  ASSERT_EQ(input.cameras[0].image_id, 5);
  ASSERT_EQ(input.cameras[0].pose, (std::array<double, 7>{1, 0, 0, 0, 0, 0, 0}));
  input.points[0].z = -std::abs(input.points[0].z);
  const LocalRun out = runWithSolver(input, LocalBaConfig{}, [](const ba::BaProblem& problem, const ba::BaSolveOptions&) {
    return fakeSolve(problem, ba::BaSolveStatus::Converged, true);
  });
  ASSERT_TRUE(out.result.success);
  ASSERT_FALSE(out.result.notes.empty());
  EXPECT_EQ(out.result.notes.front().rfind("BEHIND_CAMERA_SKIPPED=", 0), 0U) << out.result.notes.front();
  // With a fisheye frame calibration the depth test does not apply.
  LocalBaInput fisheye = input;
  for (auto& [image, calibration] : fisheye.frame_calibrations) {
    calibration.projection = CentralCameraProjection::Equidistant;
  }
  LocalBaConfig frame_config;
  frame_config.camera_model = 1;
  const LocalRun wide = runWithSolver(fisheye, frame_config, [](const ba::BaProblem& problem, const ba::BaSolveOptions&) {
    return fakeSolve(problem, ba::BaSolveStatus::Converged, true);
  });
  EXPECT_GT(wide.result.observations, out.result.observations);
}

// Admission evidence: two-view rotations against the rotations the current poses imply.
class AdmissionPairwiseConsistency : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = makeLocalScene(6, 300, 0.0, 0.0, 47);
    options_.relative_pose.min_inliers = 8;
  }

  PairwiseConsistencySupport check(const Quaternion& rotation) const {
    return checkAdmissionPairwiseConsistency(kNew, rotation, local_.input.cameras, local_.input.tracks,
                                             local_.input.keypoints, local_.input.intrinsics, options_);
  }

  static constexpr std::int32_t kNew = 3;
  LocalScene local_;
  AdmissionPairwiseOptions options_;
};

TEST_F(AdmissionPairwiseConsistency, CorrectRotationIsSupportedByEveryNeighbour) {
  const Quaternion truth = quaternionOf(cameraOf(local_.input.cameras, kNew));
  const PairwiseConsistencySupport verdict = check(truth);
  EXPECT_TRUE(verdict.accepted) << verdict.reason;
  EXPECT_EQ(verdict.image_id, kNew);
  ASSERT_EQ(verdict.edges.size(), 5U);
  for (const PairwiseConsistencyEdge& edge : verdict.edges) {
    EXPECT_EQ(edge.status, "STRONG") << edge.other_image_id;
    EXPECT_LT(edge.rot_disagree, 2.0) << edge.other_image_id;
    EXPECT_GE(edge.matches, 80);
  }
  EXPECT_EQ(verdict.strong_edges, 5);
  EXPECT_EQ(verdict.contradictions, 0);
  EXPECT_LT(verdict.dispersion, 1.0);
}

TEST_F(AdmissionPairwiseConsistency, CameraTurnedFortyDegreesContradicts) {
  const Quaternion truth = quaternionOf(cameraOf(local_.input.cameras, kNew));
  const PairwiseConsistencySupport verdict = check(turned(truth, {0.0, 1.0, 0.2}, 40.0));
  EXPECT_FALSE(verdict.accepted);
  EXPECT_EQ(verdict.reason, "PAIRWISE_RELATIVE_POSE_CONTRADICTION_MAJORITY");
  ASSERT_EQ(verdict.edges.size(), 5U);
  for (const PairwiseConsistencyEdge& edge : verdict.edges) {
    EXPECT_EQ(edge.status, "CONTRADICTS_PAIRWISE_GEOMETRY") << edge.other_image_id;
    EXPECT_NEAR(edge.rot_disagree, 40.0, 2.0) << edge.other_image_id;
  }
  EXPECT_EQ(verdict.contradictions, 5);
}

TEST_F(AdmissionPairwiseConsistency, NeighbourWithoutSharedTracksIsWeak) {
  RegisteredCamera stranger = local_.input.cameras.front();
  stranger.image_id = 99;
  local_.input.cameras.push_back(stranger);
  const PairwiseConsistencySupport verdict = check(quaternionOf(cameraOf(local_.input.cameras, kNew)));
  ASSERT_EQ(verdict.edges.size(), 6U);
  EXPECT_EQ(verdict.edges.back().other_image_id, 99);
  EXPECT_EQ(verdict.edges.back().matches, 0);
  EXPECT_EQ(verdict.edges.back().status, "WEAK_LOW_MATCHES");
  EXPECT_TRUE(verdict.accepted);
}

// The admission lines: the summary, then only the strong and the contradicting edges, in edge order.
TEST(AdmissionPairwiseLines, SummaryThenSupportedEdgesOnly) {
  PairwiseConsistencySupport verdict;
  verdict.image_id = 7;
  verdict.strong_edges = 2;
  verdict.contradictions = 1;
  verdict.median_disagree = 17.5;
  verdict.max_disagree = 33.25;
  verdict.dispersion = -1.0;
  PairwiseConsistencyEdge weak;
  weak.other_image_id = 2;
  weak.status = "WEAK_LOW_MATCHES";
  weak.matches = 12;
  PairwiseConsistencyEdge strong;
  strong.other_image_id = 4;
  strong.status = "STRONG";
  strong.matches = 120;
  strong.inliers = 90;
  strong.rot_disagree = 1.75;
  strong.strong = true;
  PairwiseConsistencyEdge contradiction;
  contradiction.other_image_id = 0;
  contradiction.status = "CONTRADICTS_PAIRWISE_GEOMETRY";
  contradiction.matches = 200;
  contradiction.inliers = 150;
  contradiction.rot_disagree = 33.25;
  contradiction.contradicts = true;
  verdict.edges = {weak, strong, contradiction};
  std::string text;
  {
    const ScopedSfmLogCapture capture([&text](std::string_view line) { text += line; });
    writeAdmissionPairwiseLines(verdict, 3);
  }
  EXPECT_EQ(text,
            "[admission-pairwise] candidate=7 neighbors=3 strong_edges=2 contradictions=1 median_disagree=17.5"
            " max_disagree=33.25 dispersion=-1\n"
            "[admission-pairwise] edge 7-4 matches=120 inliers=90 rot_disagree=1.75deg status=STRONG\n"
            "[admission-pairwise] edge 7-0 matches=200 inliers=150 rot_disagree=33.25deg"
            " status=CONTRADICTS_PAIRWISE_GEOMETRY\n");
}

TEST(AdmissionPairwiseEstimate, HypothesisOfAnAgreeingEstimateIsTheNewRotation) {
  const RowMajorRotation new_rotation = sfm::testing::rotationFromQuaternion(turned({1, 0, 0, 0}, {1, 2, 3}, 25.0));
  RegisteredCamera other;
  other.image_id = 2;
  const Quaternion q_other = turned({1, 0, 0, 0}, {-1, 0.5, 0}, 70.0);
  other.pose = {q_other[0], q_other[1], q_other[2], q_other[3], 1, 2, 3};
  RelativePoseResult two_view;
  two_view.success = true;
  two_view.inlier_count = 50;
  two_view.inlier_ratio = 0.5;
  // The relative rotation the poses imply, other camera's frame to the new camera's.
  const AdmissionPairwiseEstimate implied = local_ba_detail::pairwiseEstimate(new_rotation, other, two_view, 60);
  two_view.rotation = implied.pose_rotation;
  const AdmissionPairwiseEstimate estimate = local_ba_detail::pairwiseEstimate(new_rotation, other, two_view, 60);
  EXPECT_TRUE(estimate.estimated);
  EXPECT_EQ(estimate.correspondences, 60);
  EXPECT_EQ(estimate.inliers, 50);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_NEAR(estimate.rotation_hypothesis[i], new_rotation[i], 1e-12) << i;
  }
  two_view.success = false;
  const AdmissionPairwiseEstimate failed = local_ba_detail::pairwiseEstimate(new_rotation, other, two_view, 60);
  EXPECT_FALSE(failed.estimated);
  EXPECT_EQ(failed.inliers, 0);
  EXPECT_EQ(failed.rotation_hypothesis, kIdentityRotation);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
