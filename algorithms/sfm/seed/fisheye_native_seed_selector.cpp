#include "algorithms/sfm/seed/fisheye_native_seed_selector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <numeric>
#include <tuple>
#include <unordered_set>

#include "algorithms/sfm/calibration/focal_selection_identity.h"
#include "algorithms/sfm/core/indexed_parallel_jobs.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using focal_selection_detail::GeometryContentKey;

constexpr std::int32_t kNativeRansacIterations = 256;
constexpr std::int32_t kMinimumMatches = 8;
constexpr std::int32_t kMinimumFullInliers = 24;
constexpr std::int32_t kMinimumHalfInliers = 12;
constexpr std::uint64_t kEvenFoldSalt = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kOddFoldSalt = 0xD1B54A32D192ED03ULL;
constexpr FrameUndistortOptions kBearingOptions{50, 1e-10};

bool isFisheyeCentralProjection(CentralCameraProjection projection) {
  return projection == CentralCameraProjection::Equidistant || projection == CentralCameraProjection::Equisolid;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
         1e9;
}

// Correspondences of one fold with their evidence and radii.
struct FoldInput {
  std::vector<BearingCorrespondence> bearings;
  std::vector<CorrespondenceEvidence> evidence;
  std::vector<std::array<double, 2>> radii;
};

FoldInput everyOther(const FoldInput& all, std::size_t first) {
  FoldInput out;
  for (std::size_t i = first; i < all.bearings.size(); i += 2) {
    out.bearings.push_back(all.bearings[i]);
    out.evidence.push_back(all.evidence[i]);
    out.radii.push_back(all.radii[i]);
  }
  return out;
}

