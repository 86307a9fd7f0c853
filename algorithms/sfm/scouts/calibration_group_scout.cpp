#include "algorithms/sfm/scouts/calibration_group_scout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <unordered_map>

#include "algorithms/sfm/core/camera_model.h"
#include "base/core/fnv1a.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

namespace {

constexpr double kShadowReliableResidualPx = 20.0;
constexpr std::size_t kMaximumPairBearings = 4000;

// The pixel of an observation; a missing one is a broken promise of the inputs.
const SfmKeypointCoordinate& observationPixel(const SfmKeypointMap& keypoints, std::uint64_t image_id,
                                              std::uint64_t keypoint_id) {
  const SfmKeypointCoordinate* pixel = findObservationKeypoint(keypoints, image_id, keypoint_id);
  RASSERT(pixel != nullptr, 0x6c1f0a93d2e5b847ULL, image_id, keypoint_id);
  return *pixel;
}


// Rotation angle of a row-major rotation matrix, degrees.
double rotationAngleDegrees(const std::array<double, 9>& r) {
  const double trace = r[0] + r[4] + r[8];
  const double c = std::clamp((trace - 1.0) * 0.5, -1.0, 1.0);
  return std::acos(c) * 180.0 / std::numbers::pi;
}

std::array<double, 9> multiply(const std::array<double, 9>& a, const std::array<double, 9>& b) {
  std::array<double, 9> out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) {
        sum += a[static_cast<std::size_t>(i * 3 + k)] * b[static_cast<std::size_t>(k * 3 + j)];
      }
      out[static_cast<std::size_t>(i * 3 + j)] = sum;
    }
  }
  return out;
}

std::array<double, 9> transpose(const std::array<double, 9>& a) {
  return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]};
}

std::optional<RelativePoseResult> scoutRelativePose(std::int32_t image_a, std::int32_t image_b,
                                                    const std::vector<FeatureTrack>& tracks,
                                                    const SfmKeypointMap& keypoints,
                                                    const SfmFrameCalibrationByImage& calibrations) {
  const std::vector<BearingCorrespondence> support =
      pairBearingSupport(image_a, image_b, tracks, keypoints, calibrations);
  RelativePoseResult pose = estimateRelativePoseBearings(support, scoutRelativePoseConfig());
  if (!pose.success) {
    return std::nullopt;
  }
  return pose;
}

}  // namespace

std::uint64_t covisibilityCount(const CovisibilityReport& covisibility, std::int32_t first, std::int32_t second) {
  RASSERT(first >= 0 && second >= 0 && static_cast<std::uint64_t>(first) < covisibility.image_count &&
              static_cast<std::uint64_t>(second) < covisibility.image_count,
          0x3e9b74c0a1d25f68ULL, first, second, covisibility.image_count);
  return covisibility.raw_support.at(static_cast<std::uint64_t>(first) * covisibility.image_count +
                                     static_cast<std::uint64_t>(second));
}

// --- Shadow quality and the small shared measures --------------------------------------------------------

