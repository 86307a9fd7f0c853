#include "algorithms/sfm/engine/pairwise_consistency_support.h"

#include <algorithm>
#include <cmath>

namespace halvestra::algorithms::sfm {

namespace {

constexpr double kPi = 3.141592653589793;

}  // namespace

double rotationAngleBetweenDegrees(const RowMajorRotation& a, const RowMajorRotation& b) {
  // trace(a b^T) is the sum of the element-wise products.
  double trace = 0.0;
  for (std::size_t i = 0; i < 9; ++i) {
    trace += a[i] * b[i];
  }
  return std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0)) * (180.0 / kPi);
}

PairwiseConsistencySupport classifyPairwiseConsistencySupport(std::int32_t image_id,
                                                              std::span<const AdmissionPairwiseEstimate> estimates,
                                                              const AdmissionPairwiseOptions& options) {
  PairwiseConsistencySupport support;
  support.image_id = image_id;
  support.edges.reserve(estimates.size());
  std::vector<double> disagreements;
  std::vector<const RowMajorRotation*> hypotheses;
  for (const AdmissionPairwiseEstimate& estimate : estimates) {
    PairwiseConsistencyEdge edge;
    edge.other_image_id = estimate.other_image_id;
    edge.matches = estimate.correspondences;
    edge.inliers = estimate.inliers;
    edge.inlier_ratio = estimate.inlier_ratio;
    if (estimate.correspondences < options.min_matches) {
      edge.status = "WEAK_LOW_MATCHES";
    } else if (estimate.inliers < options.min_inliers) {
      edge.status = "WEAK_LOW_INLIERS";
    } else if (estimate.inlier_ratio < options.min_inlier_ratio) {
      edge.status = "WEAK_LOW_INLIER_RATIO";
    } else {
      ++support.strong_edges;
      edge.rot_disagree = rotationAngleBetweenDegrees(estimate.pose_rotation, estimate.estimated_rotation);
      disagreements.push_back(edge.rot_disagree);
      // A NaN disagreement does not exceed the limit; the edge then counts as agreeing.
      if (edge.rot_disagree > options.max_rotation_disagreement_deg) {
        edge.status = "CONTRADICTS_PAIRWISE_GEOMETRY";
        edge.contradicts = true;
        ++support.contradictions;
      } else {
        edge.status = "STRONG";
        edge.strong = true;
        if (estimate.estimated) {
          hypotheses.push_back(&estimate.rotation_hypothesis);
        }
      }
    }
    support.edges.push_back(std::move(edge));
  }

  if (!disagreements.empty()) {
    std::sort(disagreements.begin(), disagreements.end());
    const std::size_t n = disagreements.size();
    support.median_disagree =
        n % 2 == 1 ? disagreements[n / 2] : 0.5 * (disagreements[n / 2 - 1] + disagreements[n / 2]);
    support.max_disagree = disagreements.back();
  }
  if (hypotheses.size() >= 2) {
    support.dispersion = 0.0;
    for (std::size_t i = 0; i < hypotheses.size(); ++i) {
      for (std::size_t j = i + 1; j < hypotheses.size(); ++j) {
        support.dispersion = std::max(support.dispersion, rotationAngleBetweenDegrees(*hypotheses[i], *hypotheses[j]));
      }
    }
  }

  if (support.strong_edges < options.min_strong_edges) {
    support.accepted = !options.require_support;
    if (!support.accepted) {
      support.reason = "INSUFFICIENT_PAIRWISE_CONSISTENCY_SUPPORT";
    }
  } else if (support.contradictions > 0 && options.reject_contradiction_majority &&
             support.contradictions >= support.strong_edges - support.contradictions) {
    support.reason = "PAIRWISE_RELATIVE_POSE_CONTRADICTION_MAJORITY";
  } else if (options.reject_rotation_dispersion && support.dispersion > options.max_rotation_dispersion_deg) {
    support.reason = "GLOBAL_ROTATION_HYPOTHESIS_DISPERSION";
  } else {
    support.accepted = true;
  }
  return support;
}

}  // namespace halvestra::algorithms::sfm
