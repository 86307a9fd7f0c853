// Relative pose on real photos with surveyed cameras: our estimators beside the peers a user would pick
// instead, on the same correspondences in the same run.
//
//   halvestra_geometry_bench [--runs N] [--data DIR] [SET FIRST SECOND]...
//
// Correspondences are OpenCV's SIFT matches (4,000 features, ratio test 0.8) of each pair, normalized
// with the surveyed intrinsics. Every estimator runs with threshold 0.001 (normalized units), confidence
// 0.999, at most 1,000 iterations and the same seed:
//   ours bearings      estimateRelativePoseBearings (our RANSAC around OpenGV's five-point model)
//   ours normalized    estimateRelativePose (OpenCV's classic essential-matrix RANSAC and recoverPose)
//   opencv             cv::findEssentialMat (RANSAC) and cv::recoverPose, called directly
//   opengv             OpenGV's own sac::Ransac on the same problem, then its non-linear refinement
// Printed per estimator: median time of N runs, inliers, rotation error against the surveyed relative
// rotation, and the time ratio against OpenCV.
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opengv/relative_pose/CentralRelativeAdapter.hpp>
#include <opengv/sac/Ransac.hpp>
#include <opengv/sac_problems/relative_pose/CentralRelativePoseSacProblem.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "algorithms/sfm/geometry/pairwise_relative_pose_estimation.h"
#include "algorithms/sfm/geometry/testing/surveyed_pairs.h"
#include "bench/median_time.h"

