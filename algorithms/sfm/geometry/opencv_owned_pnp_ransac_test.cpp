#include "algorithms/sfm/geometry/opencv_owned_pnp_ransac.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "algorithms/sfm/geometry/testing/pnp_test_fixture.h"
#include "base/testing/command.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm::geometry {
namespace {

using testing::makePnpKitProblem;
using testing::PnpKitConfig;
using testing::PnpKitProblem;
using testing::rotationErrorDegrees;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

PnpRansacConfig ownedConfig(PnpSolver solver) {
  PnpRansacConfig config;
  config.solver = solver;
  config.reprojection_error_px = 3.0;
  config.confidence = 0.999;
  config.max_iterations = 2000;
  config.min_inliers = 6;
  return config;
}

PnpResult solve(const PnpKitProblem& problem, const PnpRansacConfig& config,
                std::span<const CorrespondenceEvidence> evidence = {}) {
  return solveOpenCvOwnedPnpRansacNormalized(problem.points, problem.rays, config, problem.camera.f, evidence);
}

// Everything that must not depend on threads or timing, bit for bit.
std::string fingerprint(const PnpResult& result) {
  std::ostringstream text;
  text << std::hexfloat;
  for (const double value : result.rotation) {
    text << value << ' ';
  }
  for (const double value : result.center) {
    text << value << ' ';
  }
  text << std::dec << "inliers=" << result.inlier_count << ':';
  for (const std::int32_t index : result.inliers) {
    text << index << ',';
  }
  text << " iterations=" << result.iterations << " hypotheses=" << result.hypotheses
       << " state=" << result.rng_final_state << " hash=" << result.sample_ordered_hash
       << " rechecks=" << result.owned_epnp_source_rechecks << " reason=" << result.failure_reason;
  return text.str();
}

// 500 correspondences at 50 % outliers: the parallel phase runs many batches and the adaptive limit
// falls inside one of them.
const PnpKitProblem& determinismProblem() {
  static const PnpKitProblem problem = [] {
    PnpKitConfig kit;
    kit.point_count = 500;
    kit.outlier_fraction = 0.5;
    kit.noise_pixels = 0.5;
    kit.seed = 19;
    return makePnpKitProblem(kit);
  }();
  return problem;
}

PnpRansacConfig parallelConfig(int workers, bool symmetric) {
  PnpRansacConfig config = ownedConfig(PnpSolver::OpenCvOwnedParallel);
  config.maximum_workers = workers;
  config.owned_epnp_use_opencv_symmetric_mtm = symmetric;
  return config;
}

// ---------------------------------------------------------------------------------------------------
// Primitives.

TEST(OwnedPnpPrimitivesTest, UniformIsOpenCvsGenerator) {
  for (const std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{2391}, std::uint64_t{0xFFFFFFFFULL},
                                   std::uint64_t{0x123456789ABCDEF0ULL}}) {
    cv::RNG rng(seed);
    std::uint64_t state = seed;
    for (int draw = 0; draw < 2000; ++draw) {
      const int upper = 1 + draw % 997;
      ASSERT_EQ(uniform(&state, 0, upper), rng.uniform(0, upper)) << seed << " " << draw;
      ASSERT_EQ(state, rng.state);
    }
  }
  std::uint64_t state = 7;
  EXPECT_EQ(uniform(&state, 0, 1), 0);
  EXPECT_NE(state, 7U);
  EXPECT_EQ(uniform(&state, 3, 4), 3);
  halvestra::testing::expectRaise([&] { uniform(&state, 5, 5); }, "lower >= 0 && upper > lower");
  halvestra::testing::expectRaise([&] { uniform(&state, -1, 5); }, "lower >= 0 && upper > lower");
}

