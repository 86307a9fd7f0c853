#include "algorithms/sfm/seed/hierarchical_sfm_seed.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "algorithms/sfm/registration/incremental_camera_registration.h"
#include "algorithms/sfm/registration/incremental_triangulation_growth.h"
#include "algorithms/sfm/registration/pnp_point_quality_filter.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

constexpr FrameUndistortOptions kUndistortOptions{50, 1e-10};
constexpr const char* kNormalizedFrameModel = "normalized_frame";
constexpr const char* kCentralBearingModel = "central_unit_bearing";

bool isFisheye(const CentralCameraCalibration& calibration) {
  return calibration.projection == CentralCameraProjection::Equidistant ||
         calibration.projection == CentralCameraProjection::Equisolid;
}

// The keypoint's pixel: the dense entry first, then the sparse one.
const SfmKeypointCoordinate* keypointPixel(const SfmKeypointMap& keypoints, std::int32_t image_id,
                                           std::uint64_t keypoint_index) {
  if (image_id < 0) {
    return nullptr;
  }
  return findObservationKeypoint(keypoints, static_cast<std::uint64_t>(image_id), keypoint_index);
}

std::array<double, 3> unitFromNormalized(double u, double v, bool* ok) {
  const double s = 1.0 / std::sqrt(u * u + v * v + 1.0);
  *ok = std::isfinite(s);
  return {u * s, v * s, s};
}

// The observations of the track in image a and in image b; false unless each image holds exactly one.
bool singleObservations(const Track& track, std::int32_t image_a, std::int32_t image_b, std::uint64_t* keypoint_a,
                        std::uint64_t* keypoint_b) {
  int count_a = 0;
  int count_b = 0;
  for (const Observation& observation : track.observations) {
    if (observation.image_index == static_cast<std::uint64_t>(image_a)) {
      *keypoint_a = observation.keypoint_index;
      ++count_a;
    } else if (observation.image_index == static_cast<std::uint64_t>(image_b)) {
      *keypoint_b = observation.keypoint_index;
      ++count_b;
    }
  }
  return count_a == 1 && count_b == 1;
}

double seedFocal(std::int32_t image, const SeedPinholeByImage& pinhole_by_image,
                 const SeedCalibrationByImage& calibration_by_image) {
  if (const auto calibration = calibration_by_image.find(image); calibration != calibration_by_image.end()) {
    return calibration->second.f;
  }
  if (const auto pinhole = pinhole_by_image.find(image); pinhole != pinhole_by_image.end()) {
    return pinhole->second.f;
  }
  return 0.0;
}

// One correspondence per track seeing each image exactly once whose two observations convert (image a
// first), with the track's evidence. convert(image, keypoint, output) makes one side.
template <class Correspondence, class Convert>
std::vector<Correspondence> trackCorrespondences(std::int32_t image_a, std::int32_t image_b,
                                                 const std::vector<Track>& tracks,
                                                 std::vector<CorrespondenceEvidence>* evidence, Convert&& convert) {
  std::vector<Correspondence> out;
  for (const Track& track : tracks) {
    std::uint64_t keypoint_a = 0;
    std::uint64_t keypoint_b = 0;
    if (!singleObservations(track, image_a, image_b, &keypoint_a, &keypoint_b)) {
      continue;
    }
    Correspondence correspondence;
    if (convert(image_a, keypoint_a, &correspondence.a) && convert(image_b, keypoint_b, &correspondence.b)) {
      out.push_back(correspondence);
      evidence->push_back(track.evidence);
    }
  }
  return out;
}

using BestKey = std::tuple<bool, std::int32_t, std::int32_t, std::int32_t, std::int64_t, std::int64_t>;

BestKey candidateKey(const HierarchicalSeedCandidateReport& report) {
  return {report.third_registered, report.third_pnp_inliers, report.calibration_validated_points,
          report.essential_inliers, -static_cast<std::int64_t>(report.image_a),
          -static_cast<std::int64_t>(report.image_b)};
}

}  // namespace

