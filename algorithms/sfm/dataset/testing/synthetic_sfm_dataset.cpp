#include "algorithms/sfm/dataset/testing/synthetic_sfm_dataset.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>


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