ShadowQuality evaluateShadowQuality(const std::vector<RegisteredCamera>& cameras,
                                    const std::vector<TriangulatedPoint>& points, const std::vector<FeatureTrack>& tracks,
                                    const SfmKeypointMap& keypoints, const SfmFrameCalibrationByImage& calibrations) {
  std::unordered_map<std::int32_t, const RegisteredCamera*> camera_by_image;
  camera_by_image.reserve(cameras.size());
  for (const RegisteredCamera& camera : cameras) {
    camera_by_image.emplace(camera.image_id, &camera);
  }
  std::unordered_map<std::int64_t, const TriangulatedPoint*> point_by_track;
  point_by_track.reserve(points.size());
  for (const TriangulatedPoint& point : points) {
    point_by_track.emplace(point.track_id, &point);
  }

  ShadowQuality quality;
  std::vector<double> residuals;
  for (const FeatureTrack& track : tracks) {
    if (track.track_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      continue;
    }
    const auto point = point_by_track.find(static_cast<std::int64_t>(track.track_id));
    if (point == point_by_track.end()) {
      continue;
    }
    const double homogeneous[4] = {point->second->x, point->second->y, point->second->z, 1.0};
    bool clean = true;
    std::int32_t measured = 0;
    for (const Observation& observation : track.observations) {
      if (observation.image_index > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        continue;
      }
      const std::int32_t image = static_cast<std::int32_t>(observation.image_index);
      const auto camera = camera_by_image.find(image);
      if (camera == camera_by_image.end()) {
        continue;
      }
      const auto calibration = calibrations.find(image);
      RASSERT(calibration != calibrations.end(), 0x0b7d3f25e8c6a914ULL, image);
      const SfmKeypointCoordinate& pixel = observationPixel(keypoints, observation.image_index, observation.keypoint_index);
      const FrameCalibrationParameters intrinsics = makeFrameCalibrationParameters(calibration->second);
      double u = 0.0;
      double v = 0.0;
      if (!projectHomogeneousPoint(calibration->second.projection, camera->second->pose.data(), homogeneous,
                                   intrinsics.data(), static_cast<double>(calibration->second.width),
                                   static_cast<double>(calibration->second.height), false, &u, &v)) {
        clean = false;
        continue;
      }
      const double residual = std::hypot(u - pixel.first, v - pixel.second);
      if (!std::isfinite(residual)) {
        clean = false;
        continue;
      }
      ++measured;
      clean = clean && residual <= kShadowReliableResidualPx;
      residuals.push_back(residual);
    }
    if (clean && measured >= 2) {
      ++quality.reliable_points_20px;
    }
  }
  std::sort(residuals.begin(), residuals.end());
  quality.observations = static_cast<std::int32_t>(residuals.size());
  if (!residuals.empty()) {
    const auto at = [&residuals](double q) {
      const std::size_t index = static_cast<std::size_t>(static_cast<double>(residuals.size() - 1U) * q);
      RASSERT(index < residuals.size(), 0x58e2a1c7d4f03b96ULL, index, residuals.size());
      return residuals[index];
    };
    quality.median_px = at(0.5);
    quality.p95_px = at(0.95);
  }
  return quality;
}

std::vector<BearingCorrespondence> pairBearingSupport(std::int32_t image_a, std::int32_t image_b,
                                                      const std::vector<FeatureTrack>& tracks,
                                                      const SfmKeypointMap& keypoints,
                                                      const SfmFrameCalibrationByImage& calibrations) {
  const auto calibration_a = calibrations.find(image_a);
  const auto calibration_b = calibrations.find(image_b);
  RASSERT(calibration_a != calibrations.end() && calibration_b != calibrations.end() && image_a >= 0 &&
              image_b >= 0 && image_a != image_b,
          0x91f4c62b0e7a3d58ULL, image_a, image_b);
  std::vector<BearingCorrespondence> support;
  support.reserve(std::min(tracks.size(), kMaximumPairBearings));
  const FrameUndistortOptions options{50, 1e-10};
  for (const FeatureTrack& track : tracks) {
    const Observation* in_a = nullptr;
    const Observation* in_b = nullptr;
    for (const Observation& observation : track.observations) {
      if (observation.image_index == static_cast<std::uint64_t>(image_a)) {
        in_a = &observation;
      } else if (observation.image_index == static_cast<std::uint64_t>(image_b)) {
        in_b = &observation;
      }
    }
    if (in_a == nullptr || in_b == nullptr) {
      continue;
    }
    const SfmKeypointCoordinate& pixel_a = observationPixel(keypoints, in_a->image_index, in_a->keypoint_index);
    const SfmKeypointCoordinate& pixel_b = observationPixel(keypoints, in_b->image_index, in_b->keypoint_index);
    BearingCorrespondence correspondence;
    correspondence.a = {0.0, 0.0, 1.0};
    correspondence.b = {0.0, 0.0, 1.0};
    if (!pixelToUnitBearing(calibration_a->second, pixel_a.first, pixel_a.second, options, &correspondence.a) ||
        !pixelToUnitBearing(calibration_b->second, pixel_b.first, pixel_b.second, options, &correspondence.b)) {
      continue;
    }
    support.push_back(correspondence);
    if (support.size() >= kMaximumPairBearings) {
      break;
    }
  }
  return support;
}

RelativePoseConfig scoutRelativePoseConfig() {
  RelativePoseConfig config;
  config.ransac_max_iterations = 1000;
  config.ransac_threshold_normalized = 0.001;
  config.ransac_confidence = 0.999;
  config.min_inliers = 8;
  config.ransac_seed = 2391;
  config.use_usac = false;
  config.minimum_sample_fiducial_groups = 0;
  config.minimum_inlier_fiducial_groups = 0;
  return config;
}

