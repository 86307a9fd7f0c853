#pragma once

// The pairwise consistency classifier of a newly admitted camera: one edge per registered neighbour
// (the matches the two cameras share, a two-view relative pose estimated from them, and the relative
// rotation implied by the two current poses) is labelled weak, strong or contradicting; the strong
// edges' rotation disagreements are summarised, the neighbours' predictions of the new camera's
// absolute rotation are compared with each other, and the camera is accepted or rejected with a reason.
//
//   const PairwiseConsistencySupport verdict =
//       classifyPairwiseConsistencySupport(new_image_id, estimates, AdmissionPairwiseOptions{});
//   if (!verdict.accepted) { reject("pairwise_pose_consistency: " + verdict.reason); }

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "algorithms/sfm/geometry/pairwise_relative_pose_estimation.h"

namespace halvestra::algorithms::sfm {

using RowMajorRotation = std::array<double, 9>;

inline constexpr RowMajorRotation kIdentityRotation{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};

// One registered neighbour of the camera under test.
struct AdmissionPairwiseEstimate {
  std::int32_t other_image_id = 0;                     // the neighbour
  std::int32_t correspondences = 0;                    // matches the two cameras share
  std::int32_t inliers = 0;                            // inliers of the two-view relative pose
  double inlier_ratio = 0.0;                           // inlier ratio of the two-view relative pose
  RowMajorRotation estimated_rotation = kIdentityRotation;  // two-view relative rotation, neighbour to new
  RowMajorRotation pose_rotation = kIdentityRotation;      // the same rotation implied by the current poses
  bool estimated = false;                              // the two-view estimate succeeded
  RowMajorRotation rotation_hypothesis = kIdentityRotation;  // new camera's rotation predicted by this edge
};

// The classifier's thresholds and switches, then the two-view settings that the collector uses.
struct AdmissionPairwiseOptions {
  std::int32_t min_matches = 80;                  // fewer shared matches: WEAK_LOW_MATCHES
  std::int32_t min_inliers = 30;                  // fewer two-view inliers: WEAK_LOW_INLIERS
  double min_inlier_ratio = 0.15;                 // lower inlier ratio: WEAK_LOW_INLIER_RATIO
  double max_rotation_disagreement_deg = 30.0;    // larger disagreement: CONTRADICTS_PAIRWISE_GEOMETRY
  std::int32_t min_strong_edges = 2;              // supported edges the verdict needs
  bool require_support = true;                    // too few supported edges reject the camera
  double max_rotation_dispersion_deg = 30.0;      // largest angle allowed between two hypotheses
  bool reject_contradiction_majority = true;      // contradictions >= agreeing edges reject
  bool reject_rotation_dispersion = true;         // a dispersion above the limit rejects
  RelativePoseConfig relative_pose{};             // two-view settings of the collector
};

// One labelled edge.
struct PairwiseConsistencyEdge {
  std::int32_t other_image_id = 0;  // the neighbour
  std::string status;               // WEAK_LOW_MATCHES, WEAK_LOW_INLIERS, WEAK_LOW_INLIER_RATIO, STRONG or
                                    // CONTRADICTS_PAIRWISE_GEOMETRY
  std::int32_t matches = 0;         // shared matches
  std::int32_t inliers = 0;         // two-view inliers
  double inlier_ratio = 0.0;        // two-view inlier ratio
  double rot_disagree = -1.0;       // degrees between the two relative rotations; -1 for weak edges
  bool strong = false;              // supported and agreeing (status STRONG)
  bool contradicts = false;         // supported and disagreeing (status CONTRADICTS_PAIRWISE_GEOMETRY)
};

struct PairwiseConsistencySupport {
  std::int32_t image_id = 0;                  // the camera under test
  std::vector<PairwiseConsistencyEdge> edges;  // one per input estimate, input order
  std::int32_t strong_edges = 0;              // edges that passed the three support tests, contradicting ones too
  std::int32_t contradictions = 0;            // supported edges that contradict
  double median_disagree = -1.0;              // median disagreement of the supported edges, degrees
  double max_disagree = -1.0;                 // largest disagreement of the supported edges, degrees
  double dispersion = -1.0;                   // largest angle between two hypotheses; -1 with fewer than two
  bool accepted = false;                      // the camera passes
  std::string reason;                         // empty when accepted
};

// The angle in degrees of a * b^T (both row-major rotations).
double rotationAngleBetweenDegrees(const RowMajorRotation& a, const RowMajorRotation& b);

// Pure: labels every estimate and returns the verdict.
PairwiseConsistencySupport classifyPairwiseConsistencySupport(std::int32_t image_id,
                                                              std::span<const AdmissionPairwiseEstimate> estimates,
                                                              const AdmissionPairwiseOptions& options);

}  // namespace halvestra::algorithms::sfm