bool normalizedObservation(std::int32_t image_id, std::uint64_t keypoint_index, const SfmKeypointMap& keypoints,
                           const SeedPinholeByImage& pinhole_by_image,
                           const SeedCalibrationByImage& calibration_by_image, std::array<double, 2>* output) {
  const SfmKeypointCoordinate* pixel = keypointPixel(keypoints, image_id, keypoint_index);
  if (pixel == nullptr) {
    return false;
  }
  double u = 0.0;
  double v = 0.0;
  if (const auto calibration = calibration_by_image.find(image_id); calibration != calibration_by_image.end()) {
    if (!undistortFramePixel(calibration->second, pixel->first, pixel->second, kUndistortOptions, &u, &v)) {
      return false;
    }
  } else if (const auto pinhole = pinhole_by_image.find(image_id); pinhole != pinhole_by_image.end()) {
    if (!geometry::undistortPinholePixel(pinhole->second, pixel->first, pixel->second, &u, &v)) {
      return false;
    }
  } else {
    return false;
  }
  *output = {u, v};
  return true;
}

bool bearingObservation(std::int32_t image_id, std::uint64_t keypoint_index, const SfmKeypointMap& keypoints,
                        const SeedPinholeByImage& pinhole_by_image, const SeedCalibrationByImage& calibration_by_image,
                        std::array<double, 3>* output) {
  RASSERT(output != nullptr, 0x65780933A847CC93ULL, image_id, keypoint_index);
  if (const auto calibration = calibration_by_image.find(image_id); calibration != calibration_by_image.end()) {
    const SfmKeypointCoordinate* pixel = keypointPixel(keypoints, image_id, keypoint_index);
    return pixel != nullptr &&
           pixelToUnitBearing(calibration->second, pixel->first, pixel->second, kUndistortOptions, output);
  }
  std::array<double, 2> normalized{};
  if (!normalizedObservation(image_id, keypoint_index, keypoints, pinhole_by_image, calibration_by_image,
                             &normalized)) {
    return false;
  }
  bool ok = false;
  const std::array<double, 3> bearing = unitFromNormalized(normalized[0], normalized[1], &ok);
  if (!ok) {
    return false;
  }
  *output = bearing;
  return true;
}

std::vector<NormalizedCorrespondence> pairCorrespondences(std::int32_t image_a, std::int32_t image_b,
                                                          const std::vector<Track>& tracks,
                                                          const SfmKeypointMap& keypoints,
                                                          const SeedPinholeByImage& pinhole_by_image,
                                                          const SeedCalibrationByImage& calibration_by_image,
                                                          std::vector<CorrespondenceEvidence>* evidence) {
  RASSERT(evidence != nullptr, 0x81343F69AE3199FCULL, image_a, image_b, tracks.size());
  return trackCorrespondences<NormalizedCorrespondence>(image_a, image_b, tracks, evidence, 
      [&](std::int32_t image, std::uint64_t keypoint, auto* output) {
        return normalizedObservation(image, keypoint, keypoints, pinhole_by_image, calibration_by_image, output);
      });
}

std::vector<BearingCorrespondence> pairBearingCorrespondences(std::int32_t image_a, std::int32_t image_b,
                                                              const std::vector<Track>& tracks,
                                                              const SfmKeypointMap& keypoints,
                                                              const SeedPinholeByImage& pinhole_by_image,
                                                              const SeedCalibrationByImage& calibration_by_image,
                                                              std::vector<CorrespondenceEvidence>* evidence) {
  RASSERT(evidence != nullptr, 0x29380B00EA379A51ULL, image_a, image_b, tracks.size());
  return trackCorrespondences<BearingCorrespondence>(image_a, image_b, tracks, evidence, 
      [&](std::int32_t image, std::uint64_t keypoint, auto* output) {
        return bearingObservation(image, keypoint, keypoints, pinhole_by_image, calibration_by_image, output);
      });
}