TEST(OwnedPnpPrimitivesTest, SampleHash) {
  constexpr std::uint64_t kPrime = 1099511628211ULL;
  std::uint64_t hash = kSampleHashStart;
  mixSampleIndex(&hash, 0);
  EXPECT_EQ(hash, kSampleHashStart * kPrime * kPrime * kPrime * kPrime);
  hash = kSampleHashStart;
  mixSampleIndex(&hash, 0x01020304);
  std::uint64_t expected = kSampleHashStart;
  for (const std::uint64_t byte : {0x04U, 0x03U, 0x02U, 0x01U}) {
    expected = (expected ^ byte) * kPrime;
  }
  EXPECT_EQ(hash, expected);
  EXPECT_NE(kSampleHashStart, 14695981039346656037ULL);
  halvestra::testing::expectRaise([&] { mixSampleIndex(&hash, -1); }, "hash != nullptr && index >= 0");
  halvestra::testing::expectRaise([&] { mixSampleIndex(nullptr, 1); }, "hash != nullptr && index >= 0");

  // Samples keep the order in which distinct values appeared.
  std::uint64_t state = 99;
  for (int trial = 0; trial < 200; ++trial) {
    const OwnedPnpSample sample = drawOwnedPnpSample(&state, 6);
    for (std::size_t i = 0; i < sample.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        ASSERT_NE(sample[i], sample[j]);
      }
      ASSERT_GE(sample[i], 0);
      ASSERT_LT(sample[i], 6);
    }
  }
}

TEST(OwnedPnpPrimitivesTest, IterationLimit) {
  EXPECT_EQ(updateIterationLimit(0.99, 0.0, 5, 100), 0);   // every correspondence fits
  EXPECT_EQ(updateIterationLimit(0.99, 1.0, 5, 100), 100);  // log(1) = 0
  EXPECT_EQ(updateIterationLimit(0.99, 0.9, 5, 100), 100);  // needs more than the limit
  const double expected = std::log(0.01) / std::log(1.0 - std::pow(0.5, 5));
  EXPECT_EQ(updateIterationLimit(0.99, 0.5, 5, 1000), static_cast<int>(std::lrint(expected)));
  EXPECT_EQ(updateIterationLimit(1.5, -0.5, 5, 1000), 0);  // both clamped
  halvestra::testing::expectRaise([] { updateIterationLimit(0.99, 0.5, 0, 10); },
                                  "model_points > 0 && maximum_iterations > 0");
  halvestra::testing::expectRaise([] { updateIterationLimit(0.99, 0.5, 5, 0); },
                                  "model_points > 0 && maximum_iterations > 0");
}