RigRelativePoseDispersion rigRelativePoseDispersion(const RigModel* rig_model, const std::vector<FeatureTrack>& tracks,
                                                    const SfmKeypointMap& keypoints,
                                                    const SfmFrameCalibrationByImage& calibrations) {
  RigRelativePoseDispersion dispersion;
  if (rig_model == nullptr || rig_model->rigs.empty() || rig_model->rigs.front().roles.size() != 2U) {
    return dispersion;
  }
  const RigDefinition& rig = rig_model->rigs.front();
  const std::int32_t first_role = rig.reference_role_id;
  const std::int32_t second_role =
      rig.reference_role_id == rig.roles[0].role_id ? rig.roles[1].role_id : rig.roles[0].role_id;
  std::vector<RelativePoseResult> poses;
  for (const RigCapture& capture : rig_model->captures) {
    if (capture.rig_id != rig.rig_id) {
      continue;
    }
    std::int32_t image_a = -1;
    std::int32_t image_b = -1;
    for (const RigImageAssignment& member : capture.images) {
      if (member.role_id == first_role) {
        image_a = member.image_id;
      }
      if (member.role_id == second_role) {
        image_b = member.image_id;
      }
    }
    if (image_a < 0 || image_b < 0) {
      continue;
    }
    if (std::optional<RelativePoseResult> pose = scoutRelativePose(image_a, image_b, tracks, keypoints, calibrations)) {
      poses.push_back(std::move(*pose));
    }
  }
  dispersion.pose_count = poses.size();
  if (poses.size() < 2U) {
    return dispersion;
  }
  std::vector<double> rotation_differences;
  std::vector<double> translation_differences;
  for (std::size_t m = 0; m < poses.size(); ++m) {
    for (std::size_t n = m + 1; n < poses.size(); ++n) {
      rotation_differences.push_back(rotationAngleDegrees(multiply(poses[m].rotation, transpose(poses[n].rotation))));
      const std::array<double, 3>& tm = poses[m].translation;
      const std::array<double, 3>& tn = poses[n].translation;
      const double first_norm_squared = tm[0] * tm[0] + tm[1] * tm[1] + tm[2] * tm[2];
      const double second_norm_squared = tn[0] * tn[0] + tn[1] * tn[1] + tn[2] * tn[2];
      RASSERT(first_norm_squared > 0.0 && second_norm_squared > 0.0, 0x2a7c5e19f0b84d63ULL, first_norm_squared,
              second_norm_squared);
      const double cosine = std::abs(tm[0] * tn[0] + tm[1] * tn[1] + tm[2] * tn[2]) /
                            std::sqrt(first_norm_squared * second_norm_squared);
      translation_differences.push_back(std::acos(std::clamp(cosine, 0.0, 1.0)) * 180.0 / std::numbers::pi);
    }
  }
  std::sort(rotation_differences.begin(), rotation_differences.end());
  std::sort(translation_differences.begin(), translation_differences.end());
  dispersion.median_rotation_difference_deg = rotation_differences[rotation_differences.size() / 2U];
  dispersion.median_translation_direction_difference_deg = translation_differences[translation_differences.size() / 2U];
  return dispersion;
}

RotationCycleClosure measureRotationCycleClosure(std::int32_t image_a, std::int32_t image_b,
                                                 const std::vector<std::int32_t>& third_image_ids,
                                                 const std::vector<FeatureTrack>& tracks,
                                                 const SfmKeypointMap& keypoints,
                                                 const SfmFrameCalibrationByImage& calibrations) {
  RotationCycleClosure closure;
  const std::optional<RelativePoseResult> ab = scoutRelativePose(image_a, image_b, tracks, keypoints, calibrations);
  if (!ab) {
    return closure;
  }
  std::vector<double> errors;
  for (const std::int32_t c : third_image_ids) {
    const std::optional<RelativePoseResult> bc = scoutRelativePose(image_b, c, tracks, keypoints, calibrations);
    if (!bc) {
      continue;
    }
    const std::optional<RelativePoseResult> ca = scoutRelativePose(c, image_a, tracks, keypoints, calibrations);
    if (!ca) {
      continue;
    }
    errors.push_back(rotationAngleDegrees(multiply(multiply(ca->rotation, bc->rotation), ab->rotation)));
  }
  if (errors.empty()) {
    return closure;
  }
  std::sort(errors.begin(), errors.end());
  closure.cycle_count = static_cast<std::int32_t>(errors.size());
  closure.median_closure_deg = errors[errors.size() / 2U];
  return closure;
}

