#include "algorithms/sfm/geometry/pairwise_relative_pose_estimation.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opengv/relative_pose/CentralRelativeAdapter.hpp>
#include <opengv/sac_problems/relative_pose/CentralRelativePoseSacProblem.hpp>

#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <numeric>
#include <optional>
#include <random>

#include "algorithms/sfm/core/ransac_iteration_limit.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_internal.h"
#include "base/core/rassert.h"
#include "base/random/portable_uniform.h"

namespace halvestra::algorithms::sfm {
namespace {

constexpr std::size_t kMinimumCorrespondences = 8;
constexpr std::size_t kBearingSampleSize = 8;
constexpr std::int32_t kDefaultMaximumIterations = 1000;

using CentralProblem = opengv::sac_problems::relative_pose::CentralRelativePoseSacProblem;

RelativePoseResult startResult(std::size_t n) {
  RelativePoseResult result;
  result.correspondences = static_cast<std::int32_t>(n);
  return result;
}

double ratio(double part, double whole) { return part / std::max(1.0, whole); }

std::int32_t effectiveMaximumIterations(std::int32_t configured) {
  return configured < 1 ? kDefaultMaximumIterations : configured;
}

// The essential matrix of normalized points: weighted fundamental RANSAC, USAC or classic RANSAC.
// Returns the reason of a weighted failure instead, when there is one.
struct EssentialEstimate {
  cv::Mat essential;
  cv::Mat mask;
  std::string weighted_failure;
};

EssentialEstimate estimateEssential(const std::vector<cv::Point2d>& a, const std::vector<cv::Point2d>& b,
                                    const RelativePoseConfig& config, bool weighted,
                                    std::span<const CorrespondenceEvidence> evidence,
                                    std::span<const NormalizedCorrespondence> correspondences) {
  EssentialEstimate estimate;
  const std::int32_t max_iterations = effectiveMaximumIterations(config.ransac_max_iterations);
  if (weighted) {
    std::vector<geometry::Point2> points_a;
    std::vector<geometry::Point2> points_b;
    points_a.reserve(correspondences.size());
    points_b.reserve(correspondences.size());
    for (const NormalizedCorrespondence& correspondence : correspondences) {
      points_a.push_back(correspondence.a);
      points_b.push_back(correspondence.b);
    }
    geometry::FundamentalMatrixConfig fundamental_config;
    fundamental_config.threshold = config.ransac_threshold_normalized;
    fundamental_config.confidence = config.ransac_confidence;
    fundamental_config.seed = config.ransac_seed;
    fundamental_config.maximum_iterations = max_iterations;
    fundamental_config.minimum_sample_fiducial_groups = config.minimum_sample_fiducial_groups;
    fundamental_config.minimum_inlier_fiducial_groups = config.minimum_inlier_fiducial_groups;
    const geometry::FundamentalMatrixResult fundamental =
        geometry::estimateFundamentalMatrix(points_a, points_b, fundamental_config, evidence);
    if (!fundamental.failure_reason.empty()) {
      estimate.weighted_failure = fundamental.failure_reason;
      return estimate;
    }
    // In normalized coordinates the fundamental matrix is the essential matrix.
    estimate.essential = geometry::detail::toCvMatrix3(fundamental.fundamental);
    estimate.mask = cv::Mat(static_cast<int>(fundamental.inlier_mask.size()), 1, CV_8U);
    for (std::size_t i = 0; i < fundamental.inlier_mask.size(); ++i) {
      estimate.mask.at<std::uint8_t>(static_cast<int>(i)) = fundamental.inlier_mask[i];
    }
    return estimate;
  }
  if (config.use_usac) {
    cv::UsacParams params;
    params.confidence = config.ransac_confidence;
    params.isParallel = false;
    params.maxIterations = max_iterations;
    params.randomGeneratorState = geometry::detail::usacRandomState(config.ransac_seed);
    params.sampler = cv::SAMPLING_UNIFORM;
    params.score = cv::SCORE_METHOD_RANSAC;
    params.threshold = config.ransac_threshold_normalized;
    const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
    estimate.essential = cv::findEssentialMat(a, b, identity, identity, cv::Mat(), cv::Mat(), estimate.mask, params);
  } else {
    geometry::detail::seedOpenCvRandom(config.ransac_seed);
    estimate.essential = cv::findEssentialMat(a, b, 1.0, cv::Point2d(0.0, 0.0), cv::RANSAC, config.ransac_confidence,
                                              config.ransac_threshold_normalized, max_iterations, estimate.mask);
  }
  return estimate;
}

std::vector<std::uint8_t> maskOfIndices(std::span<const std::int32_t> indices, std::size_t size) {
  std::vector<std::uint8_t> mask(size, 0U);
  for (const std::int32_t index : indices) {
    RASSERT(index >= 0 && static_cast<std::size_t>(index) < mask.size(), 0x61e3a9d07f5c2b84ULL, index, size);
    mask[static_cast<std::size_t>(index)] = 1U;
  }
  return mask;
}

bool allFinite(const opengv::transformation_t& model) {
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 4; ++col) {
      if (!std::isfinite(model(row, col))) {
        return false;
      }
    }
  }
  return true;
}