TEST(OwnedPnpPrimitivesTest, ScorersAndPoseConversion) {
  const cv::Mat rotation_vector = (cv::Mat_<double>(3, 1) << 0.1, -0.2, 0.05);
  const cv::Mat translation = (cv::Mat_<double>(3, 1) << 0.3, -0.1, 4.0);
  sfm::testing::SceneRandom random(3);
  std::vector<cv::Point3f> points;
  std::vector<cv::Point2f> rays;
  for (int i = 0; i < 200; ++i) {
    points.emplace_back(static_cast<float>(random.uniform(-1.0, 1.0)), static_cast<float>(random.uniform(-1.0, 1.0)),
                        static_cast<float>(random.uniform(-1.0, 1.0)));
  }
  cv::projectPoints(points, rotation_vector, translation, cv::Mat::eye(3, 3, CV_64F), cv::noArray(), rays);
  for (std::size_t i = 0; i < rays.size(); i += 3) {
    rays[i].x += static_cast<float>(random.uniform(-0.004, 0.004));
  }
  std::vector<std::uint8_t> projected_mask;
  std::vector<std::uint8_t> direct_mask;
  const float squared = 0.002F * 0.002F;
  const int projected = scoreHypothesis(points, rays, rotation_vector, translation, squared, &projected_mask);
  const int direct = scoreHypothesisDirectNormalized(points, rays, rotation_vector, translation, squared, &direct_mask);
  EXPECT_GT(projected, 130);
  EXPECT_LT(projected, 200);
  EXPECT_LE(std::abs(projected - direct), 1);  // the two projections may differ in the last float bit

  // Camera depth exactly 0 divides by 1; NaN is never an inlier.
  const cv::Mat zero = cv::Mat::zeros(3, 1, CV_64F);
  const std::vector<cv::Point3f> edge_points{{0.5F, 0.25F, 0.0F}, {kNaN, 0.0F, 1.0F}};
  const std::vector<cv::Point2f> edge_rays{{0.5F, 0.25F}, {0.0F, 0.0F}};
  std::vector<std::uint8_t> mask;
  EXPECT_EQ(scoreHypothesisDirectNormalized(edge_points, edge_rays, zero, zero, 1e-6F, &mask), 1);
  EXPECT_EQ(mask, (std::vector<std::uint8_t>{1U, 0U}));
  halvestra::testing::expectRaise(
      [&] { scoreHypothesisDirectNormalized(edge_points, rays, zero, zero, 1e-6F, &mask); },
      "points.size() == rays.size() && mask != nullptr");

  PnpResult result;
  convertPose(zero, (cv::Mat_<double>(3, 1) << 1.0, 2.0, 3.0), &result);
  EXPECT_EQ(result.rotation, kIdentityRotation);
  EXPECT_EQ(result.center, (std::array<double, 3>{-1.0, -2.0, -3.0}));
  convertPose(rotation_vector, translation, &result);
  cv::Mat r;
  cv::Rodrigues(rotation_vector, r);
  const cv::Mat center = -r.t() * translation;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(result.center[static_cast<std::size_t>(i)], center.at<double>(i), 1e-15);
    EXPECT_EQ(result.rotation[static_cast<std::size_t>(3 * i + 1)], r.at<double>(1, i));  // column-major
  }
  halvestra::testing::expectRaise([&] { convertPose(cv::Mat(), translation, &result); },
                                  "result != nullptr && !rotation_vector.empty() && !translation_vector.empty()");
}

// ---------------------------------------------------------------------------------------------------
// The RANSAC.

TEST(OwnedPnpRansacTest, InputFailures) {
  PnpKitConfig kit;
  kit.point_count = 30;
  const PnpKitProblem problem = makePnpKitProblem(kit);
  const PnpRansacConfig config = ownedConfig(PnpSolver::OpenCvOwnedSerial);
  const std::vector<Point3> three(problem.points.begin(), problem.points.begin() + 3);
  const std::vector<Point2> three_rays(problem.rays.begin(), problem.rays.begin() + 3);
  EXPECT_EQ(solveOpenCvOwnedPnpRansacNormalized(three, three_rays, config, 1000.0, {}).failure_reason,
            "NOT_ENOUGH_POINTS");
  // Mismatched counts win over everything else, even a broken configuration.
  PnpRansacConfig broken = config;
  broken.max_iterations = 0;
  const std::vector<Point3> ten(problem.points.begin(), problem.points.begin() + 10);
  const std::vector<Point2> nine(problem.rays.begin(), problem.rays.begin() + 9);
  const PnpResult mismatched = solveOpenCvOwnedPnpRansacNormalized(ten, nine, broken, kNaN, {});
  EXPECT_EQ(mismatched.failure_reason, "MISMATCHED_ARRAY_SIZES");
  EXPECT_TRUE(mismatched.rng_owned);
  EXPECT_EQ(mismatched.sample_ordered_hash, kSampleHashStart);

  std::vector<Point3> points = problem.points;
  std::vector<Point2> rays = problem.rays;
  rays[2][1] = kNaN;
  points[5][0] = kInfinity;
  EXPECT_EQ(solveOpenCvOwnedPnpRansacNormalized(points, rays, config, 1000.0, {}).failure_reason,
            "NON_FINITE_NORMALIZED_RAY");
  points[2][2] = kNaN;
  EXPECT_EQ(solveOpenCvOwnedPnpRansacNormalized(points, rays, config, 1000.0, {}).failure_reason,
            "NON_FINITE_3D_POINT");

  PnpRansacConfig symmetric_serial = config;
  symmetric_serial.owned_epnp_use_opencv_symmetric_mtm = true;
  EXPECT_FALSE(halvestra::testing::assertCondition([&] { solve(problem, symmetric_serial); }).empty());
  const std::vector<CorrespondenceEvidence> short_natural(problem.points.size() - 1);
  halvestra::testing::expectRaise([&] { solve(problem, config, short_natural); },
                                  "evidence.size() == points.size()");
}

