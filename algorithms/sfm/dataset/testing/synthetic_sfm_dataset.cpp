#include "algorithms/sfm/dataset/testing/synthetic_sfm_dataset.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "algorithms/sfm/registration/incremental_triangulation_growth.h"

namespace halvestra::algorithms::sfm::testing {

SyntheticSfmDataset::SyntheticSfmDataset(const SyntheticScene& scene, const SyntheticSfmDatasetOptions& options)
    : image_count(static_cast<std::int32_t>(scene.poses.size())) {
  const auto images = static_cast<std::size_t>(image_count);
  keypoints.dense_coordinates.assign(images, {});
  tracks.resize(scene.points.size());
  for (std::size_t point = 0; point < scene.points.size(); ++point) {
    FeatureTrack& track = tracks[point];
    track.track_id = point;
    const std::int32_t tag = scene.point_tag.empty() ? -1 : scene.point_tag[point];
    if (tag >= 0) {
      track.evidence = CorrespondenceEvidence{CorrespondenceEvidenceSource::FiducialGeometry, options.fiducial_weight,
                                              static_cast<std::uint64_t>(tag) + 1U};
      track.fiducial_family = kSyntheticFiducialFamily;
      track.fiducial_tag_id = tag;
      track.fiducial_semantic_index = static_cast<std::uint8_t>(scene.point_corner[point]);
    }
  }
  for (const SyntheticObservation& observation : scene.observations) {
    std::vector<SfmKeypointCoordinate>& row = keypoints.dense_coordinates[observation.camera];
    const std::uint64_t keypoint = row.size();
    row.emplace_back(observation.u, observation.v);
    tracks[observation.point].observations.push_back(Observation{observation.camera, keypoint});
    if (tracks[observation.point].evidence.source == CorrespondenceEvidenceSource::FiducialGeometry) {
      keypoints.weights[observation.camera][keypoint] = options.fiducial_weight;
    }
  }
  for (FeatureTrack& track : tracks) {
    std::sort(track.observations.begin(), track.observations.end(), [](const Observation& a, const Observation& b) {
      return a.image_index != b.image_index ? a.image_index < b.image_index : a.keypoint_index < b.keypoint_index;
    });
  }
  covisibility = computeCovisibilityReport(tracks, images, CovisibilityStorage::Dense);

  const std::vector<CentralCameraCalibration>& lenses =
      options.true_focal ? scene.lens_calibrations : scene.nominal_calibrations;
  for (std::size_t lens = 0; lens < lenses.size(); ++lens) {
    SfmFrameCalibration corner = lenses[lens];
    corner.cx += 0.5 * corner.width;
    corner.cy += 0.5 * corner.height;
    calibration_state.groups.push_back(SfmCalibrationGroup{static_cast<std::int32_t>(lens), corner});
  }
  for (std::int32_t image = 0; image < image_count; ++image) {
    const std::uint32_t lens = scene.image_lens[static_cast<std::size_t>(image)];
    calibration_state.group_by_image[image] = static_cast<std::int32_t>(lens);
    calibration_state.image_extent_by_image[image] = SfmImageExtent{lenses[lens].width, lenses[lens].height};
  }
  // Lenses no image uses would leave unowned groups; drop them.
  std::erase_if(calibration_state.groups, [this](const SfmCalibrationGroup& group) {
    return std::none_of(calibration_state.group_by_image.begin(), calibration_state.group_by_image.end(),
                        [&group](const auto& entry) { return entry.second == group.group_id; });
  });
  adapters = buildSfmProjectionAdapters(calibration_state, image_count, options.with_frame_calibrations);

  if (scene.role_count > 1 || std::any_of(scene.image_role.begin(), scene.image_role.end(),
                                          [](std::int32_t role) { return role >= 0; })) {
    RigDefinition rig;
    rig.rig_id = 0;
    rig.name = "synthetic_rig";
    rig.reference_role_id = 0;
    for (int role = 0; role < scene.role_count; ++role) {
      rig.roles.push_back(RigRoleDefinition{role, std::to_string(role), std::nullopt});
    }
    rig_model.rigs.push_back(rig);
    for (int moment = 0; moment < scene.moment_count; ++moment) {
      for (int position = 0; position < scene.position_count; ++position) {
        RigCapture capture;
        capture.rig_id = 0;
        capture.capture_id = moment * scene.position_count + position;
        capture.name = "capture_" + std::to_string(capture.capture_id);
        for (std::int32_t image = 0; image < image_count; ++image) {
          const auto i = static_cast<std::size_t>(image);
          if (scene.image_duplicate_of[i] < 0 && scene.image_moment[i] == moment &&
              scene.image_position[i] == position) {
            capture.images.push_back(RigImageAssignment{image, scene.image_role[i]});
          }
        }
        rig_model.captures.push_back(std::move(capture));
      }
    }
  }
}

SfmDataset SyntheticSfmDataset::dataset() const {
  return SfmDataset{image_count,
                    &tracks,
                    &covisibility,
                    &keypoints,
                    &calibration_state,
                    &adapters.pinhole_by_image,
                    &adapters.frame_by_image,
                    rig_model.rigs.empty() ? nullptr : &rig_model,
                    adapters.compatibility_intrinsics};
}

SyntheticSeed syntheticTrueSeed(const SyntheticScene& scene, const SyntheticSfmDataset& data, std::int32_t a,
                                std::int32_t b) {
  const Pose& pose_a = scene.poses[static_cast<std::size_t>(a)];
  const std::array<double, 9> r_a = rotationFromQuaternion({pose_a[0], pose_a[1], pose_a[2], pose_a[3]});
  const Pose& pose_b = scene.poses[static_cast<std::size_t>(b)];
  const double baseline = std::hypot(pose_b[4] - pose_a[4], pose_b[5] - pose_a[5], pose_b[6] - pose_a[6]);
  // World -> seed frame: x' = R_a^T (x - C_a) / baseline.
  const auto toSeed = [&](const Point3& x) {
    const double d[3] = {x[0] - pose_a[4], x[1] - pose_a[5], x[2] - pose_a[6]};
    Point3 out{};
    for (std::size_t row = 0; row < 3; ++row) {
      out[row] = (r_a[row] * d[0] + r_a[3 + row] * d[1] + r_a[6 + row] * d[2]) / baseline;
    }
    return out;
  };
  SyntheticSeed seed;
  for (const std::int32_t image : {a, b}) {
    const Pose& pose = scene.poses[static_cast<std::size_t>(image)];
    const std::array<double, 9> r = rotationFromQuaternion({pose[0], pose[1], pose[2], pose[3]});
    std::array<double, 9> relative{};  // R_a^T R
    for (std::size_t row = 0; row < 3; ++row) {
      for (std::size_t column = 0; column < 3; ++column) {
        for (std::size_t k = 0; k < 3; ++k) {
          relative[3 * row + column] += r_a[3 * k + row] * r[3 * k + column];
        }
      }
    }
    const std::array<double, 4> q = quaternionFromRotation(relative);
    const Point3 centre = toSeed({pose[4], pose[5], pose[6]});
    RegisteredCamera camera;
    camera.image_id = image;
    camera.pose = image == a ? std::array<double, 7>{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}
                             : std::array<double, 7>{q[0], q[1], q[2], q[3], centre[0], centre[1], centre[2]};
    seed.cameras.push_back(camera);
  }
  const TrackTriangulationResult triangulated = triangulateNewTracksWithKeypointsMetashape(
      seed.cameras, data.tracks, {}, data.keypoints, data.adapters.frame_by_image, TrackTriangulationConfig{});
  seed.points = triangulated.points;
  return seed;
}

PairwiseMatches pairMatchesFromTracks(const std::vector<FeatureTrack>& tracks, std::uint64_t image_a,
                                      std::uint64_t image_b) {
  PairwiseMatches pair;
  pair.image_index_a = image_a;
  pair.image_index_b = image_b;
  for (const FeatureTrack& track : tracks) {
    const auto in = [&track](std::uint64_t image) {
      return std::find_if(track.observations.begin(), track.observations.end(),
                          [image](const Observation& o) { return o.image_index == image; });
    };
    const auto a = in(image_a);
    const auto b = in(image_b);
    if (a != track.observations.end() && b != track.observations.end()) {
      pair.matches.push_back({a->keypoint_index, b->keypoint_index, 0.0F, {}});
    }
  }
  return pair;
}

}  // namespace halvestra::algorithms::sfm::testing