namespace {

using halvestra::algorithms::sfm::BearingCorrespondence;
using halvestra::algorithms::sfm::NormalizedCorrespondence;
using halvestra::algorithms::sfm::RelativePoseConfig;
using Matrix3 = std::array<double, 9>;

constexpr double kThreshold = 0.001;
constexpr double kConfidence = 0.999;
constexpr int kMaxIterations = 1000;
constexpr std::uint64_t kSeed = 2391;

double rotationErrorDegrees(const Matrix3& a, const Matrix3& b) {
  double trace = 0.0;
  for (std::size_t i = 0; i < 9; ++i) {
    trace += a[i] * b[i];
  }
  return std::acos(std::clamp(0.5 * (trace - 1.0), -1.0, 1.0)) * 180.0 / 3.14159265358979323846;
}

struct Outcome {
  Matrix3 rotation{};
  int inliers = 0;
};

using Measured = halvestra::bench::MedianTimed<Outcome>;

Measured measure(const std::string& name, int runs, const std::function<Outcome()>& estimate) {
  return halvestra::bench::medianTimed<Outcome>(name, runs, estimate);
}

void benchmarkPair(const std::filesystem::path& data, const std::string& set, const std::string& first,
                   const std::string& second, int runs) {
  const halvestra::algorithms::sfm::testing::SurveyedPair pair =
      halvestra::algorithms::sfm::testing::matchSurveyedPair(data, set, first, second);
  const std::vector<NormalizedCorrespondence>& normalized = pair.normalized;
  const std::vector<BearingCorrespondence>& bearings = pair.bearings;
  std::vector<cv::Point2d> points_a;
  std::vector<cv::Point2d> points_b;
  for (const NormalizedCorrespondence& correspondence : normalized) {
    points_a.emplace_back(correspondence.a[0], correspondence.a[1]);
    points_b.emplace_back(correspondence.b[0], correspondence.b[1]);
  }
  const Matrix3 surveyed = pair.relativeRotation();

  RelativePoseConfig config;
  config.min_inliers = 8;
  config.ransac_threshold_normalized = kThreshold;
  config.ransac_confidence = kConfidence;
  config.ransac_max_iterations = kMaxIterations;
  config.ransac_seed = kSeed;
  const auto from_result = [](const halvestra::algorithms::sfm::RelativePoseResult& result) {
    return Outcome{result.rotation, result.inlier_count};
  };

  std::vector<Measured> results;
  results.push_back(measure("ours bearings", runs, [&] {
    return from_result(halvestra::algorithms::sfm::estimateRelativePoseBearings(bearings, config));
  }));
  results.push_back(measure("ours normalized", runs, [&] {
    return from_result(halvestra::algorithms::sfm::estimateRelativePose(normalized, config));
  }));
  results.push_back(measure("opencv", runs, [&] {
    cv::theRNG().state = kSeed;
    cv::Mat mask;
    const cv::Mat essential = cv::findEssentialMat(points_a, points_b, 1.0, cv::Point2d(0.0, 0.0), cv::RANSAC,
                                                   kConfidence, kThreshold, kMaxIterations, mask);
    cv::Mat rotation;
    cv::Mat translation;
    Outcome outcome;
    outcome.inliers = cv::recoverPose(essential.rowRange(0, 3), points_a, points_b, rotation, translation, 1.0,
                                      cv::Point2d(0.0, 0.0), mask);
    for (int i = 0; i < 9; ++i) {
      outcome.rotation[static_cast<std::size_t>(i)] = rotation.at<double>(i / 3, i % 3);
    }
    return outcome;
  }));
  results.push_back(measure("opengv", runs, [&] {
    opengv::bearingVectors_t bearings_a;
    opengv::bearingVectors_t bearings_b;
    for (const BearingCorrespondence& correspondence : bearings) {
      bearings_a.push_back(opengv::bearingVector_t(correspondence.a[0], correspondence.a[1], 1.0).normalized());
      bearings_b.push_back(opengv::bearingVector_t(correspondence.b[0], correspondence.b[1], 1.0).normalized());
    }
    opengv::relative_pose::CentralRelativeAdapter adapter(bearings_a, bearings_b);
    using Problem = opengv::sac_problems::relative_pose::CentralRelativePoseSacProblem;
    const std::shared_ptr<Problem> problem = std::make_shared<Problem>(adapter, Problem::NISTER, false);
    opengv::sac::Ransac<Problem> ransac;
    ransac.sac_model_ = problem;
    ransac.threshold_ = 2.0 * (1.0 - std::cos(std::atan(kThreshold)));
    ransac.max_iterations_ = kMaxIterations;
    ransac.probability_ = kConfidence;
    Outcome outcome;
    if (!ransac.computeModel()) {
      return outcome;
    }
    opengv::transformation_t refined;
    problem->optimizeModelCoefficients(ransac.inliers_, ransac.model_coefficients_, refined);
    outcome.inliers = static_cast<int>(ransac.inliers_.size());
    for (int i = 0; i < 9; ++i) {
      outcome.rotation[static_cast<std::size_t>(i)] = refined(i % 3, i / 3);  // transposed: B from A
    }
    return outcome;
  }));

  const double opencv_ms = results[2].median_ms;
  std::printf("%s %s-%s: %zu correspondences, median of %d runs\n", set.c_str(), first.c_str(), second.c_str(),
              normalized.size(), runs);
  std::printf("  %-16s %10s %8s %14s %16s\n", "estimator", "ms", "inliers", "rotation_deg", "time/opencv");
  for (const Measured& measured : results) {
    std::printf("  %-16s %10.3f %8d %14.4f %16.3f\n", measured.name.c_str(), measured.median_ms,
                measured.outcome.inliers, rotationErrorDegrees(measured.outcome.rotation, surveyed),
                measured.median_ms / opencv_ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 21;
  std::filesystem::path data = HALVESTRA_TEST_DATA_DIR;
  std::vector<std::array<std::string, 3>> pairs;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (argument == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else if (i + 2 < argc) {
      pairs.push_back({argument, argv[i + 1], argv[i + 2]});
      i += 2;
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--data DIR] [SET FIRST SECOND]...\n", argv[0]);
      return 2;
    }
  }
  if (pairs.empty()) {
    pairs = {{"fountain-p11", "0004", "0005"}, {"herzjesu-p8", "0005", "0006"}};
  }
  for (const auto& [set, first, second] : pairs) {
    benchmarkPair(data, set, first, second, runs);
  }
  return 0;
}