std::vector<BearingCorrespondence> directPairBearingCorrespondences(
    std::int32_t image_a, std::int32_t image_b, const std::vector<PairwiseMatches>& verified_pair_matches,
    const SfmKeypointMap& keypoints, const SeedPinholeByImage& pinhole_by_image,
    const SeedCalibrationByImage& calibration_by_image, std::vector<CorrespondenceEvidence>* evidence) {
  RASSERT(evidence != nullptr, 0x16C2EF0CDAF29A25ULL, image_a, image_b, verified_pair_matches.size());
  const auto a = static_cast<std::uint64_t>(image_a);
  const auto b = static_cast<std::uint64_t>(image_b);
  const PairwiseMatches* found = nullptr;
  bool forward = true;
  for (const PairwiseMatches& pair : verified_pair_matches) {
    const bool same = pair.image_index_a == a && pair.image_index_b == b;
    const bool swapped = pair.image_index_a == b && pair.image_index_b == a;
    if (!pair.verified || (!same && !swapped)) {
      continue;
    }
    const bool pair_found = found != nullptr;
    RASSERT(!pair_found, 0x097A8B708D27821BULL, image_a, image_b, verified_pair_matches.size());
    found = &pair;
    forward = same;
  }
  std::vector<BearingCorrespondence> out;
  if (found == nullptr) {
    return out;
  }
  out.reserve(found->matches.size());
  for (const KeypointMatch& match : found->matches) {
    const std::uint64_t keypoint_a = forward ? match.keypoint_index_a : match.keypoint_index_b;
    const std::uint64_t keypoint_b = forward ? match.keypoint_index_b : match.keypoint_index_a;
    BearingCorrespondence correspondence;
    if (bearingObservation(image_a, keypoint_a, keypoints, pinhole_by_image, calibration_by_image,
                           &correspondence.a) &&
        bearingObservation(image_b, keypoint_b, keypoints, pinhole_by_image, calibration_by_image,
                           &correspondence.b)) {
      out.push_back(correspondence);
      evidence->push_back(match.evidence);
    }
  }
  return out;
}

