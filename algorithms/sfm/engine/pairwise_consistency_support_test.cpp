#include "algorithms/sfm/engine/pairwise_consistency_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace halvestra::algorithms::sfm {
namespace {

constexpr double kDegree = 3.141592653589793 / 180.0;

RowMajorRotation aboutZ(double degrees) {
  const double c = std::cos(degrees * kDegree);
  const double s = std::sin(degrees * kDegree);
  return {c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0};
}

RowMajorRotation aboutX(double degrees) {
  const double c = std::cos(degrees * kDegree);
  const double s = std::sin(degrees * kDegree);
  return {1.0, 0.0, 0.0, 0.0, c, -s, 0.0, s, c};
}

// A well supported edge whose two-view rotation disagrees with its pose rotation by `disagree` degrees
// and whose hypothesis is turned `hypothesis` degrees about x.
AdmissionPairwiseEstimate edge(std::int32_t id, double disagree, double hypothesis = 0.0) {
  AdmissionPairwiseEstimate estimate;
  estimate.other_image_id = id;
  estimate.correspondences = 200;
  estimate.inliers = 150;
  estimate.inlier_ratio = 0.75;
  estimate.pose_rotation = aboutZ(10.0);
  estimate.estimated_rotation = aboutZ(10.0 + disagree);
  estimate.estimated = true;
  estimate.rotation_hypothesis = aboutX(hypothesis);
  return estimate;
}

TEST(PairwiseConsistencySupport, RotationAngleIsTheAngleOfTheRelativeRotation) {
  EXPECT_NEAR(rotationAngleBetweenDegrees(aboutZ(30.0), aboutZ(-10.0)), 40.0, 1e-9);
  EXPECT_NEAR(rotationAngleBetweenDegrees(aboutX(179.0), kIdentityRotation), 179.0, 1e-9);
  EXPECT_EQ(rotationAngleBetweenDegrees(kIdentityRotation, kIdentityRotation), 0.0);
  // A trace pushed past 3 by rounding is clamped, not NaN.
  RowMajorRotation scaled = kIdentityRotation;
  scaled[0] = 1.0 + 1e-12;
  EXPECT_EQ(rotationAngleBetweenDegrees(scaled, kIdentityRotation), 0.0);
}

TEST(PairwiseConsistencySupport, LabelsEachEdgeByTheFirstFailedSupportTest) {
  struct Case {
    const char* name;
    std::int32_t matches;
    std::int32_t inliers;
    double ratio;
    double disagree;
    const char* status;
  };
  const Case cases[] = {
      {"few matches", 79, 79, 1.0, 0.0, "WEAK_LOW_MATCHES"},
      {"few matches beat few inliers", 10, 0, 0.0, 0.0, "WEAK_LOW_MATCHES"},
      {"few inliers", 80, 29, 0.5, 0.0, "WEAK_LOW_INLIERS"},
      {"low ratio", 80, 30, 0.1499, 0.0, "WEAK_LOW_INLIER_RATIO"},
      {"minimums are enough", 80, 30, 0.15, 5.0, "STRONG"},
      {"disagreement just under the limit", 100, 50, 0.5, 29.99, "STRONG"},
      {"disagreement beyond the limit", 100, 50, 0.5, 30.5, "CONTRADICTS_PAIRWISE_GEOMETRY"},
  };
  for (const Case& c : cases) {
    AdmissionPairwiseEstimate estimate = edge(4, c.disagree);
    estimate.correspondences = c.matches;
    estimate.inliers = c.inliers;
    estimate.inlier_ratio = c.ratio;
    const std::vector<AdmissionPairwiseEstimate> estimates{estimate};
    const PairwiseConsistencySupport support = classifyPairwiseConsistencySupport(9, estimates, {});
    ASSERT_EQ(support.edges.size(), 1U) << c.name;
    const PairwiseConsistencyEdge& labelled = support.edges[0];
    EXPECT_EQ(labelled.status, c.status) << c.name;
    EXPECT_EQ(labelled.other_image_id, 4) << c.name;
    EXPECT_EQ(labelled.matches, c.matches) << c.name;
    const bool weak = std::string(c.status).starts_with("WEAK_");
    EXPECT_EQ(support.strong_edges, weak ? 0 : 1) << c.name;
    if (weak) {
      EXPECT_EQ(labelled.rot_disagree, -1.0) << c.name;
      EXPECT_EQ(support.median_disagree, -1.0) << c.name;
    } else {
      EXPECT_NEAR(labelled.rot_disagree, c.disagree, 1e-6) << c.name;
      EXPECT_EQ(support.max_disagree, labelled.rot_disagree) << c.name;
    }
    EXPECT_EQ(labelled.strong, std::string(c.status) == "STRONG") << c.name;
    EXPECT_EQ(labelled.contradicts, std::string(c.status) == "CONTRADICTS_PAIRWISE_GEOMETRY") << c.name;
  }
}

TEST(PairwiseConsistencySupport, VerdictReasons) {
  AdmissionPairwiseOptions no_support_needed;
  no_support_needed.require_support = false;
  AdmissionPairwiseOptions majority_off;
  majority_off.reject_contradiction_majority = false;
  AdmissionPairwiseOptions dispersion_off;
  dispersion_off.reject_rotation_dispersion = false;
  AdmissionPairwiseEstimate weak = edge(7, 0.0);
  weak.inliers = 3;
  struct Case {
    const char* name;
    std::vector<AdmissionPairwiseEstimate> estimates;
    AdmissionPairwiseOptions options;
    bool accepted;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"no edges", {}, {}, false, "INSUFFICIENT_PAIRWISE_CONSISTENCY_SUPPORT"},
      {"no edges, support not required", {}, no_support_needed, true, ""},
      {"one strong edge", {edge(1, 2.0), weak}, {}, false, "INSUFFICIENT_PAIRWISE_CONSISTENCY_SUPPORT"},
      {"too few edges, all contradicting, support not required", {edge(1, 60.0)}, no_support_needed, true, ""},
      {"two agreeing edges", {edge(1, 2.0), edge(2, 3.0, 5.0)}, {}, true, ""},
      {"one of two contradicts", {edge(1, 2.0), edge(2, 45.0)}, {}, false,
       "PAIRWISE_RELATIVE_POSE_CONTRADICTION_MAJORITY"},
      {"one of three contradicts", {edge(1, 2.0), edge(2, 45.0), edge(3, 1.0)}, {}, true, ""},
      {"majority rule off", {edge(1, 2.0), edge(2, 45.0)}, majority_off, true, ""},
      {"hypotheses disperse", {edge(1, 2.0), edge(2, 3.0, 31.0)}, {}, false, "GLOBAL_ROTATION_HYPOTHESIS_DISPERSION"},
      {"dispersion just under the limit", {edge(1, 2.0), edge(2, 3.0, 29.99)}, {}, true, ""},
      {"dispersion rule off", {edge(1, 2.0), edge(2, 3.0, 31.0)}, dispersion_off, true, ""},
  };
  for (const Case& c : cases) {
    const PairwiseConsistencySupport support = classifyPairwiseConsistencySupport(5, c.estimates, c.options);
    EXPECT_EQ(support.image_id, 5) << c.name;
    EXPECT_EQ(support.accepted, c.accepted) << c.name;
    EXPECT_EQ(support.reason, c.reason) << c.name;
    EXPECT_EQ(support.edges.size(), c.estimates.size()) << c.name;
  }
}