void evaluatePair(std::size_t pair_index, const std::vector<PairwiseMatches>& verified_pair_matches,
                  const SfmKeypointMap& keypoints,
                  const std::unordered_map<std::int32_t, CentralCameraCalibration>& calibration_by_image,
                  const std::unordered_set<std::int32_t>& eligible_images,
                  const std::unordered_map<std::int32_t, GeometryContentKey>& geometry_keys,
                  std::vector<FisheyeNativeSeedCandidate>& candidates) {
  RASSERT(pair_index < verified_pair_matches.size() && pair_index < candidates.size(), 0x55ED8C3C1C7E3A00ULL,
          pair_index, verified_pair_matches.size(), candidates.size());
  const PairwiseMatches& pair = verified_pair_matches[pair_index];
  constexpr auto kIntMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
  RASSERT(pair.image_index_a <= kIntMax && pair.image_index_b <= kIntMax && pair.matches.size() <= kIntMax,
          0x4E0480413A853A05ULL, pair.image_index_a, pair.image_index_b, pair.matches.size());
  FisheyeNativeSeedCandidate& candidate = candidates[pair_index];
  candidate.image_a = static_cast<std::int32_t>(pair.image_index_a);
  candidate.image_b = static_cast<std::int32_t>(pair.image_index_b);
  candidate.matches = static_cast<std::int32_t>(pair.matches.size());
  if (!pair.verified || candidate.matches < kMinimumMatches || !eligible_images.contains(candidate.image_a) ||
      !eligible_images.contains(candidate.image_b)) {
    candidate.status = "PAIR_NOT_ELIGIBLE";
    return;
  }
  const auto calibration_a = calibration_by_image.find(candidate.image_a);
  const auto calibration_b = calibration_by_image.find(candidate.image_b);
  const auto key_a = geometry_keys.find(candidate.image_a);
  const auto key_b = geometry_keys.find(candidate.image_b);
  RASSERT(calibration_a != calibration_by_image.end() && calibration_b != calibration_by_image.end() &&
              key_a != geometry_keys.end() && key_b != geometry_keys.end() &&
              isFisheyeCentralProjection(calibration_a->second.projection) &&
              isFisheyeCentralProjection(calibration_b->second.projection),
          0x7D9E4F14F61C3A13ULL, candidate.image_a, candidate.image_b, calibration_by_image.size(),
          geometry_keys.size());
  const bool swap = key_b->second < key_a->second;

  FoldInput all;
  all.bearings.reserve(pair.matches.size());
  for (const KeypointMatch& match : pair.matches) {
    const SfmKeypointCoordinate* pixel_a = findObservationKeypoint(keypoints, pair.image_index_a, match.keypoint_index_a);
    const SfmKeypointCoordinate* pixel_b = findObservationKeypoint(keypoints, pair.image_index_b, match.keypoint_index_b);
    RASSERT(pixel_a != nullptr && pixel_b != nullptr, 0x302E2AA55F6E3A39ULL, pair_index, candidate.image_a,
            candidate.image_b, match.keypoint_index_a, match.keypoint_index_b);
    std::array<double, 3> bearing_a{};
    std::array<double, 3> bearing_b{};
    if (!pixelToUnitBearing(calibration_a->second, pixel_a->first, pixel_a->second, kBearingOptions, &bearing_a) ||
        !pixelToUnitBearing(calibration_b->second, pixel_b->first, pixel_b->second, kBearingOptions, &bearing_b)) {
      continue;
    }
    const double radius_a = normalizedImageRadius(calibration_a->second, pixel_a->first, pixel_a->second);
    const double radius_b = normalizedImageRadius(calibration_b->second, pixel_b->first, pixel_b->second);
    all.bearings.push_back(swap ? BearingCorrespondence{bearing_b, bearing_a} : BearingCorrespondence{bearing_a, bearing_b});
    all.evidence.push_back(match.evidence);
    all.radii.push_back(swap ? std::array<double, 2>{radius_b, radius_a} : std::array<double, 2>{radius_a, radius_b});
  }
  candidate.valid_bearings = static_cast<std::int32_t>(all.bearings.size());
  if (candidate.valid_bearings < kMinimumMatches) {
    candidate.status = "INSUFFICIENT_VALID_BEARINGS";
    return;
  }

  // Canonical order: by the six bearing components, so the folds do not depend on the match order.
  std::vector<std::size_t> order(all.bearings.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&all](std::size_t x, std::size_t y) {
    const BearingCorrespondence& p = all.bearings[x];
    const BearingCorrespondence& q = all.bearings[y];
    return std::tie(p.a[0], p.a[1], p.a[2], p.b[0], p.b[1], p.b[2]) <
           std::tie(q.a[0], q.a[1], q.a[2], q.b[0], q.b[1], q.b[2]);
  });
  FoldInput sorted;
  sorted.bearings.reserve(order.size());
  for (const std::size_t i : order) {
    sorted.bearings.push_back(all.bearings[i]);
    sorted.evidence.push_back(all.evidence[i]);
    sorted.radii.push_back(all.radii[i]);
  }

  const std::uint64_t seed = focal_selection_detail::geometryPairSeed(key_a->second, key_b->second);
  const FoldInput even = everyOther(sorted, 0);
  const FoldInput odd = everyOther(sorted, 1);
  const NativeSplitFold full_fold = evaluateNativeSplitFold(sorted.bearings, sorted.evidence, sorted.radii, seed);
  const NativeSplitFold even_fold = evaluateNativeSplitFold(even.bearings, even.evidence, even.radii, seed ^ kEvenFoldSalt);
  const NativeSplitFold odd_fold = evaluateNativeSplitFold(odd.bearings, odd.evidence, odd.radii, seed ^ kOddFoldSalt);
  if (!full_fold.success || !even_fold.success || !odd_fold.success) {
    candidate.status = "NATIVE_SPLIT_RELATIVE_POSE_FAILED";
    return;
  }
  candidate.native_inliers = full_fold.inliers;
  candidate.inlier_ratio = full_fold.inlier_ratio;
  candidate.axis_separation_deg = full_fold.axis_separation_deg;
  candidate.radial_leverage = full_fold.radial_leverage;
  candidate.full_score = full_fold.score;
  candidate.even_axis_separation_deg = even_fold.axis_separation_deg;
  candidate.odd_axis_separation_deg = odd_fold.axis_separation_deg;
  candidate.even_score = 2.0 * even_fold.score;
  candidate.odd_score = 2.0 * odd_fold.score;
  candidate.score = std::min({candidate.full_score, candidate.even_score, candidate.odd_score});
  const bool eligible = candidate.native_inliers >= kMinimumFullInliers && even_fold.inliers >= kMinimumHalfInliers &&
                        odd_fold.inliers >= kMinimumHalfInliers && std::isfinite(candidate.score) &&
                        candidate.score > 0.0;
  candidate.status = eligible ? "ELIGIBLE" : "INSUFFICIENT_NATIVE_SPLIT_SUPPORT";
}

}  // namespace

double normalizedImageRadius(const CentralCameraCalibration& calibration, double x, double y) {
  const double half_width = 0.5 * static_cast<double>(calibration.width);
  const double half_height = 0.5 * static_cast<double>(calibration.height);
  const double diagonal = std::hypot(half_width, half_height);
  if (!(diagonal > 0.0)) {
    return 0.0;
  }
  return std::hypot(x - (half_width + calibration.cx), y - (half_height + calibration.cy)) / diagonal;
}