std::int32_t productionCalibrationScoutCore8SolverThreads(std::int32_t total_thread_budget) {
  RASSERT(total_thread_budget >= 1, 0x7d40b9e3c1f6a285ULL, total_thread_budget);
  return std::min(total_thread_budget, 16);
}

IncrementalSfmConfig makeCalibrationScoutTrialSfmConfig(std::int32_t total_thread_budget) {
  IncrementalSfmConfig config = makeStandaloneQualityIncrementalSfmExecutionProfile(total_thread_budget).config;
  config.track_id_layout = FeatureTrackIdLayout::OrderedOriginalIds;
  return config;
}

std::uint64_t hashImageIdSequence(const std::vector<std::int32_t>& image_ids) {
  std::uint64_t hash = base::kFnv1aBasis;
  for (const std::int32_t id : image_ids) {
    hash ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(id));
    hash *= base::kFnv1aPrime;
  }
  return hash;
}

std::string joinImageIds(const std::vector<std::int32_t>& image_ids) {
  std::string text;
  for (std::size_t i = 0; i < image_ids.size(); ++i) {
    if (i > 0U) {
      text += ',';
    }
    text += std::to_string(image_ids[i]);
  }
  return text;
}

// --- Shadow image selection ---------------------------------------------------------------------------

std::vector<std::int32_t> denseConnectedShadowImagesImpl(const std::vector<std::int32_t>& candidate_image_ids,
                                                         const std::set<std::int32_t>& eligible_image_ids,
                                                         const CovisibilityReport& covisibility,
                                                         std::size_t maximum_cameras,
                                                         const std::vector<std::int32_t>& required_image_ids) {
  RASSERT(covisibility.raw_support.size() == covisibility.image_count * covisibility.image_count &&
              maximum_cameras >= 3U,
          0x4f18d2a6b9c07e35ULL, covisibility.raw_support.size(), covisibility.image_count, maximum_cameras);
  const std::uint64_t n = covisibility.image_count;
  std::vector<std::int32_t> filtered;
  for (const std::int32_t id : candidate_image_ids) {
    if (id >= 0 && static_cast<std::uint64_t>(id) < n && eligible_image_ids.contains(id)) {
      filtered.push_back(id);
    }
  }
  std::sort(filtered.begin(), filtered.end());
  filtered.erase(std::unique(filtered.begin(), filtered.end()), filtered.end());
  if (filtered.size() < 2U) {
    return filtered;
  }
  const auto count = [&covisibility](std::int32_t row, std::int32_t column) {
    return covisibilityCount(covisibility, row, column);
  };

  std::set<std::int32_t> working(filtered.begin(), filtered.end());
  std::optional<std::vector<std::int32_t>> best;
  std::uint64_t best_weight = 0;
  while (!working.empty()) {
    const std::int32_t start = *working.begin();
    working.erase(working.begin());
    std::vector<std::int32_t> stack{start};
    std::vector<std::int32_t> component;
    while (!stack.empty()) {
      const std::int32_t r = stack.back();
      stack.pop_back();
      component.push_back(r);
      std::vector<std::int32_t> linked;
      for (const std::int32_t p : working) {
        if (count(r, p) != 0U) {
          linked.push_back(p);
        }
      }
      for (const std::int32_t p : linked) {
        working.erase(p);
        stack.push_back(p);
      }
    }
    std::sort(component.begin(), component.end());
    std::uint64_t weight = 0;
    for (std::size_t i = 0; i < component.size(); ++i) {
      for (std::size_t j = i + 1; j < component.size(); ++j) {
        weight += count(component[i], component[j]);
      }
    }
    const bool qualifies = std::all_of(required_image_ids.begin(), required_image_ids.end(), [&](std::int32_t id) {
      return std::binary_search(component.begin(), component.end(), id);
    });
    if (!qualifies) {
      continue;
    }
    const bool better = !best.has_value() || component.size() > best->size() ||
                        (component.size() == best->size() &&
                         (weight > best_weight || (weight == best_weight && component < *best)));
    if (better) {
      best = std::move(component);
      best_weight = weight;
    }
  }
  if (!best.has_value()) {
    return {};
  }
  const std::vector<std::int32_t>& component = *best;
  if (component.size() <= maximum_cameras) {
    return component;
  }

  std::pair<std::int32_t, std::int32_t> strongest{component[0], component[1]};
  std::uint64_t strongest_count = 0;
  for (std::size_t i = 0; i < component.size(); ++i) {
    for (std::size_t j = i + 1; j < component.size(); ++j) {
      const std::uint64_t c = count(component[i], component[j]);
      if (c > strongest_count) {
        strongest_count = c;
        strongest = {component[i], component[j]};
      }
    }
  }
  std::vector<std::int32_t> selected = required_image_ids.empty()
                                           ? std::vector<std::int32_t>{strongest.first, strongest.second}
                                           : required_image_ids;
  std::sort(selected.begin(), selected.end());
  selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
  RASSERT(selected.size() >= 2U && selected.size() <= maximum_cameras, 0x86c3e5f1a2d0b749ULL, selected.size(),
          maximum_cameras);
  std::set<std::int32_t> remaining;
  for (const std::int32_t id : component) {
    if (!std::binary_search(selected.begin(), selected.end(), id)) {
      remaining.insert(id);
    }
  }
  while (selected.size() < maximum_cameras && !remaining.empty()) {
    std::int32_t best_id = -1;
    std::size_t best_links = 0;
    std::uint64_t best_support = 0;
    for (const std::int32_t x : remaining) {
      std::size_t links = 0;
      std::uint64_t support = 0;
      for (const std::int32_t y : selected) {
        const std::uint64_t c = count(x, y);
        if (c != 0U) {
          ++links;
        }
        support += c;
      }
      if (best_id < 0 || links > best_links || (links == best_links && support > best_support)) {
        best_id = x;
        best_links = links;
        best_support = support;
      }
    }
    if (best_links == 0U) {
      break;
    }
    selected.push_back(best_id);
    remaining.erase(best_id);
  }
  std::sort(selected.begin(), selected.end());
  return selected;
}