TEST(PairwiseConsistencySupport, SummariesOverTheSupportedEdges) {
  // Four disagreements 1, 2, 3 and 10 degrees (10 contradicts under a limit of 5): median 2.5, max 10.
  AdmissionPairwiseOptions options;
  options.max_rotation_disagreement_deg = 5.0;
  AdmissionPairwiseEstimate weak = edge(9, 50.0);
  weak.correspondences = 5;
  const std::vector<AdmissionPairwiseEstimate> estimates{edge(1, 3.0, 0.0), edge(2, 10.0, 90.0), weak,
                                                         edge(3, 1.0, 12.0), edge(4, 2.0, 4.0)};
  const PairwiseConsistencySupport support = classifyPairwiseConsistencySupport(0, estimates, options);
  EXPECT_EQ(support.strong_edges, 4);
  EXPECT_EQ(support.contradictions, 1);
  EXPECT_NEAR(support.median_disagree, 2.5, 1e-6);
  EXPECT_NEAR(support.max_disagree, 10.0, 1e-6);
  // The contradicting edge's 90-degree hypothesis and the weak edge take no part in the dispersion.
  EXPECT_NEAR(support.dispersion, 12.0, 1e-6);
  EXPECT_TRUE(support.accepted);

  // An odd count takes the middle value.
  const std::vector<AdmissionPairwiseEstimate> three{edge(1, 4.0), edge(2, 1.0), edge(3, 2.0)};
  EXPECT_NEAR(classifyPairwiseConsistencySupport(0, three, {}).median_disagree, 2.0, 1e-6);
}

TEST(PairwiseConsistencySupport, DispersionNeedsTwoEstimatedHypotheses) {
  AdmissionPairwiseEstimate unestimated = edge(2, 1.0, 80.0);
  unestimated.estimated = false;
  const std::vector<AdmissionPairwiseEstimate> estimates{edge(1, 1.0, 0.0), unestimated};
  const PairwiseConsistencySupport support = classifyPairwiseConsistencySupport(0, estimates, {});
  EXPECT_EQ(support.dispersion, -1.0);
  EXPECT_TRUE(support.accepted);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