NativeSplitFold evaluateNativeSplitFold(std::span<const BearingCorrespondence> correspondences,
                                        std::span<const CorrespondenceEvidence> evidence,
                                        std::span<const std::array<double, 2>> radii, std::uint64_t seed) {
  RelativePoseConfig options;
  options.min_inliers = 8;
  options.ransac_threshold_normalized = 0.001;
  options.ransac_confidence = 0.999;
  options.ransac_max_iterations = kNativeRansacIterations;
  options.ransac_seed = seed;
  options.use_usac = false;
  options.minimum_sample_fiducial_groups = 0;
  options.minimum_inlier_fiducial_groups = 0;
  const RelativePoseResult pose = estimateRelativePoseBearings(correspondences, options, evidence);
  NativeSplitFold fold;
  if (!pose.success) {
    return fold;
  }
  fold.inliers = static_cast<std::int32_t>(std::min(pose.inlier_weight, 2147483647.0));
  fold.inlier_ratio = pose.inlier_weight_ratio;
  const double c = std::clamp(pose.rotation[8], -1.0, 1.0);
  fold.axis_separation_deg = std::acos(c) * 180.0 / std::acos(-1.0);
  for (const std::int32_t inlier_index : pose.inliers) {
    RASSERT(inlier_index >= 0 && static_cast<std::size_t>(inlier_index) < radii.size(), 0x3B6BDD5ABB7F3A6BULL,
            correspondences.size(), inlier_index, radii.size(), pose.inliers.size());
    const double smaller = std::min(radii[static_cast<std::size_t>(inlier_index)][0],
                                    radii[static_cast<std::size_t>(inlier_index)][1]);
    fold.radial_leverage += smaller * smaller;
  }
  fold.score = fold.radial_leverage * 0.5 * (1.0 - c);
  fold.success = std::isfinite(fold.score) && fold.score > 0.0;
  return fold;
}

