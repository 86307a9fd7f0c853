#include "algorithms/sfm/insertion/camera_insertion_pose_information.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

constexpr double kPerturbationStep = 1e-6;
constexpr std::size_t kGridCells = static_cast<std::size_t>(kSpatialEvidenceGridSize * kSpatialEvidenceGridSize);

bool isFiducial(const CameraInsertionEvidenceTrack& track) {
  return track.evidence.source == CorrespondenceEvidenceSource::FiducialGeometry;
}

std::int32_t gridCoordinate(double value, double extent) {
  const double scaled = static_cast<double>(kSpatialEvidenceGridSize) * value / extent;
  // Truncation toward zero, then clamped; NaN falls into cell 0.
  if (!(scaled > 0.0)) {
    return 0;
  }
  if (scaled >= static_cast<double>(kSpatialEvidenceGridSize - 1)) {
    return kSpatialEvidenceGridSize - 1;
  }
  return static_cast<std::int32_t>(scaled);
}

// One observation of a track as the information matrix sees it.
struct InformationObservation {
  const InsertionPose* pose = nullptr;
  const CentralCameraCalibration* calibration = nullptr;
  std::array<double, 2> pixel{0.0, 0.0};
  bool candidate = false;
};

bool residualAt(const InformationObservation& observation, const InsertionPose& pose, const InsertionVector3& point,
                std::array<double, 2>* residual) {
  bool behind = false;
  return projectionResidual(pose, point, *observation.calibration, observation.pixel, residual, &behind);
}

}  // namespace

double dot3(const InsertionVector3& a, const InsertionVector3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

bool largeGraphHintApplies(std::uint64_t minimum_tracks, std::uint64_t track_count) {
  return minimum_tracks != 0U && track_count >= minimum_tracks;
}

std::vector<std::uint64_t> selectSpatialEvidenceTrackIndices(const CameraInsertionEvidence& evidence,
                                                             const CameraInsertionCalibrationState& calibrations,
                                                             std::uint64_t limit) {
  const std::uint64_t n = evidence.tracks.size();
  std::uint64_t fiducial = 0;
  for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
    fiducial += isFiducial(track) ? 1U : 0U;
  }
  std::uint64_t quota = n - fiducial;
  if (limit != 0U && limit < quota) {
    quota = limit;
  }
  const std::uint64_t target = fiducial + quota;
  std::vector<std::uint64_t> selected;
  selected.reserve(static_cast<std::size_t>(target));
  if (target == n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      selected.push_back(i);
    }
    return selected;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    if (isFiducial(evidence.tracks[static_cast<std::size_t>(i)])) {
      selected.push_back(i);
    }
  }
  const CameraInsertionCalibrationGroup* group = groupForImage(calibrations, evidence.candidate_image_id);
  RASSERT(group != nullptr && group->calibration.width > 0 && group->calibration.height > 0, 0x55a73b92c5805348ULL,
          evidence.candidate_image_id);
  const double width = static_cast<double>(group->calibration.width);
  const double height = static_cast<double>(group->calibration.height);
  std::array<std::vector<std::uint64_t>, kGridCells> cells;
  for (std::uint64_t i = 0; i < n; ++i) {
    const CameraInsertionEvidenceTrack& track = evidence.tracks[static_cast<std::size_t>(i)];
    if (isFiducial(track)) {
      continue;
    }
    const std::int32_t column = gridCoordinate(track.pixel[0], width);
    const std::int32_t row = gridCoordinate(track.pixel[1], height);
    cells[static_cast<std::size_t>(column + kSpatialEvidenceGridSize * row)].push_back(i);
  }
  std::array<std::size_t, kGridCells> cursor{};
  while (selected.size() < target) {
    bool progressed = false;
    for (std::size_t cell = 0; cell < kGridCells && selected.size() < target; ++cell) {
      if (cursor[cell] < cells[cell].size()) {
        selected.push_back(cells[cell][cursor[cell]]);
        ++cursor[cell];
        progressed = true;
      }
    }
    RASSERT(progressed, 0x173344121045af90ULL, selected.size(), target);
  }
  return selected;
}