// The best hypothesis of the bearing RANSAC so far.
struct BearingHypothesis {
  opengv::transformation_t model;
  std::vector<int> inliers;
  double weight = 0.0;
  double score = 0.0;
};

}  // namespace

RelativePoseResult estimateRelativePose(std::span<const NormalizedCorrespondence> correspondences,
                                        const RelativePoseConfig& config,
                                        std::span<const CorrespondenceEvidence> evidence) {
  const std::size_t n = correspondences.size();
  RelativePoseResult result = startResult(n);
  const bool weighted = !evidence.empty() && hasWeightedCorrespondenceEvidence(evidence);
  const double total_support = weighted ? totalEvidenceWeight(evidence) : static_cast<double>(n);
  if (n < kMinimumCorrespondences || total_support < static_cast<double>(config.min_inliers)) {
    result.reason = weighted ? "INSUFFICIENT_WEIGHTED_CORRESPONDENCES" : "INSUFFICIENT_CORRESPONDENCES";
    return result;
  }
  if (weighted) {
    RASSERT(evidence.size() == correspondences.size(), 0x0c5b7e2f94a1d836ULL, evidence.size(), n);
  }

  std::vector<cv::Point2d> a;
  std::vector<cv::Point2d> b;
  a.reserve(n);
  b.reserve(n);
  for (const NormalizedCorrespondence& correspondence : correspondences) {
    a.emplace_back(correspondence.a[0], correspondence.a[1]);
    b.emplace_back(correspondence.b[0], correspondence.b[1]);
  }

  EssentialEstimate estimate = estimateEssential(a, b, config, weighted, evidence, correspondences);
  if (!estimate.weighted_failure.empty()) {
    result.reason = "WEIGHTED_ESSENTIAL_MATRIX_FAILED:" + estimate.weighted_failure;
    return result;
  }
  if (estimate.essential.empty()) {
    result.reason = "ESSENTIAL_MATRIX_FAILED";
    return result;
  }
  // Some estimators stack several candidate solutions; the first is the chosen one.
  const cv::Mat essential = estimate.essential.rowRange(0, 3);

  cv::Mat rotation;
  cv::Mat translation;
  cv::Mat mask = estimate.mask;
  int count = cv::recoverPose(essential, a, b, rotation, translation, 1.0, cv::Point2d(0.0, 0.0), mask);
  if (count < 1) {
    // The RANSAC inliers left nothing in front of both cameras; test every correspondence instead.
    cv::Mat all;
    count = cv::recoverPose(essential, a, b, rotation, translation, 1.0, cv::Point2d(0.0, 0.0), all);
    mask = all;
    if (count < 1) {
      result.reason = "RECOVER_POSE_FAILED";
      return result;
    }
  }

  result.success = true;
  result.reason = "OK";
  result.inlier_count = count;
  result.inlier_ratio = ratio(count, static_cast<double>(n));
  result.rotation = geometry::detail::fromCvMatrix3(rotation);
  for (int i = 0; i < 3; ++i) {
    result.translation[static_cast<std::size_t>(i)] = translation.at<double>(i);
  }
  const std::vector<std::uint8_t> mask_bytes = geometry::detail::maskBytes(mask);
  for (std::size_t j = 0; j < mask_bytes.size(); ++j) {
    if (mask_bytes[j] != 0U) {
      result.inliers.push_back(static_cast<std::int32_t>(j));
    }
  }

  if (!weighted) {
    result.inlier_weight = static_cast<double>(result.inlier_count);
    result.inlier_weight_ratio = result.inlier_ratio;
    return result;
  }
  std::vector<std::uint8_t> selected(evidence.size(), 0U);
  for (const std::int32_t index : result.inliers) {
    RASSERT(index >= 0 && static_cast<std::size_t>(index) < selected.size(), 0xd27a4c8e1f6b3590ULL, index,
            selected.size());
    selected[static_cast<std::size_t>(index)] = 1U;
  }
  result.inlier_weight = inlierEvidenceWeight(evidence, selected);
  result.inlier_weight_ratio = result.inlier_weight / totalEvidenceWeight(evidence);
  result.inlier_fiducial_groups = distinctFiducialEvidenceGroups(evidence, selected);
  if (result.inlier_weight < static_cast<double>(config.min_inliers)) {
    result.success = false;
    result.reason = "INSUFFICIENT_WEIGHTED_INLIERS";
  } else if (result.inlier_fiducial_groups < config.minimum_inlier_fiducial_groups) {
    result.success = false;
    result.reason = "INSUFFICIENT_DISTINCT_FIDUCIAL_INLIERS";
  }
  return result;
}