std::vector<std::int32_t> boundedIndependentProbeImages(const std::vector<std::int32_t>& image_ids,
                                                        std::int32_t seed_image_a, std::int32_t seed_image_b,
                                                        std::size_t maximum_count) {
  std::vector<std::int32_t> eligible;
  for (const std::int32_t id : image_ids) {
    if (id != seed_image_a && id != seed_image_b) {
      eligible.push_back(id);
    }
  }
  if (maximum_count >= eligible.size()) {
    return eligible;
  }
  if (maximum_count == 0U) {
    return {};
  }
  if (maximum_count == 1U) {
    return {eligible.front()};
  }
  std::vector<std::int32_t> picks;
  picks.reserve(maximum_count);
  const std::size_t k = eligible.size();
  for (std::size_t i = 0; i < maximum_count; ++i) {
    const std::size_t index = (k - 1U) * i / (maximum_count - 1U);
    RASSERT(index < eligible.size(), 0xc5a09e3b7f12d486ULL, index, eligible.size());
    picks.push_back(eligible[index]);
  }
  return picks;
}

std::vector<std::int32_t> strongestCycleThirdImages(std::int32_t seed_image_a, std::int32_t seed_image_b,
                                                    const std::vector<std::int32_t>& candidate_image_ids,
                                                    const CovisibilityReport& covisibility) {
  std::vector<std::pair<std::uint64_t, std::int32_t>> cycles;
  const std::int32_t a = seed_image_a;
  const std::int32_t b = seed_image_b;
  for (const std::int32_t c : candidate_image_ids) {
    if (c == a || c == b) {
      continue;
    }
    RASSERT(a >= 0 && b >= 0 && c >= 0 && static_cast<std::uint64_t>(a) < covisibility.image_count &&
                static_cast<std::uint64_t>(b) < covisibility.image_count &&
                static_cast<std::uint64_t>(c) < covisibility.image_count,
            0xe2b6174d09af3c58ULL, a, b, c, covisibility.image_count);
    const std::uint64_t strength = std::min({covisibilityCount(covisibility, a, b), covisibilityCount(covisibility, b, c),
                                             covisibilityCount(covisibility, c, a)});
    cycles.emplace_back(strength, c);
  }
  std::sort(cycles.begin(), cycles.end(), [](const auto& left, const auto& right) {
    return left.first != right.first ? left.first > right.first : left.second < right.second;
  });
  std::vector<std::int32_t> thirds;
  for (const auto& [strength, id] : cycles) {
    if (strength == 0U || thirds.size() >= 3U) {
      break;
    }
    thirds.push_back(id);
  }
  return thirds;
}