FisheyeNativeSeedResult selectFisheyeNativeSeedPair(const std::vector<std::int32_t>& image_ids,
                                                    const std::vector<PairwiseMatches>& verified_pair_matches,
                                                    const SfmKeypointMap& keypoints,
                                                    const std::unordered_map<std::int32_t, CentralCameraCalibration>&
                                                        calibration_by_image,
                                                    std::int32_t total_thread_budget) {
  const auto start = std::chrono::steady_clock::now();
  RASSERT(!image_ids.empty() && total_thread_budget >= 1, 0x6578964D00EE39E0ULL, image_ids.size(),
          verified_pair_matches.size(), total_thread_budget);
  const std::unordered_set<std::int32_t> eligible_images(image_ids.begin(), image_ids.end());
  RASSERT(eligible_images.size() == image_ids.size(), 0x276FF4FBDEEF39F4ULL, eligible_images.size(),
          image_ids.size());
  std::unordered_map<std::int32_t, GeometryContentKey> geometry_keys;
  std::vector<GeometryContentKey> distinct;
  for (const std::int32_t image : image_ids) {
    if (focal_selection_detail::hasGeometryContent(keypoints, image)) {
      const GeometryContentKey key = focal_selection_detail::geometryContentKey(keypoints, image);
      geometry_keys.emplace(image, key);
      distinct.push_back(key);
    }
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

  sfmLogLine(std::cout) << "[fisheye-native-seed] START images=" << image_ids.size()
                        << " geometry_images=" << geometry_keys.size()
                        << " zero_keypoint_images=" << image_ids.size() - geometry_keys.size()
                        << " empty_image_policy=exclude_from_scout_only_preserve_ids"
                        << " input_pairs=" << verified_pair_matches.size()
                        << " requested_workers=" << total_thread_budget << " folds=full_even_odd"
                        << " score=minimum_normalized_radial_opposition tie_break=geometry_content_identity"
                        << " deterministic_seed=2391\n";

  FisheyeNativeSeedResult result;
  if (geometry_keys.size() > distinct.size()) {
    result.reason = "AMBIGUOUS_GEOMETRY_CONTENT_IDENTITY";
    result.elapsed_seconds = secondsSince(start);
    sfmLogLine(std::cout) << "[fisheye-native-seed] RESULT success=0 reason=" << result.reason
                          << " unique_geometry_keys=" << distinct.size() << " images=" << geometry_keys.size()
                          << " action=keep_existing_seed elapsed_seconds=" << result.elapsed_seconds
                          << " deterministic_seed=2391\n";
    return result;
  }

  result.candidates.resize(verified_pair_matches.size());
  result.workers = runBoundedIndexedOpenMpJobs(
      verified_pair_matches.size(), total_thread_budget, [&](std::uint64_t pair_index) {
        evaluatePair(static_cast<std::size_t>(pair_index), verified_pair_matches, keypoints, calibration_by_image,
                     eligible_images, geometry_keys, result.candidates);
      });

  std::vector<std::size_t> eligible;
  for (std::size_t i = 0; i < result.candidates.size(); ++i) {
    if (result.candidates[i].status == "ELIGIBLE") {
      eligible.push_back(i);
    }
  }
  const auto key_pair = [&](const FisheyeNativeSeedCandidate& candidate) {
    return focal_selection_detail::orderedGeometryKeyPair(geometry_keys.at(candidate.image_a),
                                                          geometry_keys.at(candidate.image_b));
  };
  std::sort(eligible.begin(), eligible.end(), [&](std::size_t x, std::size_t y) {
    const FisheyeNativeSeedCandidate& p = result.candidates[x];
    const FisheyeNativeSeedCandidate& q = result.candidates[y];
    if (p.score != q.score) {
      return p.score > q.score;
    }
    if (p.native_inliers != q.native_inliers) {
      return p.native_inliers > q.native_inliers;
    }
    if (p.inlier_ratio != q.inlier_ratio) {
      return p.inlier_ratio > q.inlier_ratio;
    }
    return key_pair(p) < key_pair(q);
  });

  if (eligible.empty()) {
    result.reason = "NO_ELIGIBLE_NATIVE_FISHEYE_PAIR";
    result.elapsed_seconds = secondsSince(start);
    sfmLogLine(std::cout) << "[fisheye-native-seed] RESULT success=0 reason=" << result.reason
                          << " input_pairs=" << verified_pair_matches.size() << " ransac_iterations=256"
                          << " workers=" << result.workers << " elapsed_seconds=" << result.elapsed_seconds
                          << " seed=geometry_content_identity deterministic_seed=2391\n";
    return result;
  }
  result.success = true;
  result.reason = "NATIVE_OPPOSITION_RADIAL_WINNER_SELECTED";
  result.selected_index = eligible.front();
  result.runner_index = eligible.size() > 1 ? eligible[1] : eligible.front();
  const FisheyeNativeSeedCandidate& winner = result.candidates[result.selected_index];
  const FisheyeNativeSeedCandidate& runner = result.candidates[result.runner_index];
  result.image_a = winner.image_a;
  result.image_b = winner.image_b;
  const double gap = runner.score > 0.0 ? (winner.score - runner.score) / runner.score * 100.0
                                        : std::numeric_limits<double>::infinity();
  result.elapsed_seconds = secondsSince(start);
  sfmLogLine(std::cout) << "[fisheye-native-seed] RESULT success=1 reason=" << result.reason
                        << " selected_pair=" << winner.image_a << ',' << winner.image_b
                        << " selected_matches=" << winner.matches << " selected_native_inliers=" << winner.native_inliers
                        << " selected_inlier_ratio=" << winner.inlier_ratio
                        << " selected_axis_separation_deg=" << winner.axis_separation_deg
                        << " selected_even_axis_separation_deg=" << winner.even_axis_separation_deg
                        << " selected_odd_axis_separation_deg=" << winner.odd_axis_separation_deg
                        << " selected_radial_leverage=" << winner.radial_leverage
                        << " selected_full_score=" << winner.full_score << " selected_even_score=" << winner.even_score
                        << " selected_odd_score=" << winner.odd_score << " selected_score=" << winner.score
                        << " runner_pair=" << runner.image_a << ',' << runner.image_b
                        << " runner_native_inliers=" << runner.native_inliers
                        << " runner_axis_separation_deg=" << runner.axis_separation_deg
                        << " runner_even_axis_separation_deg=" << runner.even_axis_separation_deg
                        << " runner_odd_axis_separation_deg=" << runner.odd_axis_separation_deg
                        << " runner_radial_leverage=" << runner.radial_leverage << " runner_score=" << runner.score
                        << " relative_gap_percent=" << gap << " weak_gap_rejection=disabled"
                        << " eligible_pairs=" << eligible.size() << " input_pairs=" << verified_pair_matches.size()
                        << " ransac_iterations=256 workers=" << result.workers
                        << " elapsed_seconds=" << result.elapsed_seconds
                        << " backend=" << centralRelativePoseBackendName()
                        << " seed=geometry_content_identity deterministic_seed=2391\n";
  return result;
}

}  // namespace halvestra::algorithms::sfm
