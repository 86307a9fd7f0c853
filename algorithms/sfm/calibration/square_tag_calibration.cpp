#include "algorithms/sfm/calibration/square_tag_calibration.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <limits>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

#include "algorithms/markers/fiducial_family.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

constexpr std::int32_t kMinimumExponent = -8;
constexpr std::int32_t kMaximumExponent = 4;
constexpr double kFocalStep = 1.1;
constexpr std::array<double, 7> kRadialGrid{-0.2, -0.1, 0.0, 0.1, 0.2, 0.4, 0.8};
constexpr double kNoiseFloorPx = 0.25;
constexpr double kVarianceFloor = kNoiseFloorPx * kNoiseFloorPx;
constexpr double kProfileCutoff = 3.841;
constexpr std::uint64_t kMinimumIdentitiesPerFold = 3;
constexpr int kPoseIterations = 40;
constexpr double kPoseEpsilon = 1e-10;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

using Identity = std::pair<std::int32_t, std::int32_t>;  // (family, tag id)

std::size_t parityFold(std::int32_t tag_id) { return tag_id % 2 == 0 ? 1U : 2U; }

bool supportedPrior(const CentralCameraCalibration& c) {
  return c.projection == CentralCameraProjection::Frame && c.cx == 0.5 * c.width && c.cy == 0.5 * c.height &&
         c.b1 == 0.0 && c.b2 == 0.0 && c.k1 == 0.0 && c.k2 == 0.0 && c.k3 == 0.0 && c.k4 == 0.0 && c.p1 == 0.0 &&
         c.p2 == 0.0 && c.p3 == 0.0 && c.p4 == 0.0;
}

bool validObservation(const SquareTagObservation& observation, std::int32_t width, std::int32_t height) {
  const auto family = static_cast<markers::FiducialFamily>(observation.family);
  if (markers::fiducialFamilyDescriptor(family) == nullptr || markers::isCircularFiducialFamily(family) ||
      family == markers::FiducialFamily::Qr) {
    return false;
  }
  const auto& p = observation.corners;
  for (const auto& [x, y] : p) {
    if (!std::isfinite(x) || !std::isfinite(y) || x < 0.0 || x >= width || y < 0.0 || y >= height) {
      return false;
    }
  }
  double previous_sign = 0.0;
  double twice_area = 0.0;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& a = p[i];
    const auto& b = p[(i + 1) % 4];
    const auto& c = p[(i + 2) % 4];
    const double turn = (c[1] - b[1]) * (b[0] - a[0]) - (c[0] - b[0]) * (b[1] - a[1]);
    if (turn == 0.0) {
      return false;
    }
    const double sign = turn > 0.0 ? 1.0 : -1.0;
    if (previous_sign != 0.0 && sign != previous_sign) {
      return false;
    }
    previous_sign = sign;
    twice_area += a[0] * b[1] - a[1] * b[0];
  }
  return std::abs(twice_area) >= 2.0;
}

// First entry with the smallest sse of the fold (a later equal value does not replace it).
const SquareTagProfileEntry& bestOfFold(const std::vector<SquareTagProfileEntry>& profile, std::size_t fold) {
  const SquareTagProfileEntry* best = &profile.front();
  for (const SquareTagProfileEntry& entry : profile) {
    if (entry.sse[fold] < best->sse[fold]) {
      best = &entry;
    }
  }
  return *best;
}

void finish(SquareTagCalibrationResult& result, std::chrono::steady_clock::time_point start) {
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

double poseEliminatedError(const SquareTagObservation& observation, const std::array<double, 9>& camera_matrix,
                           const std::array<double, 5>& distortion) {
  const std::vector<cv::Point3f> object{{-0.5F, -0.5F, 0.0F}, {0.5F, -0.5F, 0.0F}, {0.5F, 0.5F, 0.0F},
                                        {-0.5F, 0.5F, 0.0F}};
  std::vector<cv::Point2f> pixels;
  for (const auto& [x, y] : observation.corners) {
    pixels.emplace_back(static_cast<float>(x), static_cast<float>(y));
  }
  const cv::Mat k(3, 3, CV_64F, const_cast<double*>(camera_matrix.data()));
  const cv::Mat d(1, 5, CV_64F, const_cast<double*>(distortion.data()));
  std::vector<cv::Mat> rotations;
  std::vector<cv::Mat> translations;
  cv::solvePnPGeneric(object, pixels, k, d, rotations, translations, false, cv::SOLVEPNP_IPPE);
  RASSERT(rotations.size() == translations.size(), 0x4c1f8e27b93a6d05ULL, rotations.size(), translations.size());
  double best = kInfinity;
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, kPoseIterations, kPoseEpsilon);
  for (std::size_t branch = 0; branch < rotations.size(); ++branch) {
    cv::Mat rvec = rotations[branch].clone();
    cv::Mat tvec = translations[branch].clone();
    rvec.convertTo(rvec, CV_64F);
    tvec.convertTo(tvec, CV_64F);
    if (!cv::checkRange(rvec) || !cv::checkRange(tvec)) {
      continue;
    }
    cv::solvePnPRefineLM(object, pixels, k, d, rvec, tvec, criteria);
    if (!cv::checkRange(rvec) || !cv::checkRange(tvec)) {
      continue;
    }
    cv::Mat r;
    cv::Rodrigues(rvec, r);
    bool in_front = true;
    for (const cv::Point3f& corner : object) {
      const double depth = r.at<double>(2, 0) * corner.x + r.at<double>(2, 1) * corner.y +
                           r.at<double>(2, 2) * corner.z + tvec.at<double>(2);
      in_front = in_front && std::isfinite(depth) && depth > 0.0;
    }
    if (!in_front) {
      continue;
    }
    std::vector<cv::Point2f> projected;
    cv::projectPoints(object, rvec, tvec, k, d, projected);
    RASSERT(projected.size() == pixels.size(), 0x7a03d9e61c5b2f48ULL, projected.size(), pixels.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < projected.size(); ++i) {
      const double dx = projected[i].x - observation.corners[i][0];
      const double dy = projected[i].y - observation.corners[i][1];
      sum += dx * dx + dy * dy;
    }
    if (std::isfinite(sum) && sum < best) {
      best = sum;
    }
  }
  return best;
}