bool triangulateEvidenceTrack(const CameraInsertionEvidenceTrack& track, const InsertionPose& candidate_pose,
                              const RegisteredCameraIndex& registered, InsertionVector3* point) {
  RASSERT(point != nullptr, 0xef5ad29d26e21551ULL, track.track_id);
  const InsertionVector3 c0{candidate_pose[4], candidate_pose[5], candidate_pose[6]};
  const InsertionVector3 d0 = worldRayDirection(
      {candidate_pose[0], candidate_pose[1], candidate_pose[2], candidate_pose[3]}, track.unit_bearing);
  const RegisteredCamera* best_camera = nullptr;
  InsertionVector3 best_direction{0.0, 0.0, 0.0};
  double best_sine = 0.0;
  for (const CameraInsertionAnchor& anchor : track.anchors) {
    const auto camera = registered.find(anchor.image_id);
    RASSERT(camera != registered.end(), 0xf6923d0e96953776ULL, track.track_id, anchor.image_id);
    const auto& pose = camera->second.pose;
    const InsertionVector3 d = worldRayDirection({pose[0], pose[1], pose[2], pose[3]}, anchor.unit_bearing);
    const double cosine = dot3(d0, d);
    const double sine = 1.0 - cosine * cosine;
    if (sine > best_sine) {
      best_sine = sine;
      best_camera = &camera->second;
      best_direction = d;
    }
  }
  if (best_camera == nullptr) {
    return false;
  }
  const InsertionVector3 c1{best_camera->pose[4], best_camera->pose[5], best_camera->pose[6]};
  const InsertionVector3& d1 = best_direction;
  const InsertionVector3 w{c0[0] - c1[0], c0[1] - c1[1], c0[2] - c1[2]};
  const double t = dot3(d0, d1);
  const double u = dot3(d0, w);
  const double v = dot3(d1, w);
  const double baseline = std::max(vectorNorm(w), 0.001);
  double a = 10.0 * baseline;
  double e = 10.0 * baseline;
  if (best_sine >= 1e-8) {
    a = std::abs((v * t - u) / best_sine);
    e = std::abs((v - u * t) / best_sine);
  }
  if (!std::isfinite(a) || !std::isfinite(e)) {
    return false;
  }
  a = std::max(a, 0.001 * baseline);
  e = std::max(e, 0.001 * baseline);
  for (std::size_t k = 0; k < 3; ++k) {
    (*point)[k] = ((c0[k] + a * d0[k]) + (c1[k] + e * d1[k])) / 2.0;
  }
  return std::isfinite((*point)[0]) && std::isfinite((*point)[1]) && std::isfinite((*point)[2]);
}

std::array<double, 6> symmetricEigenvalues6(std::array<double, 36>& matrix) {
  const auto at = [&matrix](std::size_t row, std::size_t column) -> double& { return matrix[row * 6U + column]; };
  for (int rotation = 0; rotation < 128; ++rotation) {
    std::size_t p = 0;
    std::size_t q = 1;
    double largest = -1.0;
    for (std::size_t row = 0; row < 6U; ++row) {
      for (std::size_t column = row + 1U; column < 6U; ++column) {
        const double magnitude = std::abs(at(row, column));
        if (magnitude > largest) {
          largest = magnitude;
          p = row;
          q = column;
        }
      }
    }
    if (!(largest >= 1e-12)) {
      break;
    }
    const double apq = at(p, q);
    const double app = at(p, p);
    const double aqq = at(q, q);
    const double theta = 0.5 * std::atan2(2.0 * apq, aqq - app);
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    for (std::size_t k = 0; k < 6U; ++k) {
      if (k == p || k == q) {
        continue;
      }
      const double apk = at(p, k);
      const double aqk = at(q, k);
      at(p, k) = at(k, p) = c * apk - s * aqk;
      at(q, k) = at(k, q) = s * apk + c * aqk;
    }
    at(p, p) = c * c * app - 2.0 * s * c * apq + s * s * aqq;
    at(q, q) = s * s * app + 2.0 * s * c * apq + c * c * aqq;
    at(p, q) = at(q, p) = 0.0;
  }
  std::array<double, 6> eigenvalues{};
  for (std::size_t k = 0; k < 6U; ++k) {
    const double value = at(k, k);
    eigenvalues[k] = value > 0.0 ? value : 0.0;  // negative and NaN become 0
  }
  std::sort(eigenvalues.begin(), eigenvalues.end());
  return eigenvalues;
}