TEST(OwnedPnpRansacTest, FourOrFiveCorrespondencesAreSolvedDirectly) {
  PnpKitConfig kit;
  kit.point_count = 30;
  const PnpKitProblem full = makePnpKitProblem(kit);
  for (const std::size_t n : {std::size_t{4}, std::size_t{5}}) {
    SCOPED_TRACE(n);
    PnpKitProblem problem = full;
    problem.points.resize(n);
    problem.rays.resize(n);
    PnpRansacConfig config = ownedConfig(PnpSolver::OpenCvOwnedParallel);
    config.min_inliers = 0;
    const PnpResult result = solve(problem, config);
    EXPECT_TRUE(result.failure_reason.empty()) << result.failure_reason;
    EXPECT_EQ(result.iterations, 1);
    EXPECT_EQ(result.hypotheses, 1);
    EXPECT_EQ(result.inlier_count, static_cast<int>(n));
    EXPECT_EQ(result.inliers.size(), n);
    EXPECT_EQ(result.rng_final_state, 0U);
    EXPECT_EQ(result.sample_ordered_hash, kSampleHashStart);
    EXPECT_LT(rotationErrorDegrees(result.rotation, problem.rotation), 1e-3);
    config.min_inliers = 6;
    const PnpResult short_support = solve(problem, config);
    EXPECT_EQ(short_support.failure_reason, "INSUFFICIENT_INLIERS");
    EXPECT_EQ(short_support.rotation, result.rotation);
  }
}

TEST(OwnedPnpRansacTest, SeedsAndEarlyStop) {
  PnpKitConfig kit;
  kit.point_count = 150;
  kit.outlier_fraction = 0.3;
  const PnpKitProblem problem = makePnpKitProblem(kit);
  PnpRansacConfig config = ownedConfig(PnpSolver::OpenCvOwnedSerial);
  config.seed = 0;
  const PnpResult zero = solve(problem, config);
  config.seed = 4294967295ULL;
  const PnpResult substitute = solve(problem, config);
  EXPECT_EQ(zero.rng_seed, 0U);
  EXPECT_EQ(substitute.rng_seed, 4294967295ULL);
  EXPECT_EQ(zero.sample_ordered_hash, substitute.sample_ordered_hash);
  EXPECT_EQ(zero.rng_final_state, substitute.rng_final_state);
  EXPECT_EQ(zero.iterations, substitute.iterations);
  EXPECT_EQ(zero.rotation, substitute.rotation);
  config.seed = 5;
  EXPECT_NE(solve(problem, config).sample_ordered_hash, zero.sample_ordered_hash);

  // Noise-free data without outliers: the first hypothesis explains everything and the limit drops to 0.
  PnpKitConfig clean_kit;
  clean_kit.point_count = 60;
  const PnpKitProblem clean = makePnpKitProblem(clean_kit);
  for (const PnpSolver solver : {PnpSolver::OpenCvOwnedSerial, PnpSolver::OpenCvOwnedParallel}) {
    const PnpResult result = solve(clean, ownedConfig(solver));
    EXPECT_TRUE(result.failure_reason.empty()) << result.failure_reason;
    EXPECT_EQ(result.iterations, 1);
    EXPECT_EQ(result.inlier_count, static_cast<int>(clean.points.size()));
    EXPECT_TRUE(result.refinement_applied);
    EXPECT_LT(rotationErrorDegrees(result.rotation, clean.rotation), 1e-4);
  }
}

// Eight correspondences, of which `consistent` fit one pose and the rest are far off.
PnpKitProblem fewConsistent(std::size_t consistent) {
  PnpKitConfig kit;
  kit.point_count = 30;
  PnpKitProblem problem = makePnpKitProblem(kit);
  problem.points.resize(8);
  problem.rays.resize(8);
  for (std::size_t i = consistent; i < 8; ++i) {
    problem.rays[i][0] += 0.05 * static_cast<double>(i);
    problem.rays[i][1] -= 0.04;
  }
  return problem;
}

TEST(OwnedPnpRansacTest, FiveInliersAreEnoughFourAreNot) {
  PnpRansacConfig config = ownedConfig(PnpSolver::OpenCvOwnedSerial);
  config.max_iterations = 3000;
  config.min_inliers = 0;
  // Five non-coplanar inliers: the final ITERATIVE solve refuses them (its DLT needs six), and the
  // best hypothesis's pose is returned.
  const PnpKitProblem five = fewConsistent(5);
  const PnpResult result = solve(five, config);
  EXPECT_TRUE(result.failure_reason.empty()) << result.failure_reason;
  EXPECT_EQ(result.inliers, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(result.refinement_attempted);
  EXPECT_TRUE(result.refinement_applied);
  EXPECT_LT(rotationErrorDegrees(result.rotation, five.rotation), 1e-3);

  const PnpResult four = solve(fewConsistent(4), config);
  EXPECT_EQ(four.failure_reason, "PNP_FAILED");
  EXPECT_EQ(four.iterations, 3000);
  EXPECT_EQ(four.inlier_count, 0);
}

TEST(OwnedPnpRansacTest, NaturalEvidenceChangesNothing) {
  PnpKitConfig kit;
  kit.point_count = 120;
  kit.outlier_fraction = 0.25;
  const PnpKitProblem problem = makePnpKitProblem(kit);
  PnpRansacConfig config = ownedConfig(PnpSolver::OpenCvOwnedSerial);
  config.min_inlier_fiducial_groups = 0;
  const std::vector<CorrespondenceEvidence> natural(problem.points.size());
  EXPECT_EQ(fingerprint(solve(problem, config, natural)), fingerprint(solve(problem, config)));
  // Without evidence the group minimums are ignored; with natural evidence they force the weighted
  // variant, which then cannot find groups.
  config.min_inlier_fiducial_groups = 2;
  EXPECT_TRUE(solve(problem, config).failure_reason.empty());
  EXPECT_EQ(solve(problem, config, natural).failure_reason, "WEIGHTED_PNP_FAILED");
}

// ---------------------------------------------------------------------------------------------------
// The parallel RANSAC gives the serial fallback's result for every worker count and every schedule.

TEST(OwnedPnpParallelTest, SameResultForEveryWorkerCount) {
  const PnpKitProblem& problem = determinismProblem();
  for (const bool symmetric : {false, true}) {
    SCOPED_TRACE(symmetric ? "symmetric null space" : "source null space");
    const PnpResult reference = solve(problem, parallelConfig(1, symmetric));
    EXPECT_TRUE(reference.failure_reason.empty()) << reference.failure_reason;
    EXPECT_FALSE(reference.parallel_execution_used);
    EXPECT_EQ(reference.workers, 1);
    EXPECT_EQ(reference.speculative_iterations_discarded, 0);
    EXPECT_EQ(reference.serial_prefix_iterations, reference.iterations);
    EXPECT_GT(reference.iterations, 100);
    EXPECT_LT(reference.iterations, 2000);
    EXPECT_LT(rotationErrorDegrees(reference.rotation, problem.rotation), 0.1);
    EXPECT_EQ(reference.owned_epnp_source_rechecks > 0, symmetric);
    for (const int workers : {2, 8, 32}) {
      for (int repeat = 0; repeat < 2; ++repeat) {
        const PnpResult result = solve(problem, parallelConfig(workers, symmetric));
        EXPECT_EQ(fingerprint(result), fingerprint(reference)) << workers << " workers";
        EXPECT_TRUE(result.parallel_execution_used);
        EXPECT_EQ(result.workers, workers);
        EXPECT_EQ(result.batch_size, kDeterministicBatchSize);
        EXPECT_EQ(result.serial_prefix_iterations, 4);
        EXPECT_EQ(result.parallel_activation_remaining_iterations, 1996);
        EXPECT_EQ(result.minimum_parallel_remaining_iterations, 96);
        EXPECT_EQ(result.speculative_iterations_executed - result.speculative_iterations_discarded,
                  result.iterations);
        EXPECT_EQ(result.batches, 4 + (result.iterations - 4 + 31) / 32);
        EXPECT_GT(result.hypothesis_cumulative_seconds, 0.0);
        EXPECT_GT(result.hypothesis_wall_seconds, 0.0);
      }
    }
  }
}

// A limit that falls inside a batch commits only the iterations below it: the rest are discarded and
// the random state is the one after the last committed sample, as in the serial fallback.
TEST(OwnedPnpParallelTest, LimitFallingInsideABatch) {
  PnpKitConfig kit;
  kit.point_count = 300;
  kit.outlier_fraction = 0.2;
  kit.noise_pixels = 0.5;
  const PnpKitProblem problem = makePnpKitProblem(kit);
  PnpRansacConfig config = parallelConfig(1, false);
  config.owned_parallel_serial_prefix_iterations = 1;
  config.owned_parallel_minimum_remaining_iterations = 1;
  int seeds_with_discards = 0;
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    config.seed = seed;
    config.maximum_workers = 1;
    const PnpResult serial = solve(problem, config);
    for (const int workers : {3, 32}) {
      config.maximum_workers = workers;
      const PnpResult result = solve(problem, config);
      EXPECT_EQ(fingerprint(result), fingerprint(serial)) << "seed " << seed << ", " << workers << " workers";
      EXPECT_EQ(result.speculative_iterations_executed - result.speculative_iterations_discarded, result.iterations);
      if (result.parallel_execution_used && result.speculative_iterations_discarded > 0) {
        ++seeds_with_discards;
      }
    }
  }
  EXPECT_GT(seeds_with_discards, 2);
}

// Run by SameResultForEveryOpenMpThreadCount in child processes whose OpenMP environment differs.
TEST(OwnedPnpParallelTest, DISABLED_PrintFingerprint) {
  const PnpResult result = solve(determinismProblem(), parallelConfig(32, false));
  std::printf("workers: %d\nfingerprint: %s\n", result.workers, fingerprint(result).c_str());
}

std::string lineAfter(const std::string& output, const std::string& prefix) {
  const std::size_t start = output.find(prefix);
  if (start == std::string::npos) {
    return {};
  }
  const std::size_t end = output.find('\n', start);
  return output.substr(start + prefix.size(), end - start - prefix.size());
}

TEST(OwnedPnpParallelTest, SameResultForEveryOpenMpThreadCount) {
  const std::string reference = fingerprint(solve(determinismProblem(), parallelConfig(1, false)));
  for (const int threads : {1, 2, 8, 32}) {
    const std::string count = std::to_string(threads);
    const halvestra::testing::CommandResult child = halvestra::testing::runCommand(
        "OMP_NUM_THREADS=" + count + " OMP_THREAD_LIMIT=" + count + " OMP_DYNAMIC=false /proc/" +
        std::to_string(getpid()) +
        "/exe --gtest_also_run_disabled_tests --gtest_filter=OwnedPnpParallelTest.DISABLED_PrintFingerprint 2>&1");
    ASSERT_EQ(child.status, 0) << child.output;
    EXPECT_EQ(lineAfter(child.output, "workers: "), count) << child.output;
    EXPECT_EQ(lineAfter(child.output, "fingerprint: "), reference) << threads << " threads";
  }
}

TEST(OwnedPnpParallelTest, SerialPrefixAndActivation) {
  const PnpKitProblem& problem = determinismProblem();
  PnpRansacConfig config = parallelConfig(4, false);
  config.owned_parallel_minimum_remaining_iterations = 5000;  // never enough left
  const PnpResult fallback = solve(problem, config);
  EXPECT_FALSE(fallback.parallel_execution_used);
  EXPECT_EQ(fallback.workers, 1);
  EXPECT_EQ(fallback.minimum_parallel_remaining_iterations, 5000);
  EXPECT_EQ(fallback.batches, fallback.iterations);
  EXPECT_EQ(fingerprint(fallback), fingerprint(solve(problem, parallelConfig(1, false))));

  config = parallelConfig(4, false);
  config.owned_parallel_serial_prefix_iterations = 1;
  config.owned_parallel_minimum_remaining_iterations = 1;
  const PnpResult early = solve(problem, config);
  EXPECT_TRUE(early.parallel_execution_used);
  EXPECT_EQ(early.serial_prefix_iterations, 1);
  EXPECT_EQ(fingerprint(early), fingerprint(fallback));

  // The same samples as the serial method, scored by the direct projection.
  const PnpResult serial = solve(problem, ownedConfig(PnpSolver::OpenCvOwnedSerial));
  EXPECT_EQ(serial.sample_ordered_hash, fallback.sample_ordered_hash);
  EXPECT_EQ(serial.iterations, fallback.iterations);
  EXPECT_EQ(serial.workers, 1);
  EXPECT_EQ(serial.hypothesis_wall_seconds, serial.hypothesis_cumulative_seconds);
}

// ---------------------------------------------------------------------------------------------------
// The evidence-weighted variant.

std::vector<CorrespondenceEvidence> fiducialsEvery(std::size_t count, std::size_t stride, double weight,
                                                   std::size_t groups) {
  std::vector<CorrespondenceEvidence> evidence(count);
  std::size_t k = 0;
  for (std::size_t i = 0; i < count; i += stride, ++k) {
    evidence[i] = {CorrespondenceEvidenceSource::FiducialGeometry, weight, 1 + k % groups};
  }
  return evidence;
}

TEST(WeightedOwnedPnpTest, OneFiducialMakesAWeightedRun) {
  PnpKitConfig kit;
  kit.point_count = 150;
  kit.outlier_fraction = 0.3;
  const PnpKitProblem problem = makePnpKitProblem(kit);
  std::vector<CorrespondenceEvidence> evidence(problem.points.size());
  evidence[1] = {CorrespondenceEvidenceSource::FiducialGeometry, 3.0, 4};
  const PnpResult result = solve(problem, parallelConfig(8, false), evidence);
  EXPECT_TRUE(result.failure_reason.empty()) << result.failure_reason;
  EXPECT_EQ(result.solver, PnpSolver::OpenCvOwnedParallel);
  EXPECT_EQ(result.workers, 1);
  EXPECT_FALSE(result.parallel_execution_used);
  EXPECT_EQ(result.batches, 0);
  EXPECT_EQ(result.batch_size, 0);
  EXPECT_TRUE(result.rng_owned);
  EXPECT_DOUBLE_EQ(result.inlier_weight, static_cast<double>(result.inlier_count) + 2.0);
  EXPECT_DOUBLE_EQ(result.inlier_weight_ratio, result.inlier_weight / (static_cast<double>(problem.points.size()) + 2.0));
  EXPECT_EQ(result.inlier_fiducial_groups, 1U);
  EXPECT_LT(rotationErrorDegrees(result.rotation, problem.rotation), 0.1);
  for (const std::int32_t index : result.inliers) {
    EXPECT_FALSE(problem.outlier[static_cast<std::size_t>(index)]);
  }
}

TEST(WeightedOwnedPnpTest, GatesAndFailures) {
  PnpKitConfig kit;
  kit.point_count = 80;
  kit.outlier_fraction = 0.2;
  const PnpKitProblem problem = makePnpKitProblem(kit);
  const std::vector<CorrespondenceEvidence> two_groups = fiducialsEvery(problem.points.size(), 4, 2.0, 2);
  PnpRansacConfig config = ownedConfig(PnpSolver::OpenCvOwnedSerial);
  config.max_iterations = 60;
  config.min_sample_fiducial_groups = 3;
  const PnpResult refused = solve(problem, config, two_groups);
  EXPECT_EQ(refused.failure_reason, "WEIGHTED_PNP_FAILED");
  EXPECT_EQ(refused.iterations, 60);
  EXPECT_EQ(refused.hypotheses, 0);
  EXPECT_NE(refused.sample_ordered_hash, kSampleHashStart);  // skipped samples still count

  // seed 0 is the sampling state 0 itself.
  config.min_sample_fiducial_groups = 0;
  config.seed = 0;
  const PnpResult zero = solve(problem, config, two_groups);
  config.seed = 4294967295ULL;
  EXPECT_NE(zero.sample_ordered_hash, solve(problem, config, two_groups).sample_ordered_hash);
  EXPECT_EQ(zero.rng_seed, 0U);

  // Four correspondences cannot hold a five-point sample: a failure, not a broken precondition.
  const std::vector<Point3> four_points(problem.points.begin(), problem.points.begin() + 4);
  const std::vector<Point2> four_rays(problem.rays.begin(), problem.rays.begin() + 4);
  const std::vector<CorrespondenceEvidence> four_evidence = fiducialsEvery(4, 2, 2.0, 2);
  const PnpResult four = solveOpenCvOwnedPnpRansacNormalized(four_points, four_rays, config, problem.camera.f,
                                                              four_evidence);
  EXPECT_EQ(four.failure_reason, "WEIGHTED_PNP_FAILED");
  EXPECT_EQ(four.iterations, 0);
  // The same four without evidence are solved directly.
  config.min_inliers = 4;
  EXPECT_TRUE(solveOpenCvOwnedPnpRansacNormalized(four_points, four_rays, config, problem.camera.f, {})
                  .failure_reason.empty());
}

TEST(WeightedOwnedPnpTest, SupportIsWeightedAndRefinementFailuresKeepTheHypothesis) {
  // Nine consistent correspondences of weight 11.5 in all, the rest far off.
  PnpKitConfig kit;
  kit.point_count = 30;
  PnpKitProblem problem = makePnpKitProblem(kit);
  problem.points.resize(14);
  problem.rays.resize(14);
  for (std::size_t i = 9; i < 14; ++i) {
    problem.rays[i][0] += 0.03 * static_cast<double>(i);
  }
  std::vector<CorrespondenceEvidence> evidence(14);
  evidence[0] = {CorrespondenceEvidenceSource::FiducialGeometry, 2.0, 1};
  evidence[1] = {CorrespondenceEvidenceSource::FiducialGeometry, 2.5, 2};
  PnpRansacConfig config = ownedConfig(PnpSolver::OpenCvOwnedSerial);
  config.min_inliers = 12;
  const PnpResult short_weight = solve(problem, config, evidence);
  EXPECT_EQ(short_weight.failure_reason, "INSUFFICIENT_WEIGHTED_INLIERS");
  EXPECT_EQ(short_weight.inlier_count, 9);
  EXPECT_DOUBLE_EQ(short_weight.inlier_weight, 11.5);
  EXPECT_LT(rotationErrorDegrees(short_weight.rotation, problem.rotation), 1e-3);
  config.min_inliers = 11;
  EXPECT_TRUE(solve(problem, config, evidence).failure_reason.empty());

  // Five non-coplanar inliers: the refinement throws, the hypothesis stands, nothing is applied.
  const PnpKitProblem five = fewConsistent(5);
  std::vector<CorrespondenceEvidence> five_evidence(8);
  five_evidence[2] = {CorrespondenceEvidenceSource::FiducialGeometry, 2.0, 1};
  config.min_inliers = 0;
  config.max_iterations = 3000;
  const PnpResult kept = solve(five, config, five_evidence);
  EXPECT_TRUE(kept.failure_reason.empty()) << kept.failure_reason;
  EXPECT_EQ(kept.inlier_count, 5);
  EXPECT_TRUE(kept.refinement_attempted);
  EXPECT_FALSE(kept.refinement_applied);
  EXPECT_LT(rotationErrorDegrees(kept.rotation, five.rotation), 1e-3);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::geometry