double squareTagConfidenceDelta(double best_sse, std::uint64_t observations) {
  const double n = static_cast<double>(observations);
  const double variance = best_sse / std::max(1.0, 2.0 * n - 2.0);
  return std::max(variance, kVarianceFloor) * kProfileCutoff;
}

SquareTagCalibrationResult calibrateFromSquareTags(const CentralCameraCalibration& initial,
                                                   std::span<const SquareTagObservation> observations) {
  const auto start = std::chrono::steady_clock::now();
  SquareTagCalibrationResult result;
  result.calibration = initial;
  result.input = observations.size();
  RASSERT(initial.width > 0 && initial.height > 0 && std::isfinite(initial.f) && initial.f > 0, 0x2e9b57d0a4c8136fULL,
          initial.width, initial.height, initial.f);
  if (!supportedPrior(initial)) {
    result.reason = "UNSUPPORTED_PRIOR_KEEP_INPUT";
    finish(result, start);
    return result;
  }

  std::set<std::tuple<std::int32_t, std::int32_t, std::uint64_t>> seen;
  std::set<Identity> duplicated;
  for (const SquareTagObservation& observation : observations) {
    if (!seen.emplace(observation.family, observation.tag_id, observation.image_index).second) {
      duplicated.emplace(observation.family, observation.tag_id);
    }
  }
  std::vector<SquareTagObservation> admitted;
  std::array<std::set<Identity>, 3> identities;
  for (const SquareTagObservation& observation : observations) {
    const Identity identity{observation.family, observation.tag_id};
    if (duplicated.contains(identity)) {
      ++result.duplicate;
      continue;
    }
    if (!validObservation(observation, initial.width, initial.height)) {
      ++result.invalid;
      continue;
    }
    admitted.push_back(observation);
    const std::size_t fold = parityFold(observation.tag_id);
    ++result.fold_observations[0];
    ++result.fold_observations[fold];
    identities[0].insert(identity);
    identities[fold].insert(identity);
  }
  result.admitted = admitted.size();
  for (std::size_t i = 0; i < 3; ++i) {
    result.fold_identities[i] = identities[i].size();
  }
  if (result.fold_identities[1] < kMinimumIdentitiesPerFold || result.fold_identities[2] < kMinimumIdentitiesPerFold) {
    result.reason = "INSUFFICIENT_INDEPENDENT_SQUARES_KEEP_INPUT";
    finish(result, start);
    return result;
  }
  std::sort(admitted.begin(), admitted.end(), [](const SquareTagObservation& a, const SquareTagObservation& b) {
    return std::tie(a.family, a.tag_id, a.image_index) < std::tie(b.family, b.tag_id, b.image_index);
  });

  for (std::int32_t exponent = kMinimumExponent; exponent <= kMaximumExponent; ++exponent) {
    const double f = std::pow(kFocalStep, exponent) * initial.f;
    if (!std::isfinite(f) || !(f > 0.0)) {
      result.reason = "INVALID_GRID_KEEP_INPUT";
      finish(result, start);
      return result;
    }
    const std::array<double, 9> camera{f, 0.0, initial.cx, 0.0, f, initial.cy, 0.0, 0.0, 1.0};
    for (const double k1 : kRadialGrid) {
      SquareTagProfileEntry entry;
      entry.exponent = exponent;
      entry.f = f;
      entry.k1 = k1;
      for (const SquareTagObservation& observation : admitted) {
        const double error = poseEliminatedError(observation, camera, {k1, 0.0, 0.0, 0.0, 0.0});
        entry.sse[0] += error;
        entry.sse[parityFold(observation.tag_id)] += error;
      }
      result.profile.push_back(entry);
    }
  }
  RASSERT(!result.profile.empty(), 0x5d6a1b3f08e7c294ULL, result.profile.size());
  result.winner = bestOfFold(result.profile, 0);
  if (!std::isfinite(result.winner.sse[0])) {
    result.reason = "NO_FINITE_POSE_PROFILE_KEEP_INPUT";
    finish(result, start);
    return result;
  }

  std::vector<std::string> reasons;
  for (std::size_t fold = 0; fold < 3; ++fold) {
    result.fold_best[fold] = bestOfFold(result.profile, fold);
    const double best = result.fold_best[fold].sse[fold];
    result.fold_confidence_delta_sse[fold] = squareTagConfidenceDelta(best, result.fold_observations[fold]);
    for (std::int32_t exponent = kMinimumExponent; exponent <= kMaximumExponent; ++exponent) {
      double smallest = kInfinity;
      for (const SquareTagProfileEntry& entry : result.profile) {
        if (entry.exponent == exponent) {
          smallest = std::min(smallest, entry.sse[fold]);
        }
      }
      if (exponent == 0) {
        result.fold_initial_f_profile_sse[fold] = smallest;
      }
      if (std::isfinite(smallest) && smallest <= best + result.fold_confidence_delta_sse[fold]) {
        result.fold_confidence_exponents[fold].push_back(exponent);
      }
    }
    const auto& region = result.fold_confidence_exponents[fold];
    const auto contains = [&region](std::int32_t e) { return std::find(region.begin(), region.end(), e) != region.end(); };
    const std::string prefix = "fold" + std::to_string(fold) + ":";
    if (contains(0)) {
      reasons.push_back(prefix + "INITIAL_NOT_EXCLUDED");
    }
    if (contains(kMinimumExponent) || contains(kMaximumExponent)) {
      reasons.push_back(prefix + "UNBRACKETED");
    }
    if (!contains(result.winner.exponent)) {
      reasons.push_back(prefix + "DISAGREEMENT");
    }
  }
  if (result.winner.exponent == kMinimumExponent || result.winner.exponent == kMaximumExponent ||
      result.winner.k1 == kRadialGrid.front() || result.winner.k1 == kRadialGrid.back()) {
    reasons.emplace_back("GRID_BOUNDARY");
  }
  if (result.winner.k1 < 0.0 && std::hypot(0.5 * initial.width, 0.5 * initial.height) / result.winner.f >=
                                    (2.0 / 3.0) / std::sqrt(-3.0 * result.winner.k1)) {
    reasons.emplace_back("NONINVERTIBLE_IMAGE_DOMAIN");
  }
  if (reasons.empty()) {
    result.accepted = true;
    result.calibration.f = result.winner.f;
    result.calibration.k1 = result.winner.k1;
    result.reason = "ACCEPTED_COHERENT_F_K1";
  } else {
    for (std::size_t i = 0; i < reasons.size(); ++i) {
      result.reason += (i == 0 ? "" : ",") + reasons[i];
    }
  }
  finish(result, start);
  return result;
}