CameraInsertionPoseInformation computePoseInformation(const CameraInsertionEvidence& evidence,
                                                      const InsertionPose& candidate_pose,
                                                      const PointIndex& points_by_track,
                                                      const RegisteredCameraIndex& registered,
                                                      const CameraInsertionCalibrationState& calibrations,
                                                      double huber_delta_px, std::uint64_t track_limit) {
  CameraInsertionPoseInformation information;
  std::vector<double> distances;
  distances.reserve(registered.size());
  for (const auto& [image_id, camera] : registered) {
    distances.push_back(std::hypot(camera.pose[4] - candidate_pose[4], camera.pose[5] - candidate_pose[5],
                                   camera.pose[6] - candidate_pose[6]));
  }
  information.scale = std::max(percentile(distances, 0.5), 1e-6);
  const double scale = information.scale;

  const std::vector<std::uint64_t> selected = selectSpatialEvidenceTrackIndices(evidence, calibrations, track_limit);
  std::array<double, 36> h{};
  std::vector<InformationObservation> observations;
  for (const std::uint64_t index : selected) {
    RASSERT(index < evidence.tracks.size(), 0x748944276c05d65dULL, index, evidence.tracks.size());
    const CameraInsertionEvidenceTrack& track = evidence.tracks[static_cast<std::size_t>(index)];
    const auto found = points_by_track.find(track.track_id);
    RASSERT(found != points_by_track.end(), 0x9687d30928d55ab1ULL, track.track_id);
    const InsertionVector3 point = found->second;

    observations.clear();
    {
      const CameraInsertionCalibrationGroup* group = groupForImage(calibrations, evidence.candidate_image_id);
      RASSERT(group != nullptr, 0xb0cf3bea2ecdd4acULL, evidence.candidate_image_id);
      observations.push_back({&candidate_pose, &group->calibration, track.pixel, true});
    }
    for (const CameraInsertionAnchor& anchor : track.anchors) {
      const CameraInsertionCalibrationGroup* group = groupForImage(calibrations, anchor.image_id);
      RASSERT(group != nullptr, 0x3179ab952e389427ULL, anchor.image_id);
      const auto camera = registered.find(anchor.image_id);
      RASSERT(camera != registered.end(), 0xef769a7e17eb1596ULL, anchor.image_id);
      observations.push_back({&camera->second.pose, &group->calibration, anchor.pixel, false});
    }

    std::array<double, 36> hpp{};  // 6 x 6
    std::array<double, 18> hpx{};  // 6 x 3
    std::array<double, 9> hxx{};   // 3 x 3
    bool usable = true;
    for (const InformationObservation& observation : observations) {
      std::array<double, 2> r0{};
      if (!residualAt(observation, *observation.pose, point, &r0)) {
        usable = false;
        break;
      }
      std::array<std::array<double, 6>, 2> jp{};  // rows of the pose Jacobian
      if (observation.candidate) {
        for (std::int32_t k = 0; k < 6 && usable; ++k) {
          std::array<double, 2> plus{};
          std::array<double, 2> minus{};
          const InsertionPose forward = perturbPose(*observation.pose, k, kPerturbationStep, scale);
          const InsertionPose backward = perturbPose(*observation.pose, k, -kPerturbationStep, scale);
          if (!residualAt(observation, forward, point, &plus) || !residualAt(observation, backward, point, &minus)) {
            usable = false;
            break;
          }
          for (std::size_t row = 0; row < 2U; ++row) {
            jp[row][static_cast<std::size_t>(k)] = (plus[row] - minus[row]) / (2.0 * kPerturbationStep);
          }
        }
      }
      if (!usable) {
        break;
      }
      std::array<std::array<double, 3>, 2> jx{};
      for (std::size_t k = 0; k < 3U && usable; ++k) {
        InsertionVector3 forward = point;
        InsertionVector3 backward = point;
        forward[k] += kPerturbationStep * scale;
        backward[k] -= kPerturbationStep * scale;
        std::array<double, 2> plus{};
        std::array<double, 2> minus{};
        if (!residualAt(observation, *observation.pose, forward, &plus) ||
            !residualAt(observation, *observation.pose, backward, &minus)) {
          usable = false;
          break;
        }
        for (std::size_t row = 0; row < 2U; ++row) {
          jx[row][k] = (plus[row] - minus[row]) / (2.0 * kPerturbationStep);
        }
      }
      if (!usable) {
        break;
      }
      const double error = std::hypot(r0[0], r0[1]);
      const double huber = (huber_delta_px >= error || error <= 1e-12) ? 1.0 : huber_delta_px / error;
      const double weight = huber * track.evidence.weight;
      for (std::size_t row = 0; row < 2U; ++row) {
        for (std::size_t i = 0; i < 6U; ++i) {
          for (std::size_t j = 0; j < 6U; ++j) {
            hpp[i * 6U + j] += weight * jp[row][i] * jp[row][j];
          }
          for (std::size_t j = 0; j < 3U; ++j) {
            hpx[i * 3U + j] += weight * jp[row][i] * jx[row][j];
          }
        }
        for (std::size_t i = 0; i < 3U; ++i) {
          for (std::size_t j = 0; j < 3U; ++j) {
            hxx[i * 3U + j] += weight * jx[row][i] * jx[row][j];
          }
        }
      }
    }
    if (!usable) {
      continue;
    }
    InsertionMatrix3 hxx_inverse{};
    if (!invert3x3(hxx, &hxx_inverse)) {
      continue;
    }
    // H += Hpp - Hpx Hxx^-1 Hpx^T
    std::array<double, 18> reduced{};  // Hpx Hxx^-1, 6 x 3
    for (std::size_t i = 0; i < 6U; ++i) {
      for (std::size_t j = 0; j < 3U; ++j) {
        double sum = 0.0;
        for (std::size_t k = 0; k < 3U; ++k) {
          sum += hpx[i * 3U + k] * hxx_inverse[k * 3U + j];
        }
        reduced[i * 3U + j] = sum;
      }
    }
    for (std::size_t i = 0; i < 6U; ++i) {
      for (std::size_t j = 0; j < 6U; ++j) {
        double sum = 0.0;
        for (std::size_t k = 0; k < 3U; ++k) {
          sum += reduced[i * 3U + k] * hpx[j * 3U + k];
        }
        h[i * 6U + j] += hpp[i * 6U + j] - sum;
      }
    }
    ++information.tracks;
  }

  information.eigenvalues = symmetricEigenvalues6(h);
  const double largest = information.eigenvalues[5];
  if (largest > 0.0) {
    const double threshold = 1e-8 * largest;
    information.rank = static_cast<std::int32_t>(
        std::count_if(information.eigenvalues.begin(), information.eigenvalues.end(),
                      [threshold](double value) { return value > threshold; }));
    const double smallest = information.eigenvalues[0];
    information.condition = smallest > threshold ? largest / smallest : std::numeric_limits<double>::infinity();
  }
  return information;
}

}  // namespace halvestra::algorithms::sfm
