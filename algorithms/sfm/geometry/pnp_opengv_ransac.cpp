#include "algorithms/sfm/geometry/pnp_opengv_ransac.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <random>

#include "algorithms/sfm/core/ransac_iteration_limit.h"
#include "algorithms/sfm/geometry/kneip_p3p.h"
#include "base/core/rassert.h"
#include "base/random/portable_uniform.h"

namespace halvestra::algorithms::sfm::geometry {
namespace {

constexpr double kTiny = 1e-12;

// The angle between the pose's direction to the point and the bearing, as a pixel distance on the image
// plane; +infinity for degenerate vectors and for angles of 90 degrees or more.
double angularErrorPx(const PnpPose& pose, const Point3& point, const Bearing& bearing, double focal_length_px) {
  const Matrix3& r = pose.rotation;
  const double dx = point[0] - pose.center[0];
  const double dy = point[1] - pose.center[1];
  const double dz = point[2] - pose.center[2];
  const double vx = r[0] * dx + r[3] * dy + r[6] * dz;
  const double vy = r[1] * dx + r[4] * dy + r[7] * dz;
  const double vz = r[2] * dx + r[5] * dy + r[8] * dz;
  const double v_norm = std::hypot(std::hypot(vx, vy), vz);
  const double b_norm = std::hypot(std::hypot(bearing[0], bearing[1]), bearing[2]);
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  if (!std::isfinite(v_norm) || v_norm <= kTiny || !std::isfinite(b_norm) || b_norm <= kTiny) {
    return kInfinity;
  }
  double cosine = (vx * bearing[0] + vy * bearing[1] + vz * bearing[2]) / (b_norm * v_norm);
  if (cosine < -1.0) {
    cosine = -1.0;
  } else if (cosine > 1.0) {
    cosine = 1.0;
  }
  const double angle = std::acos(cosine);
  if (!std::isfinite(angle) || angle >= std::acos(-1.0) / 2.0) {
    return kInfinity;
  }
  return std::tan(angle) * focal_length_px;
}

// Weight first, then count, then a strictly smaller cost; a NaN weight never wins.
bool beats(const OpenGvModelScore& candidate, const std::optional<OpenGvModelScore>& best) {
  if (!best) {
    return true;
  }
  if (candidate.weight > best->weight) {
    return true;
  }
  if (candidate.weight != best->weight) {
    return false;
  }
  return candidate.count > best->count || (candidate.count == best->count && candidate.cost < best->cost);
}

}  // namespace

int sampleSize(PnpSolver solver) {
  switch (solver) {
    case PnpSolver::OpenGvKneip:
    case PnpSolver::OpenGvGao:
      return 3;
    case PnpSolver::OpenGvEpnp:
      return 6;
    default:
      break;
  }
  RASSERT(false, 0x3e8b51d7a02c94f6ULL, static_cast<int>(solver));
  return 0;
}

std::int32_t openGvMethod(PnpSolver solver) {
  switch (solver) {
    case PnpSolver::OpenGvKneip:
      return 0;
    case PnpSolver::OpenGvGao:
      return 1;
    case PnpSolver::OpenGvEpnp:
      return 2;
    default:
      break;
  }
  RASSERT(false, 0xc71d0a4b96e3f258ULL, static_cast<int>(solver));
  return -1;
}

OpenGvModelScore scoreModel(const PnpPose& pose, std::span<const Point3> points_3d, std::span<const Bearing> bearings,
                            double focal_length_px, double threshold_px,
                            std::span<const CorrespondenceEvidence> evidence) {
  RASSERT(evidence.empty() || evidence.size() == points_3d.size(), 0x5a2f94c1e7b03d68ULL, evidence.size(),
          points_3d.size());
  const std::span<const Bearing> rays = bearings;
  const double threshold_squared = threshold_px * threshold_px;
  OpenGvModelScore score;
  for (std::size_t index = 0; index < points_3d.size(); ++index) {
    RASSERT(index < rays.size(), 0x8d06e3a5b1f47c92ULL, index, rays.size());
    const double error = angularErrorPx(pose, points_3d[index], rays[index], focal_length_px);
    const double weight = evidence.empty() ? 1.0 : evidence[index].weight;
    double contribution = threshold_squared;
    if (std::isfinite(error)) {
      if (error <= threshold_px) {
        ++score.count;
        score.weight += weight;
      }
      contribution = std::min(threshold_squared, error * error);
    }
    score.cost += contribution * weight;
  }
  return score;
}

void collectInliers(const PnpPose& pose, std::span<const Point3> points_3d, std::span<const Bearing> bearings,
                    double focal_length_px, double threshold_px, std::vector<std::int32_t>* inliers,
                    std::vector<double>* residuals) {
  RASSERT(inliers != nullptr && residuals != nullptr, 0x17c4f8e2a95d0b36ULL);
  const std::span<const Bearing> rays = bearings;
  inliers->clear();
  residuals->clear();
  inliers->reserve(points_3d.size());
  residuals->reserve(points_3d.size());
  for (std::size_t index = 0; index < points_3d.size(); ++index) {
    RASSERT(index < rays.size() && index <= static_cast<std::size_t>(
                                                std::numeric_limits<int>::max()),
            0xb38e0d6f14a7c295ULL, index, rays.size());
    const double error = angularErrorPx(pose, points_3d[index], rays[index], focal_length_px);
    if (std::isfinite(error) && error <= threshold_px) {
      inliers->push_back(static_cast<std::int32_t>(index));
      residuals->push_back(error);
    }
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return -1.0;
  }
  std::sort(values.begin(), values.end());
  const double x = p * static_cast<double>(values.size() - 1U);
  const auto lower = static_cast<std::size_t>(std::floor(x));
  const auto upper = static_cast<std::size_t>(std::ceil(x));
  RASSERT(lower < values.size() && upper < values.size(), 0x6f91c3b2d8e4a017ULL, lower, upper, values.size());
  if (lower == upper) {
    return values[lower];
  }
  const double fraction = x - static_cast<double>(lower);
  return (1.0 - fraction) * values[lower] + fraction * values[upper];
}

PnpResult solveOpenGv(std::span<const Point3> points_3d, std::span<const Bearing> bearings,
                      const PnpRansacConfig& config, double focal_length_px,
                      std::span<const CorrespondenceEvidence> evidence) {
  PnpResult result = freshPnpResult(config.solver);
  const bool weighted = !evidence.empty() && hasWeightedCorrespondenceEvidence(evidence);
  if (!evidence.empty()) {
    RASSERT(evidence.empty() || evidence.size() == points_3d.size(), 0x2b7e41f9c0d3a685ULL, evidence.size(),
            points_3d.size());
  }
  const int k = sampleSize(config.solver);
  const std::size_t n = points_3d.size();
  if (n < static_cast<std::size_t>(k)) {
    result.failure_reason = "NOT_ENOUGH_POINTS";
    return result;
  }
  const std::span<const Bearing> rays = bearings;
  for (std::size_t index = 0; index < n; ++index) {
    RASSERT(index < rays.size(), 0x94d2b06a3e1c7f58ULL, index, rays.size());
    const Bearing& bearing = rays[index];
    const double length = std::hypot(std::hypot(bearing[0], bearing[1]), bearing[2]);
    if (!std::isfinite(length) || length <= kTiny) {
      result.failure_reason = "NON_FINITE_NORMALIZED_RAY";
      return result;
    }
    const Point3& point = points_3d[index];
    if (!std::isfinite(point[0]) || !std::isfinite(point[1]) || !std::isfinite(point[2])) {
      result.failure_reason = "NON_FINITE_3D_POINT";
      return result;
    }
  }

  std::mt19937_64 engine(config.seed);
  std::vector<std::int32_t> shuffled(n);
  std::iota(shuffled.begin(), shuffled.end(), 0);
  std::uint64_t sampler_state = config.seed;
  const double total_weight = weighted ? totalEvidenceWeight(evidence) : static_cast<double>(n);
  const std::int32_t method = openGvMethod(config.solver);
  std::vector<std::int32_t> sample(static_cast<std::size_t>(k));
  std::optional<OpenGvModelScore> best_score;
  PnpPose best_pose;
  std::int32_t limit = config.max_iterations;
  std::int32_t j = 0;
  while (j < limit) {
    if (weighted) {
      const std::vector<std::uint64_t> sample_indices =
          sampleCorrespondenceEvidenceWithoutReplacement(evidence, sample.size(), &sampler_state);
      RASSERT(sample_indices.size() == sample.size(), 0xe05a7c3d92b4f618ULL, sample_indices.size(), sample.size());
      for (std::size_t sample_index = 0; sample_index < sample.size(); ++sample_index) {
        RASSERT(sample_index < sample_indices.size() && sample_indices[sample_index] <= static_cast<std::size_t>(
                                                                                            std::numeric_limits<int>::max()),
                0x4c19f6e8a3d07b25ULL, sample_index, sample_indices[sample_index]);
        sample[sample_index] = static_cast<std::int32_t>(sample_indices[sample_index]);
      }
      if (distinctFiducialEvidenceGroupsInSample(evidence, sample_indices) < config.min_sample_fiducial_groups) {
        ++j;
        result.iterations = j;
        continue;
      }
    } else {
      // Partial Fisher-Yates shuffle of the permutation the previous iteration left.
      for (std::size_t sample_offset = 0; sample_offset < sample.size(); ++sample_offset) {
        const std::uint64_t offset = base::random::uniformUint64V1(engine, 0, n - sample_offset - 1U);
        const std::size_t selected = sample_offset + static_cast<std::size_t>(offset);
        RASSERT(sample_offset < shuffled.size() && sample_offset < sample.size() && selected < shuffled.size(),
                0x7a3d95e1c8f26b04ULL, sample_offset, selected, shuffled.size());
        std::swap(shuffled[sample_offset], shuffled[selected]);
        sample[sample_offset] = shuffled[sample_offset];
      }
    }

    const OpenGvMinimalSolveResult solved = solveOpenGvMinimalSample(method, points_3d, bearings, sample);
    result.backend_serialized = result.backend_serialized || solved.backend_serialized;
    ++j;
    for (const PnpPose& pose : solved.poses) {
      ++result.hypotheses;
      if (!pnpPoseFinite(pose)) {
        continue;
      }
      const OpenGvModelScore score =
          scoreModel(pose, points_3d, bearings, focal_length_px, config.reprojection_error_px, evidence);
      if (!beats(score, best_score)) {
        continue;
      }
      best_score = score;
      best_pose = pose;
      const double share = weighted ? score.weight / total_weight
                                    : static_cast<double>(score.count) / static_cast<double>(n);
      limit = ransacLimitAfterNewBest(limit, j, share, k, config.confidence);
    }
    result.iterations = j;
  }

  if (!best_score) {
    result.failure_reason = "PNP_FAILED";
    return result;
  }
  std::vector<double> residuals;
  collectInliers(best_pose, points_3d, bearings, focal_length_px, config.reprojection_error_px, &result.inliers,
                 &residuals);
  result.refinement_deferred_to_bundle = result.inliers.size() >= 4U;
  result.inlier_count = static_cast<std::int32_t>(result.inliers.size());
  if (weighted) {
    std::vector<std::uint8_t> inlier_mask(n, 0U);
    for (const std::int32_t index : result.inliers) {
      RASSERT(index >= 0 && static_cast<std::size_t>(index) < inlier_mask.size(), 0xd2e8a1470b9c5f63ULL, index,
              inlier_mask.size());
      inlier_mask[static_cast<std::size_t>(index)] = 1U;
    }
    result.inlier_weight = inlierEvidenceWeight(evidence, inlier_mask);
    result.inlier_weight_ratio = result.inlier_weight / total_weight;
    result.inlier_fiducial_groups = distinctFiducialEvidenceGroups(evidence, inlier_mask);
  } else {
    result.inlier_weight = static_cast<double>(result.inlier_count);
    result.inlier_weight_ratio = static_cast<double>(result.inlier_count) / static_cast<double>(n);
  }
  result.median_residual_px = percentile(residuals, 0.5);
  result.p95_residual_px = percentile(residuals, 0.95);
  result.rotation = best_pose.rotation;
  result.center = best_pose.center;
  const double support = weighted ? result.inlier_weight : static_cast<double>(result.inlier_count);
  if (support < static_cast<double>(config.min_inliers) ||
      result.inlier_fiducial_groups < config.min_inlier_fiducial_groups) {
    result.failure_reason = "INSUFFICIENT_INLIERS";
  }
  return result;
}

}  // namespace halvestra::algorithms::sfm::geometry