std::string policySummary(const SquareTagCalibrationResult& result) {
  std::ostringstream out;
  out << std::setprecision(17);
  out << "policy=owner_square_profile_f_k1_v1 accepted=" << (result.accepted ? 1 : 0) << " reason=" << result.reason
      << " input=" << result.input << " admitted=" << result.admitted << " invalid=" << result.invalid
      << " duplicate=" << result.duplicate << " candidates=" << result.profile.size()
      << " proposed_f=" << result.winner.f << " proposed_k1=" << result.winner.k1
      << " proposed_exponent=" << result.winner.exponent << " transferred_f=" << result.calibration.f
      << " transferred_k1=" << result.calibration.k1 << " noise_floor_px=" << kNoiseFloorPx
      << " profile_cutoff=" << kProfileCutoff << " min_identities_per_fold=" << kMinimumIdentitiesPerFold
      << " focal_exponents=-8..4 radial_grid=-.2,-.1,0,.1,.2,.4,.8 pose_iterations=" << kPoseIterations
      << " pose_epsilon=" << kPoseEpsilon
      << " pose_branches=both_IPPE confidence=approximate geometry_transfer=none seed=none backend=opencv_cpu";
  for (std::size_t fold = 0; fold < 3; ++fold) {
    out << " fold" << fold << "_observations=" << result.fold_observations[fold] << " fold" << fold
        << "_identities=" << result.fold_identities[fold] << " fold" << fold << "_winner_sse=" << result.winner.sse[fold]
        << " fold" << fold << "_best_exponent=" << result.fold_best[fold].exponent << " fold" << fold
        << "_best_k1=" << result.fold_best[fold].k1 << " fold" << fold << "_best_sse=" << result.fold_best[fold].sse[fold]
        << " fold" << fold << "_initial_f_profile_sse=" << result.fold_initial_f_profile_sse[fold] << " fold" << fold
        << "_confidence_delta_sse=" << result.fold_confidence_delta_sse[fold] << " fold" << fold
        << "_confidence_exponents=";
    for (const std::int32_t exponent : result.fold_confidence_exponents[fold]) {
      out << exponent << ',';
    }
  }
  out << " seconds=" << result.seconds;
  return out.str();
}

}  // namespace halvestra::algorithms::sfm
