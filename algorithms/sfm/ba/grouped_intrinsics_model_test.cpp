#include "algorithms/sfm/ba/grouped_intrinsics_model.h"

#include <gtest/gtest.h>

#include <cmath>

namespace halvestra::algorithms::sfm::ba {
namespace {

TEST(GroupedIntrinsicsModel, LadderNamesAndFreeIntrinsics) {
  struct Rung {
    std::int32_t model;
    const char* name;
    const char* free;
  };
  const std::vector<Rung> rungs = {
      {0, "focal", "f"},
      {1, "focal_k1", "f,k1"},
      {2, "focal_k1_k2", "f,k1,k2"},
      {3, "focal_k1_principal_affine", "f,principal_x,principal_y,b1,b2,k1"},
      {4, "focal_k1_high_radial", "f,k1,k3,k4"},
      {5, "focal_k1_tangential_low", "f,k1,p1,p2"},
      {6, "focal_k1_tangential", "f,k1,p1,p2,p3,p4"},
      {7, "core8_f_cx_cy_k1_k2_k3_p1_p2", "f,principal_x,principal_y,k1,k2,k3,p1,p2"},
      {8, "all13", "f,principal_x,principal_y,b1,b2,k1,k2,k3,k4,p1,p2,p3,p4"},
      {9, "", "none"},
      {-1, "", "none"},
  };
  for (const Rung& rung : rungs) {
    const GroupedModelSelection selection = groupedIntrinsicsModel(rung.model, {});
    EXPECT_EQ(selection.name, rung.name) << rung.model;
    EXPECT_EQ(intrinsicsParameterList(selection.mask, true), rung.free) << rung.model;
  }
  EXPECT_EQ(intrinsicsParameterList(groupedIntrinsicsModel(4, {}).mask, false), "principal_x,principal_y,b1,b2,k2,p1,p2,p3,p4");
  EXPECT_EQ(intrinsicsParameterList(groupedIntrinsicsModel(7, {}).mask, false), "b1,b2,k4,p3,p4");
  EXPECT_EQ(intrinsicsParameterList(allIntrinsicsMask(), false), "none");
  const IntrinsicsMaskByGroup explicit_masks = {{3, focalK1IntrinsicsMask()}};
  EXPECT_EQ(groupedIntrinsicsModel(1, explicit_masks).name, "heterogeneous_selected_masks");
  EXPECT_EQ(groupedIntrinsicsModel(9, explicit_masks).name, "heterogeneous_selected_masks");
}

TEST(GroupedIntrinsicsModel, GroupMaskComesFromTheModelOrTheExplicitMap) {
  EXPECT_EQ(groupFreeMask(4, focalK1IntrinsicsMask(), {}).mask, focalK1IntrinsicsMask());
  const IntrinsicsMaskByGroup explicit_masks = {{3, core8IntrinsicsMask()}, {5, emptyIntrinsicsMask()}};
  EXPECT_EQ(groupFreeMask(3, focalOnlyIntrinsicsMask(), explicit_masks).mask, core8IntrinsicsMask());
  EXPECT_TRUE(isEmptyIntrinsicsMask(groupFreeMask(5, focalOnlyIntrinsicsMask(), explicit_masks).mask));
  EXPECT_EQ(groupFreeMask(12, focalOnlyIntrinsicsMask(), explicit_masks).error,
            "MISSING_EXPLICIT_FREE_MASK_FOR_GROUP=12");
}

CentralCameraCalibration unitCalibration() {
  CentralCameraCalibration calibration;
  calibration.width = 1;
  calibration.height = 1;
  calibration.f = 100.0;
  calibration.cx = 50.0;  // absolute pixels
  calibration.cy = 40.0;
  return calibration;
}

TEST(GroupedIntrinsicsModel, EvidenceAccumulatesRadiiQuadrantsAndFailures) {
  GroupEvidenceAccumulator accumulator;
  const CentralCameraCalibration calibration = unitCalibration();
  accumulateGroupEvidence(accumulator, 50.0, 40.0, calibration);     // the principal point: quadrant 3
  accumulateGroupEvidence(accumulator, 10.0, 10.0, calibration);     // x < 0, y < 0: quadrant 0
  accumulateGroupEvidence(accumulator, 80.0, 0.0, calibration);      // x >= 0, y < 0: quadrant 1
  accumulateGroupEvidence(accumulator, 0.0, 100.0, calibration);     // x < 0, y >= 0: quadrant 2
  accumulateGroupEvidence(accumulator, std::nan(""), 1.0, calibration);
  ASSERT_EQ(accumulator.radii.size(), 4U);
  EXPECT_NEAR(accumulator.radii[0], 0.0, 1e-12);
  EXPECT_NEAR(accumulator.radii[1], std::hypot(0.4, 0.3), 1e-9);
  EXPECT_EQ(accumulator.quadrants, (std::array<std::int32_t, 4>{1, 1, 1, 1}));
  EXPECT_EQ(accumulator.undistort_failures, 1);
}

struct GroupEvidenceDecision : ::testing::Test {
  StagedBaConfig config;
  CentralCameraCalibration calibration = unitCalibration();
  std::string model_name = "focal_k1";
  IntrinsicsMask mask = focalK1IntrinsicsMask();
  GroupEvidenceContext context() {
    GroupEvidenceContext c;
    c.active_mask = &mask;
    c.calibration = &calibration;
    c.has_image_group_map = true;
    c.model_name = &model_name;
    return c;
  }
  StagedBaCalibrationGroupReport report(std::int32_t cameras, std::int32_t observations) {
    StagedBaCalibrationGroupReport r;
    r.group_id = 3;
    r.cameras = cameras;
    r.observations = observations;
    r.eligible = false;
    return r;
  }
  // n radii spread evenly over [0, top] with the quadrants filled equally.
  static GroupEvidenceAccumulator spread(int n, double top, int per_quadrant) {
    GroupEvidenceAccumulator a;
    for (int i = 0; i < n; ++i) {
      a.radii.push_back(top * (i + 1) / n);
    }
    a.quadrants = {per_quadrant, per_quadrant, per_quadrant, per_quadrant};
    return a;
  }
};

TEST_F(GroupEvidenceDecision, QuantilesTakeTheTruncatedIndex) {
  StagedBaCalibrationGroupReport r = report(10, 10);
  config.group_min_cameras = 0;
  GroupEvidenceAccumulator a;
  a.radii = {0.9, 0.1, 0.5, 0.3, 0.7, 0.2, 0.4, 0.6, 0.8, 1.0};
  decideGroupEvidence(r, a, context(), config);
  EXPECT_EQ(r.radius_p10, 0.1);  // index trunc(0.9) = 0
  EXPECT_EQ(r.radius_p50, 0.5);  // index trunc(4.5) = 4
  EXPECT_EQ(r.radius_p90, 0.9);  // index trunc(8.1) = 8
  EXPECT_EQ(r.radius_max, 1.0);
  EXPECT_EQ(r.outer_count, 6);   // 0.5 itself counts as outer
  EXPECT_EQ(r.high_outer_obs, 4);
  StagedBaCalibrationGroupReport one = report(1, 1);
  GroupEvidenceAccumulator single;
  single.radii = {0.42};
  decideGroupEvidence(one, single, context(), config);
  EXPECT_EQ(one.radius_p10, 0.42);
  EXPECT_EQ(one.radius_p50, 0.42);
  EXPECT_EQ(one.radius_p90, 0.42);
  EXPECT_EQ(one.radius_max, 0.42);
  StagedBaCalibrationGroupReport none = report(1, 1);
  decideGroupEvidence(none, GroupEvidenceAccumulator{}, context(), config);
  EXPECT_EQ(none.radius_p10, -1.0);
  EXPECT_EQ(none.radius_max, -1.0);
}

TEST_F(GroupEvidenceDecision, EligibilityFollowsCountsAndTriggeredRequirements) {
  struct Case {
    const char* name;
    IntrinsicsMask mask;
    std::int32_t cameras;
    std::int32_t observations;
    GroupEvidenceAccumulator accumulator;
    double p1;
    bool eligible;
  };
  const std::vector<Case> cases = {
      {"focal needs only counts", focalOnlyIntrinsicsMask(), 5, 1000, GroupEvidenceAccumulator{}, 0.0, true},
      {"too few cameras", focalOnlyIntrinsicsMask(), 4, 5000, spread(2000, 1.0, 500), 0.0, false},
      {"too few observations", focalOnlyIntrinsicsMask(), 9, 999, spread(999, 1.0, 200), 0.0, false},
      {"k1 with wide radii", focalK1IntrinsicsMask(), 5, 1000, spread(1000, 0.8, 0), 0.0, true},
      {"k1 with narrow radii", focalK1IntrinsicsMask(), 5, 1000, spread(1000, 0.5, 0), 0.0, false},
      {"high radial needs p90 0.75", focalK1K3K4IntrinsicsMask(), 5, 1000, spread(1000, 0.8, 0), 0.0, false},
      {"high radial with p90 0.9", focalK1K3K4IntrinsicsMask(), 5, 1000, spread(1000, 1.0, 0), 0.0, true},
      {"coverage at exactly the minimum", focalK1P1P2IntrinsicsMask(), 5, 1000, spread(1000, 1.0, 100), 0.0, true},
      {"coverage one short", focalK1P1P2IntrinsicsMask(), 5, 1000, spread(1000, 1.0, 99), 0.0, false},
      {"high tangential without tangential start", focalK1TangentialIntrinsicsMask(), 5, 1000, spread(1000, 1.0, 300),
       0.0, false},
      {"high tangential with tangential start", focalK1TangentialIntrinsicsMask(), 5, 1000, spread(1000, 1.0, 300),
       2e-5, true},
  };
  for (const Case& c : cases) {
    mask = c.mask;
    calibration.p1 = c.p1;
    StagedBaCalibrationGroupReport r = report(c.cameras, c.observations);
    const bool hold = decideGroupEvidence(r, c.accumulator, context(), config);
    EXPECT_EQ(r.eligible, c.eligible) << c.name;
    EXPECT_EQ(hold, !c.eligible) << c.name;
    EXPECT_EQ(r.status, c.eligible ? "candidate" : "frozen_insufficient_evidence") << c.name;
  }
}

TEST_F(GroupEvidenceDecision, FrozenGroupsNameTheirRadialFigures) {
  StagedBaCalibrationGroupReport r = report(3, 40);
  GroupEvidenceAccumulator a;
  a.radii = {0.25, 0.5};
  a.undistort_failures = 2;
  EXPECT_TRUE(decideGroupEvidence(r, a, context(), config));
  EXPECT_EQ(r.free_parameters, "none");
  EXPECT_EQ(r.fixed_parameters, "f,principal_x,principal_y,b1,b2,k1,k2,k3,k4,p1,p2,p3,p4");
  ASSERT_EQ(r.notes.size(), 1U);
  EXPECT_EQ(r.notes[0],
            "GROUPED_INTRINSICS_FROZEN target=focal_k1 cameras=3 required=5 observations=40 required=1000 "
            "radius_p10=0.250000 radius_p90=0.250000 radius_span=0.000000 outer_count=1 undistort_failures=2");
}

TEST_F(GroupEvidenceDecision, ProofOnlyAndSingleGroupModesSkipTheEvidenceRule) {
  config.proof_only_explicit_masks = true;
  GroupEvidenceContext proof = context();
  proof.explicit_masks = true;
  StagedBaCalibrationGroupReport r = report(2, 10);
  EXPECT_FALSE(decideGroupEvidence(r, GroupEvidenceAccumulator{}, proof, config));
  EXPECT_TRUE(r.eligible);
  EXPECT_EQ(r.notes, (std::vector<std::string>{"PROOF_ONLY_EXPLICIT_MASK_BYPASSED_GROUP_EVIDENCE"}));

  config.proof_only_explicit_masks = false;
  GroupEvidenceContext single = context();
  single.has_image_group_map = false;
  StagedBaCalibrationGroupReport s = report(2, 10);
  EXPECT_FALSE(decideGroupEvidence(s, GroupEvidenceAccumulator{}, single, config));
  EXPECT_TRUE(s.eligible);
  EXPECT_TRUE(s.notes.empty());

  mask = emptyIntrinsicsMask();
  StagedBaCalibrationGroupReport e = report(20, 20000);
  EXPECT_TRUE(decideGroupEvidence(e, spread(100, 1.0, 500), single, config));
  EXPECT_EQ(e.status, "fixed_selected_model");
  EXPECT_TRUE(e.notes.empty());
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba
