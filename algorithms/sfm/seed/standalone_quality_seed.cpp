#include "algorithms/sfm/seed/standalone_quality_seed.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "algorithms/sfm/calibration/focal_selection_identity.h"
#include "algorithms/sfm/core/indexed_parallel_jobs.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/geometry/pairwise_relative_pose_estimation.h"
#include "algorithms/sfm/seed/calibrated_frame_seed.h"
#include "base/core/rassert.h"

#include <iostream>
#include <optional>
#include <unordered_set>

namespace halvestra::algorithms::sfm {
namespace {

void appendId(base::Fnv1a64& hash, std::int32_t id) {
  hash.addUint64LittleEndian(static_cast<std::uint64_t>(static_cast<std::int64_t>(id)));
}

void appendDouble(base::Fnv1a64& hash, double value) { hash.addUint64LittleEndian(std::bit_cast<std::uint64_t>(value)); }

}  // namespace


double clamp01(double x) {
  if (x > 1.0) {
    return 1.0;
  }
  return x < 0.0 ? 0.0 : x;
}

double smoothStep(double a, double lo, double hi) {
  if (lo >= hi) {
    return a >= hi ? 1.0 : 0.0;
  }
  const double d = clamp01((a - lo) / (hi - lo));
  return d * d * (3.0 - 2.0 * d);
}

double inverseSmoothStep(double a, double lo, double hi) { return 1.0 - smoothStep(a, lo, hi); }

double logSaturation(double a, double b) {
  if (!(a > 0.0) || !(b > 0.0)) {
    return 0.0;
  }
  return clamp01(std::log1p(a) / std::log1p(b));
}

double weightedGeometricMean(std::span<const std::pair<double, double>> value_weight) {
  double weighted_log = 0.0;
  double weight_sum = 0.0;
  for (const auto& [value, weight] : value_weight) {
    if (weight > 0.0) {
      weighted_log += weight * std::log(std::max(value, 1e-6));
      weight_sum += weight;
    }
  }
  return weight_sum > 0.0 ? std::exp(weighted_log / weight_sum) : 0.0;
}

double seedPercentile(std::vector<double> values, double q) {
  if (values.empty()) {
    return 0.0;
  }
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::floor(static_cast<double>(values.size() - 1) * q));
  return values[std::min(index, values.size() - 1)];
}

double rayAngleDegrees(const std::array<double, 3>& u, const std::array<double, 3>& v) {
  const double nu = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
  const double nv = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (!(nu > 0.0) || !(nv > 0.0)) {
    return 0.0;
  }
  const double cosine = (u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) / (nu * nv);
  return std::acos(std::clamp(cosine, -1.0, 1.0)) * 180.0 / M_PI;
}

bool isSeedPointInFront(const geometry::TriangulatedHomogeneousPoint& point, const SeedTwoViewPose& pose) {
  if (!(point.z > 0.0) || !std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z)) {
    return false;
  }
  const auto& r = pose.rotation;
  const double depth_b = r[6] * point.x + r[7] * point.y + r[8] * point.z + pose.translation[2];
  return std::isfinite(depth_b) && depth_b > 0.0;
}

namespace {

// -R^T t: the second camera's centre in the first camera's frame.
std::array<double, 3> secondCameraCentre(const SeedTwoViewPose& pose) {
  const auto& r = pose.rotation;
  const auto& t = pose.translation;
  return {-(r[0] * t[0] + r[3] * t[1] + r[6] * t[2]), -(r[1] * t[0] + r[4] * t[1] + r[7] * t[2]),
          -(r[2] * t[0] + r[5] * t[1] + r[8] * t[2])};
}

}  // namespace

std::pair<double, double> triangulationAngleStatistics(const geometry::TriangulationResult& triangulation,
                                                       const SeedTwoViewPose& pose) {
  const std::array<double, 3> centre_b = secondCameraCentre(pose);
  std::vector<double> angles;
  for (const auto& point : triangulation.points) {
    if (isSeedPointInFront(point, pose)) {
      angles.push_back(rayAngleDegrees({point.x, point.y, point.z},
                                       {point.x - centre_b[0], point.y - centre_b[1], point.z - centre_b[2]}));
    }
  }
  return {seedPercentile(angles, 0.25), seedPercentile(angles, 0.5)};
}

std::vector<SeedPairObservation> sharedPairObservations(std::span<const Track> tracks, std::uint64_t image_a,
                                                        std::uint64_t image_b) {
  std::vector<SeedPairObservation> observations;
  for (const Track& track : tracks) {
    const Observation* in_a = nullptr;
    const Observation* in_b = nullptr;
    for (const Observation& observation : track.observations) {
      if (observation.image_index == image_a) {
        in_a = &observation;
      }
      if (observation.image_index == image_b) {
        in_b = &observation;
      }
    }
    if (in_a != nullptr && in_b != nullptr) {
      observations.push_back({in_a->keypoint_index, in_b->keypoint_index, track.track_id, track.evidence});
    }
  }
  return observations;
}

std::pair<double, double> homographyInliers(std::span<const geometry::Point2> points_a,
                                            std::span<const geometry::Point2> points_b,
                                            std::span<const CorrespondenceEvidence> evidence) {
  if (points_a.size() < 4 || points_a.size() != points_b.size()) {
    return {0.0, 0.0};
  }
  RASSERT(evidence.size() == points_a.size(), 0x3e8b1f06d97c4a25ULL, "evidence.size() == points_a.size()",
          evidence.size(), points_a.size());
  std::vector<cv::Point2f> a;
  std::vector<cv::Point2f> b;
  a.reserve(points_a.size());
  b.reserve(points_b.size());
  for (std::size_t i = 0; i < points_a.size(); ++i) {
    a.emplace_back(static_cast<float>(points_a[i][0]), static_cast<float>(points_a[i][1]));
    b.emplace_back(static_cast<float>(points_b[i][0]), static_cast<float>(points_b[i][1]));
  }
  if (!hasWeightedCorrespondenceEvidence(evidence)) {
    cv::theRNG().state = 2391;
    cv::Mat mask;
    const cv::Mat homography = cv::findHomography(a, b, cv::RANSAC, 3.0, mask, 2000, 0.99);
    if (homography.empty()) {
      return {0.0, 0.0};
    }
    return {static_cast<double>(cv::countNonZero(mask)), 0.0};
  }
  std::uint64_t state = 2391;
  double best_support = 0.0;
  double best_error = 0.0;
  bool counted = false;
  std::vector<cv::Point2f> mapped;
  for (int draw = 0; draw < 1000; ++draw) {
    const std::vector<std::uint64_t> sample = sampleCorrespondenceEvidenceWithoutReplacement(evidence, 4, &state);
    cv::Point2f from[4];
    cv::Point2f to[4];
    for (std::size_t k = 0; k < 4; ++k) {
      from[k] = a[sample[k]];
      to[k] = b[sample[k]];
    }
    const cv::Mat homography = cv::getPerspectiveTransform(from, to, cv::DECOMP_LU);
    if (homography.empty()) {
      continue;
    }
    cv::perspectiveTransform(a, mapped, homography);
    double support = 0.0;
    double error_sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const float dx = mapped[i].x - b[i].x;
      const float dy = mapped[i].y - b[i].y;
      const double error = std::hypot(static_cast<double>(dx), static_cast<double>(dy));
      if (std::isfinite(error) && error <= 3.0) {
        support += evidence[i].weight;
        error_sum += evidence[i].weight * error;
      }
    }
    if (!counted || support > best_support || (support == best_support && error_sum < best_error)) {
      best_support = support;
      best_error = error_sum;
      counted = true;
    }
  }
  return counted ? std::pair{best_support, best_error} : std::pair{0.0, 0.0};
}

namespace {

// E = K_b^T F K_a.
geometry::Matrix3 essentialFromFundamental(const geometry::Matrix3& fundamental, const geometry::PinholeIntrinsics& ka,
                                           const geometry::PinholeIntrinsics& kb) {
  const geometry::Matrix3 matrix_a = geometry::cameraMatrixFromIntrinsics(ka.f, ka.cx, ka.cy);
  const geometry::Matrix3 matrix_b = geometry::cameraMatrixFromIntrinsics(kb.f, kb.cx, kb.cy);
  geometry::Matrix3 f_ka{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 3; ++k) {
        f_ka[r * 3 + c] += fundamental[r * 3 + k] * matrix_a[k * 3 + c];
      }
    }
  }
  geometry::Matrix3 essential{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 3; ++k) {
        essential[r * 3 + c] += matrix_b[k * 3 + r] * f_ka[k * 3 + c];
      }
    }
  }
  return essential;
}

}  // namespace

CentralCameraCalibration frameSeedCamera(const SfmFrameCalibrationByImage& metashape_by_image, std::int32_t image,
                                         const geometry::PinholeIntrinsics& pinhole) {
  if (const auto calibration = metashape_by_image.find(image); calibration != metashape_by_image.end()) {
    CentralCameraCalibration camera = calibration->second;
    camera.cx = static_cast<double>(camera.width) * 0.5 + calibration->second.cx;
    camera.cy = static_cast<double>(camera.height) * 0.5 + calibration->second.cy;
    return camera;
  }
  return frameCalibrationFromPinhole(pinhole, 0, 0);
}

SeedGeometryEvaluation evaluateGeometry(const SeedPairCandidate& candidate, std::span<const Track> tracks,
                                        const SeedCoordinateView& coordinates, const PinholeByImage& pinhole_by_image,
                                        const SfmFrameCalibrationByImage& metashape_by_image, bool calibrated_frame_seed) {
  SeedGeometryEvaluation evaluation;
  evaluation.image_a = static_cast<std::int32_t>(candidate.img_a);
  evaluation.image_b = static_cast<std::int32_t>(candidate.img_b);
  evaluation.proxy_score = candidate.score;
  std::vector<SeedPairObservation> observations = sharedPairObservations(tracks, candidate.img_a, candidate.img_b);
  const auto intrinsics_a = pinhole_by_image.find(evaluation.image_a);
  const auto intrinsics_b = pinhole_by_image.find(evaluation.image_b);
  if (intrinsics_a == pinhole_by_image.end() || intrinsics_b == pinhole_by_image.end()) {
    evaluation.failure = "MISSING_INTRINSICS";
    return evaluation;
  }
  RASSERT(candidate.img_a < coordinates.imageCount() && candidate.img_b < coordinates.imageCount(),
          0x71c0e4b9a2d35f86ULL, "image_a < coordinates.size() && image_b < coordinates.size()", candidate.img_a,
          candidate.img_b, coordinates.imageCount());

  std::vector<geometry::Point2> points_a;
  std::vector<geometry::Point2> points_b;
  std::vector<CorrespondenceEvidence> evidence;
  for (const SeedPairObservation& observation : observations) {
    const auto pa = coordinates.coordinate(candidate.img_a, observation.keypoint_a);
    const auto pb = coordinates.coordinate(candidate.img_b, observation.keypoint_b);
    if (pa && pb) {
      points_a.push_back({pa->first, pa->second});
      points_b.push_back({pb->first, pb->second});
      evidence.push_back(observation.evidence);
      evaluation.pair_observations.push_back(observation);
    }
  }
  const std::size_t n = evaluation.pair_observations.size();
  evaluation.shared_tracks = static_cast<std::int32_t>(n);
  if (n < 8) {
    evaluation.failure = "NOT_ENOUGH_CORRESPONDENCES";
    return evaluation;
  }
  const auto natural = std::count_if(evidence.begin(), evidence.end(), [](const CorrespondenceEvidence& e) {
    return e.source == CorrespondenceEvidenceSource::NaturalFeature;
  });
  const bool tag_dependent = natural < 10;

  std::vector<std::uint8_t> fundamental_mask(n, 1);
  const geometry::PinholeIntrinsics& ka = intrinsics_a->second;
  const geometry::PinholeIntrinsics& kb = intrinsics_b->second;
  if (calibrated_frame_seed) {
    const CalibratedFrameSeed seed =
        estimateCalibratedFrameSeed(points_a, points_b, frameSeedCamera(metashape_by_image, evaluation.image_a, ka),
                                    frameSeedCamera(metashape_by_image, evaluation.image_b, kb), evidence);
    sfmLogLine(std::cout) << "[sfm-seed-candidate] image_a=" << evaluation.image_a
                          << " image_b=" << evaluation.image_b
                          << " backend=opengv_nister_owned_ransac input=" << n
                          << " angular_inliers=" << seed.angular_mask_inliers
                          << " verified=" << seed.verified_rows.size() << " support=" << seed.weighted_support
                          << " invalid_depth_or_numeric=" << seed.invalid_depth_or_numeric
                          << " pixel_rejected=" << seed.pixel_rejected
                          << " mean_pixel_gate=" << kCalibratedFrameSeedPixelGate
                          << " unprojection_rejected=" << seed.unprojection_rejected << " failure=" << seed.failure
                          << " seed=2391 fallback=0\n";
    if (!seed.failure.empty()) {
      evaluation.failure = seed.failure;
      return evaluation;
    }
    evaluation.pose.rotation = seed.rotation;
    evaluation.pose.translation = seed.translation;
    evaluation.pose.inlier_mask = seed.inlier_mask;
    evaluation.pose.inlier_count = static_cast<std::int32_t>(seed.inlier_count);
    evaluation.pose.failure = seed.label;
    evaluation.triangulation = seed.verified_points;
    evaluation.recover_pose_inliers = seed.angular_mask_inliers;
  } else {
    geometry::FundamentalMatrixConfig config;
    config.threshold = 3.0;
    config.confidence = 0.99;
    config.seed = 2391;
    config.maximum_iterations = 2000;
    config.minimum_sample_fiducial_groups = tag_dependent ? 4 : 0;
    config.minimum_inlier_fiducial_groups = tag_dependent ? 4 : 0;
    const geometry::FundamentalMatrixResult fundamental =
        geometry::estimateFundamentalMatrix(points_a, points_b, config, evidence);
    if (!fundamental.failure_reason.empty()) {
      evaluation.failure = "F_" + fundamental.failure_reason;
      return evaluation;
    }
    evaluation.fundamental_inliers = fundamental.inlier_count;
    fundamental_mask = fundamental.inlier_mask;
    const geometry::EssentialPoseResult recovered = geometry::recoverPoseFromEssential(
        essentialFromFundamental(fundamental.fundamental, ka, kb), points_a, points_b, ka, kb);
    evaluation.pose.rotation = recovered.rotation;
    evaluation.pose.translation = recovered.translation;
    evaluation.pose.inlier_mask = recovered.inlier_mask;
    evaluation.pose.inlier_count = recovered.inlier_count;
    evaluation.pose.failure = recovered.failure_reason;
    if (!recovered.failure_reason.empty() || recovered.inlier_count <= 0) {
      evaluation.failure = "RECOVER_" + recovered.failure_reason;
      return evaluation;
    }
    evaluation.recover_pose_inliers = recovered.inlier_count;
  }
  RASSERT(fundamental_mask.size() == n && evaluation.pose.inlier_mask.size() == n &&
              evaluation.pair_observations.size() == n,
          0xa5f2093c6e18d4b7ULL, fundamental_mask.size(), evaluation.pose.inlier_mask.size(),
          evaluation.pair_observations.size(), n);

  const double total_weight = totalEvidenceWeight(evidence);
  std::vector<std::size_t> common;
  for (std::size_t i = 0; i < n; ++i) {
    if (fundamental_mask[i] != 0 && evaluation.pose.inlier_mask[i] != 0) {
      common.push_back(i);
    }
  }
  if (common.size() < 8) {
    evaluation.failure = "TOO_FEW_COMMON_ROBUST_INLIERS";
    return evaluation;
  }
  std::vector<geometry::Point2> kept_a;
  std::vector<geometry::Point2> kept_b;
  std::vector<CorrespondenceEvidence> kept_evidence;
  std::vector<SeedPairObservation> kept_observations;
  for (const std::size_t i : common) {
    kept_a.push_back(points_a[i]);
    kept_b.push_back(points_b[i]);
    kept_evidence.push_back(evidence[i]);
    kept_observations.push_back(evaluation.pair_observations[i]);
  }
  if (tag_dependent) {
    const std::vector<std::uint8_t> all(kept_evidence.size(), 1);
    if (distinctFiducialEvidenceGroups(kept_evidence, all) < 4) {
      evaluation.failure = "TAG_DEPENDENT_FINAL_INLIERS_REQUIRE_FOUR_TAGS";
      return evaluation;
    }
  }
  evaluation.pair_observations = std::move(kept_observations);
  evaluation.common_robust_inliers = static_cast<std::int32_t>(common.size());
  evaluation.support = totalEvidenceWeight(kept_evidence);
  evaluation.ratio = evaluation.support / std::max(total_weight, 1.0);

  if (calibrated_frame_seed) {
    RASSERT(evaluation.triangulation.points.size() == kept_a.size(), 0x0c93e5a17b4d28f6ULL,
            "evaluation.triangulation.points.size() == points_a.size()", evaluation.triangulation.points.size(),
            kept_a.size());
  } else {
    // P_a = K_a [I | 0], P_b = K_b [R | t].
    const geometry::Matrix3 matrix_b = geometry::cameraMatrixFromIntrinsics(kb.f, kb.cx, kb.cy);
    const auto& rotation = evaluation.pose.rotation;
    const auto& translation = evaluation.pose.translation;
    const geometry::Matrix34 projection_a{ka.f, 0.0, ka.cx, 0.0, 0.0, ka.f, ka.cy, 0.0, 0.0, 0.0, 1.0, 0.0};
    geometry::Matrix34 projection_b{};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 4; ++c) {
        double value = 0.0;
        for (int k = 0; k < 3; ++k) {
          value += matrix_b[r * 3 + k] * (c < 3 ? rotation[k * 3 + c] : translation[k]);
        }
        projection_b[r * 4 + c] = value;
      }
    }
    evaluation.triangulation = geometry::triangulatePoints(projection_a, projection_b, kept_a, kept_b);
  }
  std::uint64_t in_front = 0;
  for (const auto& point : evaluation.triangulation.points) {
    in_front += isSeedPointInFront(point, evaluation.pose) ? 1 : 0;
  }
  evaluation.triangulation.positive_depth_count = in_front;
  evaluation.positive_depth_fraction =
      evaluation.triangulation.point_count == 0
          ? 0.0
          : static_cast<double>(in_front) / static_cast<double>(evaluation.triangulation.point_count);
  std::tie(evaluation.angle_p25, evaluation.angle_median) =
      triangulationAngleStatistics(evaluation.triangulation, evaluation.pose);
  evaluation.reprojection_p95_px = evaluation.triangulation.p95_reprojection_error;
  evaluation.homography_ratio = homographyInliers(kept_a, kept_b, kept_evidence).first /
                                (evaluation.support > 1.0 ? evaluation.support : 1.0);

  const std::pair<double, double> terms[] = {
      {logSaturation(evaluation.support, 3000.0), 0.2},
      {smoothStep(evaluation.ratio, 0.05, 0.7), 0.15},
      {smoothStep(evaluation.positive_depth_fraction, 0.6, 0.98), 0.2},
      {std::sqrt(smoothStep(evaluation.angle_median, 0.3, 5.0) * smoothStep(evaluation.angle_p25, 0.1, 2.5)), 0.25},
      {inverseSmoothStep(evaluation.reprojection_p95_px, 4.0, 25.0), 0.1},
      {1.0 - smoothStep(evaluation.homography_ratio, 0.7, 1.1) * (1.0 - smoothStep(evaluation.angle_p25, 0.3, 2.5)),
       0.1},
  };
  evaluation.two_view_score = weightedGeometricMean(terms);
  return evaluation;
}

double gridCoverage4x4(std::span<const geometry::Point2> points, std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) {
    return 0.0;
  }
  bool cells[16] = {};
  for (const auto& point : points) {
    const auto column = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(std::floor(4.0 * clamp01(point[0] / static_cast<double>(width)))), 3);
    const auto row = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(std::floor(4.0 * clamp01(point[1] / static_cast<double>(height)))), 3);
    cells[column + 4 * row] = true;
  }
  return static_cast<double>(std::count(std::begin(cells), std::end(cells), true)) * 0.0625;
}

geometry::Point2 projectPinholePoint(const std::array<double, 3>& point, const geometry::Matrix3& orientation,
                                     const std::array<double, 3>& centre, double f, double cx, double cy) {
  const double d[3] = {point[0] - centre[0], point[1] - centre[1], point[2] - centre[2]};
  double camera[3];
  for (int c = 0; c < 3; ++c) {  // M^T d
    camera[c] = orientation[0 * 3 + c] * d[0] + orientation[1 * 3 + c] * d[1] + orientation[2 * 3 + c] * d[2];
  }
  if (!(camera[2] > 1e-15)) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {nan, nan};
  }
  return {f * camera[0] / camera[2] + cx, f * camera[1] / camera[2] + cy};
}

SeedThirdViewCheck evaluateThirdView(const SeedGeometryEvaluation& evaluation, std::span<const Track> tracks,
                                     const SeedCoordinateView& coordinates, const PinholeByImage& pinhole_by_image,
                                     std::span<const std::pair<std::uint64_t, std::uint64_t>> image_sizes) {
  SeedThirdViewCheck check;
  if (!evaluation.failure.empty() || evaluation.triangulation.points.empty()) {
    check.failure = "NO_VALID_TWO_VIEW_SEED";
    return check;
  }
  std::unordered_map<std::uint64_t, std::size_t> seed_points;
  const std::size_t pairs = std::min(evaluation.triangulation.points.size(), evaluation.pair_observations.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    if (isSeedPointInFront(evaluation.triangulation.points[i], evaluation.pose)) {
      seed_points.emplace(evaluation.pair_observations[i].track_id, i);
    }
  }
  if (seed_points.size() < 6) {
    check.failure = "TOO_FEW_SEED_POINTS";
    return check;
  }
  // The tracks that carry a seed point, found once by the hash index and kept in track order, so each
  // third image only bisects the observations of these tracks.
  std::vector<std::pair<const Track*, std::size_t>> seed_tracks;
  for (const Track& track : tracks) {
    if (const auto seed = seed_points.find(track.track_id); seed != seed_points.end()) {
      seed_tracks.emplace_back(&track, seed->second);
    }
  }
  const std::array<double, 3> centre_b = secondCameraCentre(evaluation.pose);
  for (std::uint64_t j = 0; j < coordinates.imageCount(); ++j) {
    const auto image = static_cast<std::int32_t>(j);
    if (image == evaluation.image_a || image == evaluation.image_b || j >= image_sizes.size()) {
      continue;
    }
    const auto intrinsics = pinhole_by_image.find(image);
    if (intrinsics == pinhole_by_image.end()) {
      continue;
    }
    std::vector<geometry::Point3> world;
    std::vector<geometry::Point2> pixels;
    std::vector<CorrespondenceEvidence> evidence;
    for (const auto& [track_pointer, seed_index] : seed_tracks) {
      const Track& track = *track_pointer;
      const auto observation = std::lower_bound(
          track.observations.begin(), track.observations.end(), j,
          [](const Observation& o, std::uint64_t value) { return o.image_index < value; });
      if (observation == track.observations.end() || observation->image_index != j) {
        continue;
      }
      const auto pixel = coordinates.coordinate(j, observation->keypoint_index);
      if (!pixel) {
        continue;
      }
      const auto& point = evaluation.triangulation.points[seed_index];
      world.push_back({point.x, point.y, point.z});
      pixels.push_back({pixel->first, pixel->second});
      evidence.push_back(track.evidence);
    }
    if (world.size() < 5 || totalEvidenceWeight(evidence) < 12.0) {
      continue;
    }
    geometry::PnpRansacConfig config;
    config.reprojection_error_px = 4.0;
    config.min_inliers = 12;
    config.max_iterations = 100;
    config.seed = 2391;
    const auto natural = std::count_if(evidence.begin(), evidence.end(), [](const CorrespondenceEvidence& e) {
      return e.source == CorrespondenceEvidenceSource::NaturalFeature;
    });
    if (natural < 12) {
      config.min_sample_fiducial_groups = 3;
      config.min_inlier_fiducial_groups = 3;
    }
    const geometry::PinholeIntrinsics& k = intrinsics->second;
    const geometry::PnpResult pnp =
        geometry::solvePnpRansacPinhole(world, pixels, k.f, k.cx, k.cy, 0.0, 0.0, config, evidence);
    const double support = pnp.inlier_weight > 0.0 ? pnp.inlier_weight : static_cast<double>(pnp.inlier_count);
    if (!pnp.failure_reason.empty() || support < 12.0) {
      continue;
    }
    // The PnP rotation maps world to camera (column-major); its transpose in row-major storage is the
    // same array read as the camera-to-world orientation.
    const geometry::Matrix3 orientation{pnp.rotation[0], pnp.rotation[1], pnp.rotation[2],
                                        pnp.rotation[3], pnp.rotation[4], pnp.rotation[5],
                                        pnp.rotation[6], pnp.rotation[7], pnp.rotation[8]};
    std::vector<double> errors;
    std::vector<double> angles;
    std::vector<geometry::Point2> inlier_points;
    for (std::size_t i = 0; i < world.size(); ++i) {
      const geometry::Point2 projected = projectPinholePoint(world[i], orientation, pnp.center, k.f, k.cx, k.cy);
      if (!std::isfinite(projected[0]) || !std::isfinite(projected[1])) {
        continue;
      }
      const double error = std::hypot(projected[0] - pixels[i][0], projected[1] - pixels[i][1]);
      errors.push_back(error);
      if (error <= config.reprojection_error_px) {
        inlier_points.push_back(pixels[i]);
        angles.push_back(rayAngleDegrees(world[i], {world[i][0] - pnp.center[0], world[i][1] - pnp.center[1],
                                                    world[i][2] - pnp.center[2]}));
      }
    }
    SeedThirdViewCheck candidate;
    candidate.found = true;
    candidate.third_image = image;
    candidate.correspondences = static_cast<std::int32_t>(world.size());
    candidate.reprojection_inliers = static_cast<std::int32_t>(inlier_points.size());
    candidate.pnp_inliers = pnp.inlier_count;
    candidate.inlier_ratio =
        static_cast<double>(candidate.reprojection_inliers) / std::max(candidate.correspondences, 1);
    candidate.coverage = gridCoverage4x4(inlier_points, image_sizes[j].first, image_sizes[j].second);
    candidate.reprojection_p95_px = seedPercentile(errors, 0.95);
    candidate.angle_median = seedPercentile(angles, 0.5);
    candidate.baseline_angle_term = smoothStep(rayAngleDegrees(centre_b, pnp.center), 2.0, 20.0);
    const double inliers = static_cast<double>(candidate.reprojection_inliers);
    candidate.third_view_score =
        std::sqrt(smoothStep(seedPercentile(angles, 0.25), 0.15, 2.0) * smoothStep(candidate.angle_median, 0.5, 5.0)) *
        logSaturation(inliers, 1000.0) * smoothStep(candidate.inlier_ratio, 0.15, 0.8) *
        (0.7 * clamp01(candidate.coverage) + 0.3) * inverseSmoothStep(candidate.reprojection_p95_px, 4.0, 25.0) *
        (0.35 * logSaturation(static_cast<double>(candidate.correspondences), 1000.0) + 0.4 +
         0.25 * logSaturation(inliers, 1000.0)) *
        (0.75 * candidate.baseline_angle_term + 0.25);
    if (!check.found || candidate.third_view_score > check.third_view_score) {
      check = candidate;
    }
  }
  if (!check.found) {
    check.failure = "NO_GOOD_THIRD_VIEW";
  }
  return check;
}

void populateSeedStateHashes(StandaloneQualitySeedResult* result) {
  RASSERT(result != nullptr, 0x9d41c7a2e5b03f68ULL, "result != nullptr");
  std::vector<const TriangulatedPoint*> points;
  points.reserve(result->points.size());
  for (const TriangulatedPoint& point : result->points) {
    points.push_back(&point);
  }
  std::stable_sort(points.begin(), points.end(),
                   [](const TriangulatedPoint* a, const TriangulatedPoint* b) { return a->track_id < b->track_id; });
  base::Fnv1a64 track_ids;
  base::Fnv1a64 point_states;
  for (const TriangulatedPoint* point : points) {
    appendId(track_ids, point->track_id);
    appendId(point_states, point->track_id);
    appendDouble(point_states, point->x);
    appendDouble(point_states, point->y);
    appendDouble(point_states, point->z);
  }

  std::vector<const RegisteredCamera*> cameras;
  cameras.reserve(result->cameras.size());
  for (const RegisteredCamera& camera : result->cameras) {
    cameras.push_back(&camera);
  }
  std::stable_sort(cameras.begin(), cameras.end(),
                   [](const RegisteredCamera* a, const RegisteredCamera* b) { return a->image_id < b->image_id; });
  base::Fnv1a64 camera_states;
  for (const RegisteredCamera* camera : cameras) {
    appendId(camera_states, camera->image_id);
    for (const double value : camera->pose) {
      appendDouble(camera_states, value);
    }
  }
  result->point_track_id_canonical_hash = track_ids.value();
  result->point_state_canonical_hash = point_states.value();
  result->camera_state_canonical_hash = camera_states.value();
}

}  // namespace halvestra::algorithms::sfm

namespace halvestra::algorithms::sfm {
namespace {

// Unit quaternion (w, x, y, z) of a row-major rotation; identity when the result is not finite.
std::array<double, 4> quaternionOf(const geometry::Matrix3& m) {
  const double trace = m[0] + m[4] + m[8];
  std::array<double, 4> q{};
  if (trace > m[0] && trace > m[4] && trace > m[8]) {
    const double s = 2.0 * std::sqrt(1.0 + trace);
    q = {0.25 * s, (m[7] - m[5]) / s, (m[2] - m[6]) / s, (m[3] - m[1]) / s};
  } else if (m[0] > m[4] && m[0] > m[8]) {
    const double s = 2.0 * std::sqrt(1.0 + m[0] - m[4] - m[8]);
    q = {(m[7] - m[5]) / s, 0.25 * s, (m[1] + m[3]) / s, (m[2] + m[6]) / s};
  } else if (m[4] > m[8]) {
    const double s = 2.0 * std::sqrt(1.0 + m[4] - m[0] - m[8]);
    q = {(m[2] - m[6]) / s, (m[1] + m[3]) / s, 0.25 * s, (m[5] + m[7]) / s};
  } else {
    const double s = 2.0 * std::sqrt(1.0 + m[8] - m[0] - m[4]);
    q = {(m[3] - m[1]) / s, (m[2] + m[6]) / s, (m[5] + m[7]) / s, 0.25 * s};
  }
  const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!std::isfinite(norm) || !(norm > 0.0)) {
    return {1.0, 0.0, 0.0, 0.0};
  }
  return {q[0] / norm, q[1] / norm, q[2] / norm, q[3] / norm};
}

}  // namespace

std::vector<std::vector<std::pair<double, double>>> denseCoordinates(std::span<const std::int32_t> owner_images,
                                                                    std::uint64_t canonical_image_count,
                                                                    const SfmKeypointMap& keypoints) {
  std::vector<std::vector<std::pair<double, double>>> dense(canonical_image_count);
  for (const std::int32_t image_id : owner_images) {
    RASSERT(image_id >= 0 && static_cast<std::size_t>(image_id) < canonical_image_count, 0x6a1c8f3e5b02d946ULL,
            "image_id >= 0 && static_cast<std::size_t>(image_id) < canonical_image_count", image_id,
            canonical_image_count);
    const auto index = static_cast<std::size_t>(image_id);
    if (index < keypoints.dense_coordinates.size() && !keypoints.dense_coordinates[index].empty()) {
      dense[index] = keypoints.dense_coordinates[index];
      continue;
    }
    const auto image = keypoints.map.find(index);
    if (image == keypoints.map.end()) {
      continue;
    }
    dense[index].resize(image->second.size());
    for (std::size_t k = 0; k < image->second.size(); ++k) {
      const auto coordinate = image->second.find(k);
      RASSERT(coordinate != image->second.end(), 0x6a1c8f3e5b02d947ULL, "coordinate != image->second.end()", image_id,
              k);
      dense[index][k] = coordinate->second;
    }
  }
  return dense;
}

namespace {

// The sparse keypoint store as the seed reads it in place: one extent per canonical image, every stored
// row and keypoint inside its extent. Returns the number of stored keypoint entries.
std::uint64_t validateSparseSeedKeypoints(const SfmKeypointMap& keypoints, std::span<const std::int32_t> owner_images,
                                          std::uint64_t image_count) {
  RASSERT(keypoints.source_row_extents.size() == image_count, 0x3d0f6b2e91c47a58ULL,
          "keypoints.source_row_extents.size()==covisibility.image_count", keypoints.source_row_extents.size(),
          image_count);
  for (const std::int32_t image_id : owner_images) {
    RASSERT(image_id >= 0 && static_cast<std::size_t>(image_id) < image_count, 0x3d0f6b2e91c47a59ULL,
            "imageId>=0 && static_cast<std::size_t>(imageId)<covisibility.image_count", image_id, image_count);
  }
  std::uint64_t present_rows = 0;
  for (const auto& [image, row] : keypoints.map) {
    RASSERT(image < keypoints.source_row_extents.size(), 0x3d0f6b2e91c47a5aULL,
            "image<keypoints.source_row_extents.size()", image, keypoints.source_row_extents.size());
    for (const auto& entry : row) {
      RASSERT(entry.first < keypoints.source_row_extents[image], 0x3d0f6b2e91c47a5bULL,
              "keypoint<keypoints.source_row_extents[image]", image, entry.first,
              keypoints.source_row_extents[image]);
    }
    present_rows += row.size();
  }
  return present_rows;
}

void writeCentralPolicyLine(const StandaloneQualitySeedResult& result, std::uint64_t maximum_proxy_candidates,
                            std::uint64_t maximum_third_view_candidates, bool calibrated_frame_seed) {
  sfmLogLine(result.success ? std::cout : std::cerr)
      << "[sfm-seed-policy] profile="
      << (calibrated_frame_seed ? "geometry_third_calibrated_frame_v4" : "geometry_third_projection_aware_v3")
      << " geometry_model=central_unit_bearing projection_dispatch=canonical_calibration"
      << " effective_backend=" << centralRelativePoseBackendName()
      << " central_unweighted_sampling=mt19937_64_mulhi_rejection_v1 image_a=" << result.image_a
      << " image_b=" << result.image_b << " shared_tracks=" << result.shared_tracks
      << " essential_inliers=" << result.essential_inliers
      << " calibration_validated_points=" << result.calibration_validated_points
      << " third_image=" << result.third_image << " third_pnp_inliers=" << result.third_pnp_inliers
      << " seed_points=" << result.points.size()
      << " point_track_id_canonical_hash=" << result.point_track_id_canonical_hash
      << " point_state_canonical_hash=" << result.point_state_canonical_hash
      << " camera_state_canonical_hash=" << result.camera_state_canonical_hash
      << " failure_reason=" << result.failure_reason << " proxy_candidates=" << maximum_proxy_candidates
      << " third_candidates=" << maximum_third_view_candidates
      << " seed=2391 external_reference_evidence=0 detected_fiducial_evidence=source_aware_weighted\n";
}

}  // namespace

StandaloneQualitySeedResult& initializeStandaloneQualitySeed(
    StandaloneQualitySeedResult& result, std::span<const std::int32_t> sorted_image_ids, std::span<const Track> tracks,
    const CovisibilityReport& covisibility, std::span<const PairwiseMatches> verified_pair_matches,
    const SfmKeypointMap& keypoints, const PinholeByImage& pinhole_by_image,
    const SfmFrameCalibrationByImage& metashape_by_image,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> image_sizes, std::int32_t forced_image_a,
    std::int32_t forced_image_b, std::uint64_t maximum_proxy_candidates, std::uint64_t maximum_third_view_candidates,
    std::int32_t maximum_workers, bool calibrated_frame_seed) {
  result = StandaloneQualitySeedResult{};
  const std::uint64_t n = covisibility.image_count;
  const bool ascending = std::adjacent_find(sorted_image_ids.begin(), sorted_image_ids.end(),
                                            [](std::int32_t a, std::int32_t b) { return a >= b; }) ==
                         sorted_image_ids.end();
  const auto is_owner_id = [&](std::int32_t image) {
    return std::binary_search(sorted_image_ids.begin(), sorted_image_ids.end(), image);
  };
  const bool forced = forced_image_a >= 0 && forced_image_b >= 0;
  bool owners_valid = true;
  for (const std::int32_t image : sorted_image_ids) {
    owners_valid = owners_valid && image >= 0 && static_cast<std::uint64_t>(image) < n &&
                   pinhole_by_image.count(image) == 1 &&
                   (metashape_by_image.empty() || metashape_by_image.count(image) == 1);
  }
  RASSERT(sorted_image_ids.size() >= 2 && ascending && image_sizes.size() == n && pinhole_by_image.size() == n &&
              (metashape_by_image.empty() || metashape_by_image.size() == n) && owners_valid &&
              maximum_proxy_candidates >= 1 && maximum_third_view_candidates >= 1 && maximum_workers >= 1 &&
              maximum_third_view_candidates <= maximum_proxy_candidates &&
              ((forced_image_a < 0 && forced_image_b < 0) ||
               (forced && forced_image_a != forced_image_b && is_owner_id(forced_image_a) && is_owner_id(forced_image_b))),
          0x4c7e2a91d0b35f68ULL, sorted_image_ids.size(), ascending, image_sizes.size(), pinhole_by_image.size(),
          metashape_by_image.size(), n, owners_valid, maximum_proxy_candidates, maximum_third_view_candidates,
          maximum_workers, forced_image_a, forced_image_b);
  std::vector<bool> owner(n, false);
  for (const std::int32_t image : sorted_image_ids) {
    owner[static_cast<std::size_t>(image)] = true;
  }

  // Owner tracks: the observations of owner images, for tracks that keep at least two.
  std::vector<Track> owner_tracks;
  std::vector<bool> seen(n, false);
  for (const Track& track : tracks) {
    Track copy = track;
    copy.observations.clear();
    for (const Observation& observation : track.observations) {
      if (observation.image_index < n && owner[observation.image_index]) {
        copy.observations.push_back(observation);
      }
    }
    if (copy.observations.size() >= 2) {
      for (const Observation& observation : copy.observations) {
        seen[observation.image_index] = true;
      }
      owner_tracks.push_back(std::move(copy));
    }
  }
  for (std::uint64_t image = 0; image < n; ++image) {
    if (seen[image]) {
      RASSERT(focal_selection_detail::hasGeometryContent(keypoints, static_cast<std::int32_t>(image)),
              0x2b9d5e07a4c1f836ULL, "focal_selection_detail::hasGeometryContent(keypoints, image_id)", image);
    }
  }

  // Evidence census.
  std::uint64_t natural_tracks = 0;
  std::uint64_t fiducial_tracks = 0;
  std::unordered_set<std::uint64_t> tag_identities;
  for (const Track& track : owner_tracks) {
    if (track.evidence.source == CorrespondenceEvidenceSource::FiducialGeometry) {
      ++fiducial_tracks;
      tag_identities.insert(track.evidence.semantic_group);
    } else {
      ++natural_tracks;
    }
  }
  sfmLogLine(std::cout) << "[sfm-seed-policy] weighted_evidence natural_tracks=" << natural_tracks
                        << " fiducial_correspondence_tracks=" << fiducial_tracks
                        << " fiducial_tag_identities=" << tag_identities.size()
                        << " fiducial_weight_policy=source_exact square_corner_weight=" << 20.0
                        << " circular_center_weight=" << 40.0 << " circular_corner_budget=" << 40.0
                        << " tag_dependent_seed_minimum_tags=" << 4 << " tag_dependent_pnp_minimum_tags=" << 3
                        << " seed=2391\n";

  const CovisibilityReport owner_covisibility = computeCovisibilityReport(owner_tracks, n, CovisibilityStorage::Dense);
  RASSERT(owner_covisibility.image_count == covisibility.image_count &&
              owner_covisibility.raw_support.size() == covisibility.raw_support.size(),
          0x1f84c6a03e9d25b7ULL, owner_covisibility.image_count, covisibility.image_count,
          owner_covisibility.raw_support.size(), covisibility.raw_support.size());

  const bool central = std::any_of(sorted_image_ids.begin(), sorted_image_ids.end(), [&](std::int32_t image) {
    const auto calibration = metashape_by_image.find(image);
    return calibration != metashape_by_image.end() &&
           (calibration->second.projection == CentralCameraProjection::Equidistant ||
            calibration->second.projection == CentralCameraProjection::Equisolid);
  });
  if (central) {
    for (const std::int32_t image_id : sorted_image_ids) {
      RASSERT(image_id >= 0 && metashape_by_image.count(image_id) == 1U, 0x7b52e0c9a4f16d38ULL,
              "image_id >= 0 && metashape_by_image.count(image_id) == 1U", image_id);
    }
    const std::vector<std::int32_t> owners(sorted_image_ids.begin(), sorted_image_ids.end());
    const std::vector<PairwiseMatches> pair_matches(verified_pair_matches.begin(), verified_pair_matches.end());
    const HierarchicalMiniGroupSeedResult seed = initializeHierarchicalMiniGroupSeed(
        owners, owner_tracks, owner_covisibility, keypoints, pinhole_by_image, metashape_by_image,
        centralSeedConfig(forced_image_a, forced_image_b, maximum_proxy_candidates, maximum_third_view_candidates),
        pair_matches.empty() ? nullptr : &pair_matches);
    copyHierarchicalSeed(seed, &result);
    populateSeedStateHashes(&result);
    writeCentralPolicyLine(result, maximum_proxy_candidates, maximum_third_view_candidates, calibrated_frame_seed);
    return result;
  }

  // Pixel coordinates: a dense copy of the owner images, or the sparse store read in place.
  std::vector<std::vector<std::pair<double, double>>> dense;
  std::optional<SeedCoordinateView> sparse_view;
  if (keypoints.source_row_extents.empty()) {
    dense = denseCoordinates(sorted_image_ids, n, keypoints);
  } else {
    const std::uint64_t present_rows = validateSparseSeedKeypoints(keypoints, sorted_image_ids, n);
    sfmLogLine(std::cout) << "[standalone-seed] sparse_virtual_coordinate_view original_id_extent_images="
                          << keypoints.source_row_extents.size() << " present_rows=" << present_rows
                          << " dense_bridge_allocated_slots=0 seed=2391\n";
    sparse_view.emplace(keypoints, n);
  }
  const SeedCoordinateView view = sparse_view ? *sparse_view : SeedCoordinateView(dense);
  const SeedPairScoring scoring = scoreSeedPairs(owner_tracks, owner_covisibility, n, view, image_sizes, {});

  std::vector<const SeedPairCandidate*> proxies;
  for (const SeedPairCandidate& candidate : scoring.candidates) {
    if (proxies.size() >= maximum_proxy_candidates) {
      break;
    }
    if (!owner[candidate.img_a] || !owner[candidate.img_b] || !candidate.rejections.empty()) {
      continue;
    }
    if (forced) {
      if (candidate.img_a != static_cast<std::uint64_t>(std::min(forced_image_a, forced_image_b)) ||
          candidate.img_b != static_cast<std::uint64_t>(std::max(forced_image_a, forced_image_b))) {
        continue;
      }
      proxies.push_back(&candidate);
      break;
    }
    proxies.push_back(&candidate);
  }

  std::vector<std::optional<SeedGeometryEvaluation>> slots(proxies.size());
  const std::int32_t geometry_workers = runBoundedIndexedOpenMpJobs(proxies.size(), maximum_workers, [&](std::uint64_t i) {
    const SeedPairCandidate* candidate = proxies[i];
    RASSERT(candidate != nullptr, 0x58e2d7b04c913af6ULL, "candidate != nullptr", i);
    slots[i] = evaluateGeometry(*candidate, owner_tracks, view, pinhole_by_image, metashape_by_image,
                                calibrated_frame_seed);
  });
  std::vector<SeedGeometryEvaluation> valid;
  for (auto& slot : slots) {
    RASSERT(slot.has_value(), 0xd29a4f70c3e6b158ULL, "slot.has_value()");
    if (slot->failure.empty()) {
      valid.push_back(std::move(*slot));
    }
  }
  if (valid.empty()) {
    result.failure_reason = "NO_VALID_GEOMETRY_SEED";
    return result;
  }
  std::stable_sort(valid.begin(), valid.end(), [](const SeedGeometryEvaluation& a, const SeedGeometryEvaluation& b) {
    return a.two_view_score != b.two_view_score ? a.two_view_score > b.two_view_score : a.proxy_score > b.proxy_score;
  });
  const std::uint64_t third_jobs = std::min<std::uint64_t>(valid.size(), maximum_third_view_candidates);
  const std::int32_t third_view_workers = runBoundedIndexedOpenMpJobs(third_jobs, maximum_workers, [&](std::uint64_t i) {
    valid[i].third_view = evaluateThirdView(valid[i], owner_tracks, view, pinhole_by_image, image_sizes);
  });

  double best_two_view = 0.0;
  for (const auto& evaluation : valid) {
    best_two_view = std::max(best_two_view, evaluation.two_view_score);
  }
  const auto qualifies = [&](const SeedGeometryEvaluation& e) {
    return e.two_view_score >= 0.95 * best_two_view && e.third_view.found && e.third_view.third_view_score >= 0.25;
  };
  const bool gating = std::any_of(valid.begin(), valid.end(), qualifies);
  for (auto& e : valid) {
    const double proxy_term = 1000.0 * std::pow(std::max(clamp01(e.proxy_score / 1000.0), 1e-6), 0.2);
    const double third = e.third_view.found ? e.third_view.third_view_score : 0.001;
    if (gating) {
      e.final_score = qualifies(e) ? std::pow(std::max(third, 1e-6), 0.25) *
                                         std::pow(std::max(e.two_view_score, 1e-6), 0.55) * proxy_term
                                   : 0.0;
    } else {
      e.final_score = std::pow(std::max(e.two_view_score, 1e-6), 0.8) * proxy_term;
    }
  }
  std::stable_sort(valid.begin(), valid.end(), [](const SeedGeometryEvaluation& a, const SeedGeometryEvaluation& b) {
    const bool ap = a.final_score > 0.0;
    const bool bp = b.final_score > 0.0;
    if (ap != bp) {
      return ap;
    }
    if (a.final_score != b.final_score) {
      return a.final_score > b.final_score;
    }
    return a.two_view_score != b.two_view_score ? a.two_view_score > b.two_view_score : a.proxy_score > b.proxy_score;
  });

  const SeedGeometryEvaluation& chosen = valid.front();
  result.success = true;
  result.image_a = chosen.image_a;
  result.image_b = chosen.image_b;
  result.third_image = chosen.third_view.found ? chosen.third_view.third_image : -1;
  result.shared_tracks = chosen.shared_tracks;
  result.essential_inliers = chosen.common_robust_inliers;
  result.third_pnp_inliers = chosen.third_view.found ? chosen.third_view.reprojection_inliers : 0;
  const std::array<double, 4> q = quaternionOf(chosen.pose.rotation);
  const std::array<double, 3> centre = secondCameraCentre(chosen.pose);
  result.cameras.push_back({chosen.image_a, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}});
  result.cameras.push_back({chosen.image_b, {q[0], -q[1], -q[2], -q[3], centre[0], centre[1], centre[2]}});
  const std::size_t count = std::min(chosen.pair_observations.size(), chosen.triangulation.points.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto& point = chosen.triangulation.points[i];
    if (isSeedPointInFront(point, chosen.pose)) {
      TriangulatedPoint seed_point;
      seed_point.track_id = static_cast<std::int32_t>(chosen.pair_observations[i].track_id);
      seed_point.x = point.x;
      seed_point.y = point.y;
      seed_point.z = point.z;
      result.points.push_back(seed_point);
    }
  }
  result.calibration_validated_points = static_cast<std::int32_t>(result.points.size());
  for (const auto& e : valid) {
    StandaloneSeedCandidateReport report;
    report.image_a = e.image_a;
    report.image_b = e.image_b;
    report.proxy_score = e.proxy_score;
    report.two_view_score = e.two_view_score;
    report.third_view_score = e.third_view.found ? e.third_view.third_view_score : 0.0;
    report.final_score = e.final_score;
    report.shared_tracks = e.shared_tracks;
    report.fundamental_inliers = e.fundamental_inliers;
    report.recover_pose_inliers = e.recover_pose_inliers;
    report.common_robust_inliers = e.common_robust_inliers;
    report.support = e.support;
    report.ratio = e.ratio;
    report.angle_p25 = e.angle_p25;
    report.angle_median = e.angle_median;
    report.reprojection_p95_px = e.reprojection_p95_px;
    report.homography_ratio = e.homography_ratio;
    report.third_image = e.third_view.third_image;
    report.third_correspondences = e.third_view.correspondences;
    report.third_pnp_inliers = e.third_view.reprojection_inliers;
    report.third_inlier_ratio = e.third_view.inlier_ratio;
    report.third_reprojection_p95_px = e.third_view.reprojection_p95_px;
    report.selected = e.image_a == result.image_a && e.image_b == result.image_b;
    report.calibration_validated_points = report.selected ? result.calibration_validated_points : 0;
    report.failure = e.failure.empty() ? e.third_view.failure : e.failure;
    result.candidate_reports.push_back(std::move(report));
  }
  populateSeedStateHashes(&result);
  sfmLogLine(std::cout) << "[sfm-seed-policy] profile="
                        << (calibrated_frame_seed ? "geometry_third_calibrated_frame_v4"
                                                  : "geometry_third_projection_aware_v3")
                        << " geometry_model=normalized_frame calibrated_frame_seed=" << (calibrated_frame_seed ? 1 : 0)
                        << " effective_backend="
                        << (calibrated_frame_seed ? "opengv_nister_owned_ransac returned_pose_pixel_gate=3 fallback=0"
                                                  : "fundamental_recover_pose")
                        << " central_unweighted_sampling="
                        << (calibrated_frame_seed ? "mt19937_64_mulhi_rejection_v1" : "not_used")
                        << " projection_dispatch=canonical_calibration"
                        << " image_a=" << result.image_a << " image_b=" << result.image_b
                        << " final_score=" << chosen.final_score << " proxy_score=" << chosen.proxy_score
                        << " two_view_score=" << chosen.two_view_score
                        << " third_view_score=" << (chosen.third_view.found ? chosen.third_view.third_view_score : 0.0)
                        << " fundamental_inliers=" << chosen.fundamental_inliers
                        << " recover_pose_inliers=" << chosen.recover_pose_inliers
                        << " common_robust_inliers=" << chosen.common_robust_inliers
                        << " rejected_by_common_mask=" << chosen.shared_tracks - chosen.common_robust_inliers
                        << " ratio=" << chosen.ratio << " angle_p25=" << chosen.angle_p25
                        << " angle_median=" << chosen.angle_median
                        << " reprojection_p95_px=" << chosen.reprojection_p95_px << " third_image=" << result.third_image
                        << " third_pnp_inliers=" << result.third_pnp_inliers << " seed_points=" << result.points.size()
                        << " point_track_id_canonical_hash=" << result.point_track_id_canonical_hash
                        << " point_state_canonical_hash=" << result.point_state_canonical_hash
                        << " camera_state_canonical_hash=" << result.camera_state_canonical_hash
                        << " proxy_candidates=" << maximum_proxy_candidates
                        << " third_candidates=" << maximum_third_view_candidates
                        << " geometry_workers=" << geometry_workers << " third_view_workers=" << third_view_workers
                        << " seed=2391 external_reference_evidence=0 detected_fiducial_evidence=source_aware_weighted\n";
  return result;
}

StandaloneQualitySeedResult initializeStandaloneQualitySeed(
    std::span<const std::int32_t> sorted_image_ids, std::span<const Track> tracks,
    const CovisibilityReport& covisibility, const SfmKeypointMap& keypoints, const PinholeByImage& pinhole_by_image,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> image_sizes, std::int32_t forced_image_a,
    std::int32_t forced_image_b, std::uint64_t maximum_proxy_candidates, std::uint64_t maximum_third_view_candidates,
    std::int32_t maximum_workers) {
  StandaloneQualitySeedResult result;
  initializeStandaloneQualitySeed(result, sorted_image_ids, tracks, covisibility, {}, keypoints, pinhole_by_image, {},
                                  image_sizes, forced_image_a, forced_image_b, maximum_proxy_candidates,
                                  maximum_third_view_candidates, maximum_workers, false);
  return result;
}

HierarchicalMiniGroupSeedConfig centralSeedConfig(std::int32_t forced_image_a, std::int32_t forced_image_b,
                                                  std::uint64_t maximum_proxy_candidates,
                                                  std::uint64_t maximum_third_view_candidates) {
  HierarchicalMiniGroupSeedConfig config;
  config.primary_pair_candidates = maximum_third_view_candidates;
  config.max_pair_candidates = maximum_proxy_candidates;
  config.min_shared_tracks = 8;
  config.minimum_essential_inliers = 8;
  config.forced_image_a = forced_image_a;
  config.forced_image_b = forced_image_b;
  config.deterministic_seed = 2391;
  return config;
}

