// The evidence-weighted variant of our PnP RANSAC: samples drawn in proportion to evidence weight,
// samples and consensus sets that rest on too few distinct fiducial groups refused, hypotheses ranked
// by the summed weight of their inliers, then by count, then by the weighted residual sum.

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "algorithms/sfm/geometry/opencv_owned_pnp_ransac.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::geometry {
namespace {

// Sum over the inliers, in index order, of the float reprojection distance times the evidence weight.
double weightedResidualSum(const std::vector<cv::Point3f>& points, const std::vector<cv::Point2f>& rays,
                           const cv::Mat& rotation_vector, const cv::Mat& translation_vector,
                           const std::vector<std::uint8_t>& mask, std::span<const CorrespondenceEvidence> evidence) {
  std::vector<cv::Point2f> projected;
  cv::projectPoints(points, rotation_vector, translation_vector, cv::Mat::eye(3, 3, CV_64F), cv::noArray(),
                    projected);
  double sum = 0.0;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] == 0U) {
      continue;
    }
    const float dx = rays[i].x - projected[i].x;
    const float dy = rays[i].y - projected[i].y;
    const float squared = dx * dx + dy * dy;
    sum += std::sqrt(static_cast<double>(squared)) * evidence[i].weight;
  }
  return sum;
}

}  // namespace

PnpResult solveWeightedOwnedPnp(const std::vector<cv::Point3f>& points, const std::vector<cv::Point2f>& rays,
                                const PnpRansacConfig& config, double focal_length_px,
                                std::span<const CorrespondenceEvidence> evidence) {
  PnpResult result = freshPnpResult(config.solver);
  result.rng_owned = true;
  result.rng_seed = config.seed;
  std::uint64_t sample_hash = kSampleHashStart;
  result.sample_ordered_hash = sample_hash;
  RASSERT(points.size() == rays.size() && points.size() == evidence.size(), 0x3a8f1c6e25d0b794ULL, points.size(),
          rays.size(), evidence.size());
  std::uint64_t state = config.seed;
  result.rng_final_state = state;
  if (points.size() < static_cast<std::size_t>(kOpenCvLegacyModelPointCount)) {
    // Callers' minimum inlier counts normally keep such calls away; four correspondences cannot hold a
    // five-point sample.
    result.failure_reason = "WEIGHTED_PNP_FAILED";
    return result;
  }

  const double total = totalEvidenceWeight(evidence);
  const auto threshold = static_cast<float>(config.reprojection_error_px / focal_length_px);
  const float squared_threshold = threshold * threshold;

  double best_weight = -1.0;
  std::int32_t best_count = -1;
  double best_residual = std::numeric_limits<double>::infinity();
  cv::Mat best_rotation_vector;
  cv::Mat best_translation_vector;
  std::vector<std::uint8_t> best_mask;

  std::int32_t limit = config.max_iterations;
  OwnedPnpSample sample{};
  for (std::int32_t iteration = 0; iteration < limit; ++iteration) {
    ++result.iterations;
    const std::vector<std::uint64_t> sample_indices =
        sampleCorrespondenceEvidenceWithoutReplacement(evidence, sample.size(), &state);
    RASSERT(sample_indices.size() == sample.size(), 0xd7c20e4b9f16a358ULL, sample_indices.size());
    for (std::size_t index = 0; index < sample.size(); ++index) {
      RASSERT(index < sample_indices.size() && sample_indices[index] <= static_cast<std::size_t>(
                                                                            std::numeric_limits<int>::max()),
              0x61f9b3a8c0e2d475ULL, index, sample_indices[index]);
      sample[index] = static_cast<std::int32_t>(sample_indices[index]);
      mixSampleIndex(&sample_hash, sample[index]);
    }
    if (distinctFiducialEvidenceGroupsInSample(evidence, sample_indices) < config.min_sample_fiducial_groups) {
      continue;
    }
    cv::Mat rotation_vector;
    cv::Mat translation_vector;
    if (!solveHypothesisEpnp(points, rays, sample, false, &rotation_vector, &translation_vector)) {
      continue;
    }
    ++result.hypotheses;
    std::vector<std::uint8_t> mask;
    const std::int32_t k =
        scoreHypothesisDirectNormalized(points, rays, rotation_vector, translation_vector, squared_threshold, &mask);
    if (distinctFiducialEvidenceGroups(evidence, mask) < config.min_inlier_fiducial_groups) {
      continue;
    }
    const double weight = inlierEvidenceWeight(evidence, mask);
    const double residual = weightedResidualSum(points, rays, rotation_vector, translation_vector, mask, evidence);
    const bool better = weight > best_weight || (weight == best_weight && k > best_count) ||
                        (weight == best_weight && k == best_count && residual < best_residual);
    if (!better) {
      continue;
    }
    best_weight = weight;
    best_count = k;
    best_residual = residual;
    best_rotation_vector = rotation_vector;
    best_translation_vector = translation_vector;
    best_mask = std::move(mask);
    limit = std::max(updateIterationLimit(config.confidence, 1.0 - weight / total, kOpenCvLegacyModelPointCount, limit),
                     iteration + 1);
  }
  result.sample_ordered_hash = sample_hash;
  result.rng_final_state = state;
  result.workers = 1;

  if (best_count < kOpenCvLegacyModelPointCount || best_rotation_vector.empty() || best_translation_vector.empty()) {
    result.failure_reason = "WEIGHTED_PNP_FAILED";
    return result;
  }
  std::vector<cv::Point3d> inlier_points;
  std::vector<cv::Point2d> inlier_rays;
  for (std::size_t index = 0; index < best_mask.size(); ++index) {
    if (best_mask[index] != 0U) {
      inlier_points.emplace_back(points[index].x, points[index].y, points[index].z);
      inlier_rays.emplace_back(rays[index].x, rays[index].y);
      result.inliers.push_back(static_cast<std::int32_t>(index));
    }
  }
  result.refinement_attempted = true;
  cv::Mat rotation_vector = best_rotation_vector;
  cv::Mat translation_vector = best_translation_vector;
  try {
    cv::Mat refined_rotation;
    cv::Mat refined_translation;
    if (cv::solvePnP(inlier_points, inlier_rays, cv::Mat::eye(3, 3, CV_64F), cv::noArray(), refined_rotation,
                     refined_translation, false, cv::SOLVEPNP_ITERATIVE)) {
      rotation_vector = refined_rotation;
      translation_vector = refined_translation;
      result.refinement_applied = true;
    }
  } catch (const cv::Exception&) {
    // The best hypothesis's pose stands (for example five non-coplanar inliers, too few for the DLT).
  }
  result.inlier_count = best_count;
  result.inlier_weight = best_weight;
  result.inlier_weight_ratio = best_weight / total;
  result.inlier_fiducial_groups = distinctFiducialEvidenceGroups(evidence, best_mask);
  convertPose(rotation_vector, translation_vector, &result);
  if (static_cast<double>(config.min_inliers) > result.inlier_weight ||
      result.inlier_fiducial_groups < config.min_inlier_fiducial_groups) {
    result.failure_reason = "INSUFFICIENT_WEIGHTED_INLIERS";
  }
  return result;
}

}  // namespace halvestra::algorithms::sfm::geometry