RelativePoseResult estimateRelativePoseBearings(std::span<const BearingCorrespondence> correspondences,
                                                const RelativePoseConfig& config,
                                                std::span<const CorrespondenceEvidence> evidence) {
  const auto started = std::chrono::steady_clock::now();
  const std::size_t n = correspondences.size();
  RelativePoseResult result = startResult(n);
  const bool weighted = !evidence.empty() && hasWeightedCorrespondenceEvidence(evidence);
  if (!evidence.empty()) {
    RASSERT(evidence.size() == correspondences.size(), 0x8f31c6a25e0d7b49ULL, evidence.size(), n);
  }
  const double total_weight = weighted ? totalEvidenceWeight(evidence) : static_cast<double>(n);
  if (n < kMinimumCorrespondences || total_weight < static_cast<double>(config.min_inliers)) {
    result.reason = weighted ? "INSUFFICIENT_WEIGHTED_CORRESPONDENCES" : "INSUFFICIENT_CORRESPONDENCES";
    return result;
  }
  RASSERT(config.ransac_max_iterations > 0 && std::isfinite(config.ransac_threshold_normalized) &&
              config.ransac_threshold_normalized > 0.0 && std::isfinite(config.ransac_confidence) &&
              config.ransac_confidence > 0.0 && config.ransac_confidence < 1.0,
          0x4a9d2e71b8c05f36ULL, config.ransac_max_iterations, config.ransac_threshold_normalized,
          config.ransac_confidence);

  opengv::bearingVectors_t bearings_a;
  opengv::bearingVectors_t bearings_b;
  bearings_a.reserve(n);
  bearings_b.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& [source, target] : {std::pair{&correspondences[i].a, &bearings_a},
                                         std::pair{&correspondences[i].b, &bearings_b}}) {
      const opengv::bearingVector_t vector((*source)[0], (*source)[1], (*source)[2]);
      const double norm = vector.norm();
      RASSERT(std::isfinite(norm) && norm > 1e-12, 0xb06e53d1a7f2948cULL, i, norm);
      target->push_back(vector / norm);
    }
  }

  opengv::relative_pose::CentralRelativeAdapter adapter(bearings_a, bearings_b);
  CentralProblem problem(adapter, CentralProblem::NISTER, false);

  // OpenGV's residual per view is 1 - cos(angle between observed and reprojected bearing); an error
  // of ransac_threshold_normalized on the tangent plane of each view gives this sum.
  const double threshold = 2.0 * (1.0 - std::cos(std::atan(config.ransac_threshold_normalized)));

  std::vector<int> permutation(n);
  std::iota(permutation.begin(), permutation.end(), 0);
  std::mt19937_64 engine(config.ransac_seed);
  std::uint64_t sampler_state = config.ransac_seed;
  std::vector<int> sample(kBearingSampleSize);
  std::vector<int> all_indices(n);
  std::iota(all_indices.begin(), all_indices.end(), 0);
  std::vector<double> residuals;
  residuals.reserve(n);

  // Partial Fisher-Yates shuffle of the permutation the previous iteration left.
  const auto draw_uniform_sample = [&](std::vector<int>& shuffled) {
    for (std::size_t slot = 0; slot < kBearingSampleSize; ++slot) {
      const std::uint64_t selected = base::random::uniformUint64V1(engine, slot, n - 1U);
      RASSERT(slot < shuffled.size() && slot < sample.size() && selected < shuffled.size(), 0x73c1b8e4d29a065fULL,
              slot, selected, shuffled.size());
      std::swap(shuffled[slot], shuffled[static_cast<std::size_t>(selected)]);
      sample[slot] = shuffled[slot];
    }
  };

  std::optional<BearingHypothesis> best;
  std::int32_t limit = config.ransac_max_iterations;
  for (std::int32_t iteration = 0; iteration < limit; ++iteration) {
    result.iterations = iteration + 1;
    if (weighted) {
      const std::vector<std::uint64_t> sample_indices =
          sampleCorrespondenceEvidenceWithoutReplacement(evidence, kBearingSampleSize, &sampler_state);
      RASSERT(sample_indices.size() == sample.size(), 0x2d8f6a0c7e1b4935ULL, sample_indices.size());
      for (std::size_t sample_index = 0; sample_index < sample.size(); ++sample_index) {
        RASSERT(sample_index < sample_indices.size() && sample_indices[sample_index] <= static_cast<std::size_t>(
                                                                                            std::numeric_limits<int>::max()),
                0xe4a07d3b96c25f18ULL, sample_index, sample_indices[sample_index]);
        sample[sample_index] = static_cast<int>(sample_indices[sample_index]);
      }
      if (config.minimum_sample_fiducial_groups != 0U &&
          distinctFiducialEvidenceGroupsInSample(evidence, sample_indices) < config.minimum_sample_fiducial_groups) {
        continue;
      }
    } else {
      draw_uniform_sample(permutation);
    }

    opengv::transformation_t model;
    if (!problem.computeModelCoefficients(sample, model) || !allFinite(model)) {
      continue;
    }
    residuals.clear();
    problem.getSelectedDistancesToModel(model, all_indices, residuals);
    if (residuals.size() != n) {
      continue;
    }

    BearingHypothesis hypothesis;
    for (std::size_t index = 0; index < n; ++index) {
      const double w = weighted ? evidence[index].weight : 1.0;
      const double d = residuals[index];
      if (!std::isfinite(d)) {
        hypothesis.score += threshold * w;
        continue;
      }
      hypothesis.score += std::min(threshold, d) * w;
      if (d <= threshold) {
        RASSERT(index <= static_cast<std::size_t>(
                             std::numeric_limits<int>::max()),
                0x9b5e27c40fa1d683ULL, index);
        hypothesis.inliers.push_back(static_cast<int>(index));
        hypothesis.weight += w;
      }
    }
    const bool better =
        !best || hypothesis.weight > best->weight ||
        (hypothesis.weight == best->weight && hypothesis.inliers.size() > best->inliers.size()) ||
        (hypothesis.weight == best->weight && hypothesis.inliers.size() == best->inliers.size() &&
         hypothesis.score < best->score);
    if (!better) {
      continue;
    }
    hypothesis.model = model;
    best = std::move(hypothesis);

    const double fraction = weighted ? best->weight / total_weight
                                     : static_cast<double>(best->inliers.size()) / static_cast<double>(n);
    bool oversized = false;
    limit = ransacLimitAfterNewBest(limit, iteration + 1, fraction, static_cast<int>(kBearingSampleSize),
                                    config.ransac_confidence, &oversized);
    if (oversized) {
      ++result.oversized_estimates;
    }
  }

  if (result.oversized_estimates >= 1) {
    const double elapsed_ms =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count()) /
        1e6;
    sfmLogLine(std::cout) << "[central-relative-ransac] adaptive_limit_policy=bounded_before_cast"
                          << " correspondences=" << n << " configured_max_iterations=" << config.ransac_max_iterations
                          << " iterations=" << result.iterations << " oversized_estimates=" << result.oversized_estimates
                          << " best_inliers=" << (best ? best->inliers.size() : 0U)
                          << " confidence=" << config.ransac_confidence
                          << " threshold_normalized=" << config.ransac_threshold_normalized
                          << " seed=" << config.ransac_seed << " elapsed_ms=" << elapsed_ms << '\n';
  }
  if (!best || best->inliers.empty()) {
    result.reason = "ESSENTIAL_MATRIX_FAILED";
    return result;
  }
  if (best->inliers.size() >= kBearingSampleSize) {
    opengv::transformation_t optimized;
    problem.optimizeModelCoefficients(best->inliers, best->model, optimized);
    if (allFinite(optimized)) {
      best->model = optimized;
    }
  }

  // OpenGV's model is camera B's pose in camera A's frame: X_A = R X_B + t.
  const Eigen::Matrix3d r = best->model.block<3, 3>(0, 0);
  const Eigen::Vector3d t = best->model.col(3);
  const Eigen::Matrix3d rotation = r.transpose();
  Eigen::Vector3d translation = -(rotation * t);
  if (const double norm = translation.norm(); std::isfinite(norm) && norm > 0.0) {
    translation /= norm;
  }
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      result.rotation[static_cast<std::size_t>(row * 3 + col)] = rotation(row, col);
    }
    result.translation[static_cast<std::size_t>(row)] = translation(row);
  }

  result.inliers.assign(best->inliers.begin(), best->inliers.end());
  result.inlier_count = static_cast<std::int32_t>(result.inliers.size());
  result.inlier_ratio = ratio(result.inlier_count, static_cast<double>(n));
  if (weighted) {
    result.inlier_weight = best->weight;
    result.inlier_weight_ratio = best->weight / total_weight;
    result.inlier_fiducial_groups = distinctFiducialEvidenceGroups(evidence, maskOfIndices(result.inliers, evidence.size()));
  } else {
    result.inlier_weight = static_cast<double>(result.inlier_count);
    result.inlier_weight_ratio = result.inlier_ratio;
  }
  if (result.inlier_fiducial_groups < config.minimum_inlier_fiducial_groups) {
    result.reason = "INSUFFICIENT_DISTINCT_FIDUCIAL_INLIERS";
  } else if (result.inlier_count < static_cast<std::int32_t>(kBearingSampleSize) ||
             result.inlier_weight < static_cast<double>(config.min_inliers)) {
    result.reason = "INSUFFICIENT_INLIERS";
  } else {
    result.success = true;
    result.reason = "OK";
  }
  return result;
}

std::string_view centralRelativePoseBackendName() noexcept { return "opengv_nister_owned_ransac"; }

bool centralRelativePoseBackendAvailable() noexcept { return true; }

}  // namespace halvestra::algorithms::sfm