void copyHierarchicalSeed(const HierarchicalMiniGroupSeedResult& seed, StandaloneQualitySeedResult* result) {
  RASSERT(result != nullptr, 0x3e81c5a0d74b9f26ULL);
  result->success = seed.success;
  result->failure_reason = seed.failure_reason;
  result->image_a = seed.image_a;
  result->image_b = seed.image_b;
  result->third_image = seed.third_image;
  result->shared_tracks = seed.shared_tracks;
  result->essential_inliers = seed.essential_inliers;
  result->third_pnp_inliers = seed.third_pnp_inliers;
  result->calibration_validated_points = seed.calibration_validated_points;
  result->cameras = seed.cameras;
  result->points = seed.points;
  result->geometry_model = "central_unit_bearing";
  result->candidate_reports.clear();
  for (const HierarchicalSeedCandidateReport& hierarchical : seed.candidate_reports) {
    StandaloneSeedCandidateReport report;
    report.image_a = hierarchical.image_a;
    report.image_b = hierarchical.image_b;
    report.two_view_score = hierarchical.essential_inlier_ratio;
    report.ratio = hierarchical.essential_inlier_ratio;
    const double third_ratio =
        hierarchical.third_correspondences > 0
            ? static_cast<double>(hierarchical.third_pnp_inliers) / hierarchical.third_correspondences
            : 0.0;
    report.third_view_score = third_ratio;
    report.final_score = third_ratio;
    report.third_inlier_ratio = third_ratio;
    report.shared_tracks = hierarchical.correspondences;
    report.recover_pose_inliers = hierarchical.essential_inliers;
    report.common_robust_inliers = hierarchical.essential_inliers;
    report.support = static_cast<double>(hierarchical.essential_inliers);
    report.third_image = hierarchical.third_image;
    report.third_correspondences = hierarchical.third_correspondences;
    report.third_pnp_inliers = hierarchical.third_pnp_inliers;
    report.calibration_validated_points = hierarchical.calibration_validated_points;
    report.geometry_model = hierarchical.geometry_model;
    report.selected = hierarchical.selected;
    report.failure = hierarchical.failure_reason;
    result->candidate_reports.push_back(std::move(report));
  }
}

}  // namespace halvestra::algorithms::sfm