bool registeredCameraIdsMatch(const std::vector<RegisteredCamera>& cameras, const std::vector<std::int32_t>& image_ids) {
  if (cameras.size() != image_ids.size()) {
    return false;
  }
  std::vector<std::int32_t> registered;
  registered.reserve(cameras.size());
  for (const RegisteredCamera& camera : cameras) {
    registered.push_back(camera.image_id);
  }
  std::vector<std::int32_t> expected = image_ids;
  std::sort(registered.begin(), registered.end());
  std::sort(expected.begin(), expected.end());
  if (std::adjacent_find(registered.begin(), registered.end()) != registered.end() ||
      std::adjacent_find(expected.begin(), expected.end()) != expected.end()) {
    return false;
  }
  return registered == expected;
}

// --- Covisibility subset search -------------------------------------------------------------------------

void scoreCovisibilitySubset(const std::vector<std::int32_t>& subset, const CovisibilityReport& covisibility,
                             CovisibilitySubsetBest& best) {
  std::uint64_t pair_sum = 0;
  std::uint64_t minimum_total = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = 0; i < subset.size(); ++i) {
    std::uint64_t total = 0;
    for (std::size_t j = 0; j < subset.size(); ++j) {
      if (i == j) {
        continue;
      }
      const std::uint64_t c = covisibilityCount(covisibility, subset[i], subset[j]);
      total += c;
      if (i < j) {
        pair_sum += c;
      }
    }
    minimum_total = std::min(minimum_total, total);
  }
  if (subset.empty()) {
    minimum_total = 0;
  } else if (minimum_total == 0U) {
    return;
  }
  const bool replace =
      best.best_subset.empty() || pair_sum > best.best_pair_sum ||
      (pair_sum == best.best_pair_sum &&
       (minimum_total > best.best_minimum_total ||
        (minimum_total == best.best_minimum_total && subset > best.best_subset)));
  if (replace) {
    best.best_subset = subset;
    best.best_pair_sum = pair_sum;
    best.best_minimum_total = minimum_total;
  }
}

namespace {

void enumerateCovisibilitySubsets(const std::vector<std::int32_t>& candidates, std::size_t k, std::size_t start,
                                  std::vector<std::int32_t>& current, const CovisibilityReport& covisibility,
                                  CovisibilitySubsetBest& best) {
  if (current.size() == k) {
    scoreCovisibilitySubset(current, covisibility, best);
    return;
  }
  const std::size_t need = k - current.size();
  for (std::size_t q = start; q + need <= candidates.size(); ++q) {
    current.push_back(candidates[q]);
    enumerateCovisibilitySubsets(candidates, k, q + 1U, current, covisibility, best);
    current.pop_back();
  }
}

}  // namespace

void selectBestCovisibilitySubset(const std::vector<std::int32_t>& candidates, std::size_t k,
                                  const CovisibilityReport& covisibility, CovisibilitySubsetBest& best) {
  std::vector<std::int32_t> current;
  current.reserve(k);
  enumerateCovisibilitySubsets(candidates, k, 0U, current, covisibility, best);
}

// --- Scout records --------------------------------------------------------------------------------------

bool isSelectionEligible(const CalibrationGroupScoutCandidate& candidate,
                         const CalibrationGroupScoutCandidate& baseline_candidate) {
  if (candidate.baseline) {
    return true;
  }
  const std::int32_t support_floor =
      static_cast<std::int32_t>(0.8 * static_cast<double>(baseline_candidate.seed_validated_points));
  return candidate.seed_success && candidate.unified_micro_attempted && std::isfinite(candidate.shadow_p95_px) &&
         candidate.shadow_p95_px >= 0.0 && candidate.seed_validated_points >= support_floor;
}

}  // namespace halvestra::algorithms::sfm