std::array<double, 4> secondCameraQuaternion(const std::array<double, 9>& m) {
  std::array<double, 4> q{};
  const double trace = m[0] + m[4] + m[8];
  if (trace > 0.0) {
    const double s = 2.0 * std::sqrt(trace + 1.0);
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
  return {q[0] / norm, -q[1] / norm, -q[2] / norm, -q[3] / norm};
}

HierarchicalMiniGroupSeedResult initializeHierarchicalMiniGroupSeed(
    const std::vector<std::int32_t>& sorted_image_ids, const std::vector<Track>& tracks,
    const CovisibilityReport& covisibility, const SfmKeypointMap& keypoints, const SeedPinholeByImage& pinhole_by_image,
    const SeedCalibrationByImage& calibration_by_image, const HierarchicalMiniGroupSeedConfig& config,
    const std::vector<PairwiseMatches>* verified_pair_matches) {
  RASSERT(sorted_image_ids.size() >= 2U, 0x01019F891454BEB2ULL, sorted_image_ids.size());
  RASSERT(std::is_sorted(sorted_image_ids.begin(), sorted_image_ids.end()) &&
              std::adjacent_find(sorted_image_ids.begin(), sorted_image_ids.end()) == sorted_image_ids.end(),
          0x0084365F5BC27EB7ULL, sorted_image_ids.size());
  RASSERT(config.primary_pair_candidates > 0U && config.max_pair_candidates >= config.primary_pair_candidates &&
              config.min_shared_tracks >= 8U && config.minimum_essential_inliers >= 5 &&
              (config.required_image < 0 ||
               std::binary_search(sorted_image_ids.begin(), sorted_image_ids.end(), config.required_image)) &&
              config.deterministic_seed == 2391U &&
              ((config.forced_image_a < 0 && config.forced_image_b < 0) ||
               (config.forced_image_a >= 0 && config.forced_image_b >= 0 &&
                config.forced_image_a != config.forced_image_b)),
          0x06F0DF0BF8D8EFD4ULL, config.primary_pair_candidates, config.max_pair_candidates,
          config.min_shared_tracks, config.minimum_essential_inliers, config.required_image,
          config.deterministic_seed, config.forced_image_a, config.forced_image_b);

  // Candidate pairs by shared tracks.
  const std::uint64_t n = covisibility.image_count;
  std::vector<MiniGroupSeedPair> pairs;
  for (std::size_t j = 0; j < sorted_image_ids.size(); ++j) {
    for (std::size_t i = j + 1; i < sorted_image_ids.size(); ++i) {
      const std::int32_t image_a = sorted_image_ids[j];
      const std::int32_t image_b = sorted_image_ids[i];
      if (config.required_image >= 0 && image_a != config.required_image && image_b != config.required_image) {
        continue;
      }
      RASSERT(image_a >= 0 && image_b >= 0 && static_cast<std::size_t>(image_a) < covisibility.image_count &&
                  static_cast<std::size_t>(image_b) < covisibility.image_count,
              0x01F57272E67B6FE8ULL, image_a, image_b, covisibility.image_count);
      const std::uint64_t shared =
          covisibility.raw_support.at(static_cast<std::uint64_t>(image_a) * n + static_cast<std::uint64_t>(image_b));
      if (shared >= config.min_shared_tracks) {
        pairs.push_back({image_a, image_b, shared});
      }
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const MiniGroupSeedPair& x, const MiniGroupSeedPair& y) {
    return std::tie(y.shared_tracks, x.image_a, x.image_b) < std::tie(x.shared_tracks, y.image_a, y.image_b);
  });
  if (config.forced_image_a >= 0) {
    const std::int32_t low = std::min(config.forced_image_a, config.forced_image_b);
    const std::int32_t high = std::max(config.forced_image_a, config.forced_image_b);
    const auto forced = std::find_if(pairs.begin(), pairs.end(), [&](const MiniGroupSeedPair& pair) {
      return pair.image_a == low && pair.image_b == high;
    });
    if (forced == pairs.end()) {
      HierarchicalMiniGroupSeedResult refused;
      refused.failure_reason = "FORCED_SEED_PAIR_HAS_INSUFFICIENT_SUPPORT";
      return refused;
    }
    pairs = {*forced};
  } else if (pairs.size() > config.max_pair_candidates) {
    pairs.resize(config.max_pair_candidates);
  }

  HierarchicalMiniGroupSeedResult best;
  const RegistrationKeypointMap registration_keypoints = makeRegistrationKeypointMap(keypoints);
  const RegistrationTrackIndex registration_index = buildRegistrationTrackIndex(tracks);
  const bool direct_matches = verified_pair_matches != nullptr && !verified_pair_matches->empty();
  std::size_t best_report_index = 0;

  TrackTriangulationConfig triangulation;
  triangulation.minimum_angle_deg = 0.0;
  triangulation.max_reprojection_error_px = 8.0;
  triangulation.require_positive_depth = false;
  triangulation.reject_conflicted_tracks = true;
  triangulation.locate_first_camera_by_image = false;
  triangulation.minimum_registered_observations = 2;
  triangulation.maximum_workers = 1;
  triangulation.validation = TrackTriangulationValidation::adjacent_pair_angle;

  CameraRegistrationConfig registration;
  registration.min_corr = 6;
  registration.pnp_reprojection_error_px = 4.0;
  registration.min_inliers = 6;
  registration.pnp_seed = 2391;
  registration.pnp_solver = geometry::PnpSolver::OpenCvCurrent;
  registration.pnp_good_point_filter = false;
  registration.pnp_max_iterations = 100;
  registration.pnp_opencv_epnp = true;
  registration.pnp_refine_inliers = true;

  for (std::size_t index = 0; index < pairs.size(); ++index) {
    if (index >= config.primary_pair_candidates && best.success) {
      break;
    }
    const MiniGroupSeedPair& pair = pairs[index];
    HierarchicalSeedCandidateReport report;
    report.image_a = pair.image_a;
    report.image_b = pair.image_b;
    report.shared_tracks = static_cast<std::int32_t>(static_cast<std::uint32_t>(pair.shared_tracks));

    const auto fisheye = [&](std::int32_t image) {
      const auto calibration = calibration_by_image.find(image);
      return calibration != calibration_by_image.end() && isFisheye(calibration->second);
    };
    const bool bearing_model = fisheye(pair.image_a) || fisheye(pair.image_b);
    std::vector<CorrespondenceEvidence> evidence;
    std::vector<BearingCorrespondence> bearings;
    std::vector<NormalizedCorrespondence> normalized;
    if (bearing_model) {
      bearings = direct_matches
                     ? directPairBearingCorrespondences(pair.image_a, pair.image_b, *verified_pair_matches, keypoints,
                                                        pinhole_by_image, calibration_by_image, &evidence)
                     : pairBearingCorrespondences(pair.image_a, pair.image_b, tracks, keypoints, pinhole_by_image,
                                                  calibration_by_image, &evidence);
      report.correspondences = static_cast<std::int32_t>(bearings.size());
      report.geometry_model = kCentralBearingModel;
    } else {
      normalized = pairCorrespondences(pair.image_a, pair.image_b, tracks, keypoints, pinhole_by_image,
                                       calibration_by_image, &evidence);
      report.correspondences = static_cast<std::int32_t>(normalized.size());
      report.geometry_model = kNormalizedFrameModel;
    }

    RelativePoseConfig options;
    options.min_inliers = 8;
    options.ransac_threshold_normalized = 0.001;
    options.ransac_confidence = 0.999;
    options.ransac_max_iterations = 1000;
    options.ransac_seed = config.deterministic_seed;
    options.use_usac = false;
    const auto natural = static_cast<std::size_t>(
        std::count_if(evidence.begin(), evidence.end(), [](const CorrespondenceEvidence& item) {
          return item.source == CorrespondenceEvidenceSource::NaturalFeature;
        }));
    if (natural < config.min_shared_tracks) {
      options.minimum_sample_fiducial_groups = 4;
      options.minimum_inlier_fiducial_groups = 4;
    }

    RelativePoseResult pose;
    if (bearing_model) {
      const double mean_focal = (seedFocal(pair.image_b, pinhole_by_image, calibration_by_image) +
                                 seedFocal(pair.image_a, pinhole_by_image, calibration_by_image)) *
                                0.5;
      if (!(mean_focal > 0.0) || !std::isfinite(mean_focal)) {
        report.failure_reason = "INVALID_FULL_SPHERE_SEED_FOCAL";
        best.candidate_reports.push_back(std::move(report));
        continue;
      }
      options.ransac_threshold_normalized = 8.0 / mean_focal;
      pose = estimateRelativePoseBearings(bearings, options, evidence);
    } else {
      pose = estimateRelativePose(normalized, options, evidence);
    }
    report.essential_success = pose.success;
    report.essential_inliers = pose.inlier_count;
    report.essential_inlier_ratio = pose.inlier_ratio;
    if (!pose.success) {
      report.failure_reason = pose.reason;
      best.candidate_reports.push_back(std::move(report));
      continue;
    }
    if (report.essential_inliers < config.minimum_essential_inliers) {
      report.failure_reason = "INSUFFICIENT_ESSENTIAL_INLIERS";
      best.candidate_reports.push_back(std::move(report));
      continue;
    }

    // The second camera in camera a's frame: orientation R^T, centre -R^T t.
    const std::array<double, 4> q = secondCameraQuaternion(pose.rotation);
    const auto& r = pose.rotation;
    const auto& t = pose.translation;
    const std::array<double, 3> centre{-(r[0] * t[0] + r[3] * t[1] + r[6] * t[2]),
                                       -(r[1] * t[0] + r[4] * t[1] + r[7] * t[2]),
                                       -(r[2] * t[0] + r[5] * t[1] + r[8] * t[2])};
    const std::vector<RegisteredCamera> cameras{
        {pair.image_a, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
        {pair.image_b, {q[0], q[1], q[2], q[3], centre[0], centre[1], centre[2]}}};

    const std::unordered_set<std::int32_t> existing;
    const bool both_calibrated =
        calibration_by_image.contains(pair.image_a) && calibration_by_image.contains(pair.image_b);
    const TrackTriangulationResult triangulated =
        both_calibrated
            ? triangulateNewTracksWithKeypointsMetashape(cameras, tracks, existing, keypoints, calibration_by_image,
                                                         triangulation)
            : triangulateNewTracksWithKeypointsPerImage(cameras, tracks, existing, pinhole_by_image, keypoints,
                                                        triangulation);
    report.triangulated_points = triangulated.accepted;

    const std::vector<TrackPoint> good = buildGoodTrackPointsForIncrementalPnpImpl(
        triangulated.points, cameras, tracks, keypoints, pinhole_by_image, calibration_by_image, 1, nullptr, nullptr);
    report.calibration_validated_points = static_cast<std::int32_t>(good.size());

    std::vector<std::int32_t> others;
    for (const std::int32_t image : sorted_image_ids) {
      if (image != pair.image_a && image != pair.image_b) {
        others.push_back(image);
      }
    }
    if (!others.empty() && !good.empty()) {
      std::optional<CameraRegistrationResult> registered;
      if (both_calibrated) {
        if (const auto fallback = pinhole_by_image.find(pair.image_a); fallback != pinhole_by_image.end()) {
          registered = registerNextCameraWithKeypointsMetashape(cameras, good, tracks, others, fallback->second,
                                                                registration_keypoints, calibration_by_image,
                                                                registration);
        }
      } else {
        registered = registerNextCameraWithKeypointsPerImage(cameras, good, tracks, others, pinhole_by_image,
                                                             registration_keypoints, registration,
                                                             &registration_index);
      }
      if (registered.has_value()) {
        report.third_registered = registered->success;
        report.third_image = registered->success ? registered->image_id : -1;
        if (registered->success) {
          const auto chosen = std::find_if(registered->candidates.begin(), registered->candidates.end(),
                                           [](const CameraRegistrationCandidate& c) { return c.selected; });
          if (chosen != registered->candidates.end()) {
            report.third_correspondences = chosen->corr;
            report.third_pnp_inliers = chosen->inliers;
          }
        }
      }
    }

    best.candidate_reports.push_back(report);
    if (!best.success || candidateKey(report) > candidateKey(best.candidate_reports[best_report_index])) {
      best.success = true;
      best.image_a = report.image_a;
      best.image_b = report.image_b;
      best.shared_tracks = report.shared_tracks;
      best.essential_inliers = report.essential_inliers;
      best.triangulated_points = report.triangulated_points;
      best.calibration_validated_points = report.calibration_validated_points;
      best.third_image = report.third_image;
      best.third_correspondences = report.third_correspondences;
      best.third_pnp_inliers = report.third_pnp_inliers;
      best.cameras = cameras;
      best.points = triangulated.points;
      best_report_index = best.candidate_reports.size() - 1;
    }
  }

  if (best.success) {
    RASSERT(best_report_index < best.candidate_reports.size(), 0x3B1F481609D5B8E0ULL, best_report_index,
            best.candidate_reports.size());
    best.candidate_reports[best_report_index].selected = true;
  } else {
    best.failure_reason = pairs.empty() ? "NO_PAIR_WITH_MINIMUM_SHARED_TRACKS" : "NO_VALID_ESSENTIAL_SEED";
  }
  return best;
}

}  // namespace halvestra::algorithms::sfm
