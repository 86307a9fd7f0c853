// Absolute pose with RANSAC: our deterministic parallel RANSAC (five-point EPnP, batches of 32 on
// OpenMP threads) beside OpenCV's cv::solvePnPRansac, the peer a user would pick, on the same
// correspondences in the same run.
//
//   halvestra_pnp_bench [--runs N] [--workers N] [--correspondences N] [--outliers FRACTION]
//
// Our parallel RANSAC runs with 1 (its serial fallback), 2, 4 and --workers threads (default: the
// processors, at most 32); its result is the same for all of them, only the time differs. OpenMP
// threads wait at the batch barriers by spinning first, so on a machine busy with other work more
// workers than idle cores cost time; the load average is printed with the table, and
// OMP_WAIT_POLICY=passive shows the figures without that effect.
//
// One camera of a synthetic kit scene (frame lens, 0.5 px noise) with 2,000 correspondences of which
// 50 % are gross outliers; normalized rays, threshold 2 px at the kit's focal length, confidence
// 0.999, at most 10,000 iterations, seed 2391 everywhere. Printed per estimator: median time of N
// runs, iterations (OpenCV does not report them), inliers, rotation error against the true pose and
// the time ratio against OpenCV.
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/sfm/geometry/pnp_solver.h"
#include "algorithms/sfm/geometry/testing/pnp_test_fixture.h"
#include "bench/median_time.h"

namespace {

namespace geometry = halvestra::algorithms::sfm::geometry;

constexpr double kThresholdPx = 2.0;
constexpr double kConfidence = 0.999;
constexpr int kMaxIterations = 10000;
constexpr std::uint64_t kSeed = 2391;

struct Outcome {
  geometry::Matrix3 rotation{};  // world to camera, column-major
  int iterations = -1;
  int inliers = 0;
  int workers = 1;
};

using Measured = halvestra::bench::MedianTimed<Outcome>;

Measured measure(const std::string& name, int runs, const std::function<Outcome()>& estimate) {
  return halvestra::bench::medianTimed<Outcome>(name, runs, estimate);
}

Outcome fromResult(const geometry::PnpResult& result) {
  if (!result.failure_reason.empty()) {
    std::fprintf(stderr, "%s failed: %s\n", std::string(geometry::pnpMethodName(result.solver)).c_str(),
                 result.failure_reason.c_str());
  }
  return Outcome{result.rotation, result.iterations, result.inlier_count, result.workers};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 11;
  int workers = static_cast<int>(std::max(1U, std::min(32U, std::thread::hardware_concurrency())));
  std::size_t correspondences = 2000;
  double outliers = 0.5;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (argument == "--workers" && i + 1 < argc) {
      workers = std::max(1, std::atoi(argv[++i]));
    } else if (argument == "--correspondences" && i + 1 < argc) {
      correspondences = static_cast<std::size_t>(std::max(6, std::atoi(argv[++i])));
    } else if (argument == "--outliers" && i + 1 < argc) {
      outliers = std::clamp(std::atof(argv[++i]), 0.0, 0.9);
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--workers N] [--correspondences N] [--outliers FRACTION]\n",
                   argv[0]);
      return 2;
    }
  }

  geometry::testing::PnpKitConfig kit;
  kit.point_count = static_cast<int>(correspondences + correspondences / 4 + 50);
  kit.max_correspondences = correspondences;
  kit.outlier_fraction = outliers;
  kit.noise_pixels = 0.5;
  kit.seed = 11;
  const geometry::testing::PnpKitProblem problem = geometry::testing::makePnpKitProblem(kit);
  const double f = problem.camera.f;

  geometry::PnpRansacConfig config;
  config.reprojection_error_px = kThresholdPx;
  config.confidence = kConfidence;
  config.max_iterations = kMaxIterations;
  config.min_inliers = 12;
  config.seed = kSeed;
  config.maximum_workers = workers;
  const auto owned = [&](geometry::PnpSolver solver, int worker_count, bool symmetric) {
    geometry::PnpRansacConfig owned_config = config;
    owned_config.solver = solver;
    owned_config.maximum_workers = worker_count;
    owned_config.owned_epnp_use_opencv_symmetric_mtm = symmetric;
    return fromResult(geometry::solvePnpRansacNormalized(problem.points, problem.rays, owned_config, f, {}));
  };

  // OpenCV on the same rays, as single-precision points like its RANSAC uses internally.
  std::vector<cv::Point3f> cv_points;
  std::vector<cv::Point2f> cv_rays;
  for (std::size_t i = 0; i < problem.points.size(); ++i) {
    cv_points.emplace_back(static_cast<float>(problem.points[i][0]), static_cast<float>(problem.points[i][1]),
                           static_cast<float>(problem.points[i][2]));
    cv_rays.emplace_back(static_cast<float>(problem.rays[i][0]), static_cast<float>(problem.rays[i][1]));
  }

  std::vector<Measured> results;
  results.push_back(measure("opencv solvePnPRansac", runs, [&] {
    cv::theRNG().state = kSeed;
    cv::Mat rotation_vector;
    cv::Mat translation;
    std::vector<int> inliers;
    cv::solvePnPRansac(cv_points, cv_rays, cv::Mat::eye(3, 3, CV_64F), cv::noArray(), rotation_vector, translation,
                       false, kMaxIterations, static_cast<float>(kThresholdPx / f), kConfidence, inliers,
                       cv::SOLVEPNP_EPNP);
    Outcome outcome;
    outcome.inliers = static_cast<int>(inliers.size());
    cv::Mat rotation;
    cv::Rodrigues(rotation_vector, rotation);
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) {
        outcome.rotation[static_cast<std::size_t>(col * 3 + row)] = rotation.at<double>(row, col);
      }
    }
    return outcome;
  }));
  std::vector<int> worker_counts{1, 2, 4};
  if (std::find(worker_counts.begin(), worker_counts.end(), workers) == worker_counts.end()) {
    worker_counts.push_back(workers);
  }
  for (const int count : worker_counts) {
    results.push_back(measure("ours parallel x" + std::to_string(count), runs, [&] {
      return owned(geometry::PnpSolver::OpenCvOwnedParallel, count, false);
    }));
  }
  results.push_back(measure("ours parallel sym x" + std::to_string(workers), runs, [&] {
    return owned(geometry::PnpSolver::OpenCvOwnedParallel, workers, true);
  }));
  results.push_back(measure("ours serial", runs, [&] {
    return owned(geometry::PnpSolver::OpenCvOwnedSerial, 1, false);
  }));

  const double opencv_ms = results[0].median_ms;
  double load = -1.0;
  if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) {
      load = -1.0;
    }
    std::fclose(file);
  }
  std::printf("PnP RANSAC: %zu correspondences, %.0f %% outliers, median of %d runs, %u processors, load %.2f\n",
              problem.points.size(), 100.0 * outliers, runs, std::thread::hardware_concurrency(), load);
  std::printf("  %-24s %10s %8s %10s %8s %14s %14s\n", "estimator", "ms", "workers", "iterations", "inliers",
              "rotation_deg", "time/opencv");
  for (const Measured& measured : results) {
    std::printf("  %-24s %10.3f %8d %10d %8d %14.5f %14.3f\n", measured.name.c_str(), measured.median_ms,
                measured.outcome.workers, measured.outcome.iterations, measured.outcome.inliers,
                geometry::testing::rotationErrorDegrees(measured.outcome.rotation, problem.rotation),
                measured.median_ms / opencv_ms);
  }
  return 0;
}
