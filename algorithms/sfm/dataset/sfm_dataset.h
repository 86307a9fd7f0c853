#pragma once

// The SfM dataset: read-only views onto what the alignment prepared (tracks, covisibility, keypoints,
// rig model) plus the camera calibration of every image in three agreeing forms: the calibration state
// (groups and the group owning each image), a pinhole compatibility record per image and, optionally, a
// frame calibration per image. The per-image forms are always derived from the state by
// buildSfmProjectionAdapters, and validateSfmDataset re-derives them and rejects any difference.
//
//   SfmCalibrationState state = ...;
//   const SfmProjectionAdapters adapters = buildSfmProjectionAdapters(state, n, true);
//   SfmDataset dataset{n, &tracks, &covisibility, &keypoints, &state, &adapters.pinhole_by_image,
//                      &adapters.frame_by_image, nullptr, adapters.compatibility_intrinsics};
//   if (const std::string code = validateSfmDataset(dataset); !code.empty()) { reject(code); }
//
// Principal points: the groups and the pinhole records measure (cx, cy) from the image's top-left
// corner; the per-image frame calibrations measure them from the image centre (cx - width / 2,
// cy - height / 2), the form the camera model's projections take.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/core/camera_model.h"
#include "algorithms/sfm/core/rig_model.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "algorithms/sfm/tracks/covisibility_report.h"
#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm {

// f, cx, cy, k1, k2; the principal point in absolute pixels.
using PinholeCompatibility = geometry::PinholeIntrinsics;

// One camera calibration: projection, size and the 13 intrinsics.
using SfmFrameCalibration = CentralCameraCalibration;

// The feature track of the dataset.
using FeatureTrack = Track;

struct SfmCalibrationGroup {
  std::int32_t group_id = 0;          // >= 0, unique in the state
  SfmFrameCalibration calibration;    // principal point from the top-left corner

  friend bool operator==(const SfmCalibrationGroup&, const SfmCalibrationGroup&) = default;
};

struct SfmImageExtent {
  std::int32_t width = 0;   // pixels
  std::int32_t height = 0;  // pixels

  friend bool operator==(const SfmImageExtent&, const SfmImageExtent&) = default;
};

struct SfmCalibrationState {
  std::vector<SfmCalibrationGroup> groups;                          // in the producer's order
  std::unordered_map<std::int32_t, std::int32_t> group_by_image;     // image -> owning group id
  std::unordered_map<std::int32_t, SfmImageExtent> image_extent_by_image;  // image -> size

  friend bool operator==(const SfmCalibrationState&, const SfmCalibrationState&) = default;
};

using PinholeCompatibilityByImage = std::unordered_map<std::int32_t, PinholeCompatibility>;
using SfmFrameCalibrationByImage = std::unordered_map<std::int32_t, SfmFrameCalibration>;

// A bundle of views; it owns only the compatibility intrinsics. Every pointer but rig_model must be set.
struct SfmDataset {
  std::int32_t image_count = 0;                                // images 0 .. image_count - 1
  const std::vector<FeatureTrack>* tracks = nullptr;           // the feature tracks
  const CovisibilityReport* covisibility = nullptr;            // image_count x image_count cells
  const SfmKeypointMap* keypoints = nullptr;                   // keypoint positions
  const SfmCalibrationState* calibration_state = nullptr;      // groups and ownership
  const PinholeCompatibilityByImage* pinhole_calibrations = nullptr;  // one per image
  const SfmFrameCalibrationByImage* frame_calibrations = nullptr;     // centred form; empty or one per image
  const RigModel* rig_model = nullptr;                         // null without rigs
  PinholeCompatibility compatibility_intrinsics;               // the pinhole record of image 0
};

struct SfmProjectionAdapters {
  PinholeCompatibilityByImage pinhole_by_image;  // one per image
  SfmFrameCalibrationByImage frame_by_image;     // centred form; filled only on request
  PinholeCompatibility compatibility_intrinsics;  // the record of image 0
};

// f above 0 and all five values finite.
bool isValidPinholeCompatibility(const PinholeCompatibility& pinhole);

// Projection frame, equidistant or equisolid; positive size; f above 0; all 13 intrinsics finite.
bool isValidSfmFrameCalibration(const SfmFrameCalibration& calibration);

// A frame projection of the given size with f, cx, cy, k1, k2 of the pinhole record and zero b1, b2, k3,
// k4 and p1 to p4 (the principal point stays as the pinhole record holds it).
SfmFrameCalibration frameCalibrationFromPinhole(const PinholeCompatibility& pinhole, std::int32_t width,
                                                std::int32_t height);

// The calibration with its principal point moved from the top-left corner to the image centre.
SfmFrameCalibration centredFrameCalibration(const SfmFrameCalibration& corner_calibration);

// "" or the first failing code, from "NO_SFM_IMAGES" to "UNOWNED_SFM_CALIBRATION_GROUP". Never raises.
std::string validateSfmCalibrationState(const SfmCalibrationState& state, std::int32_t image_count);

// "" or the first failing code of the whole dataset; writes one "[sfm-dataset]" line to standard error
// for a frame calibration that differs from its group. Never raises.
std::string validateSfmDataset(const SfmDataset& dataset);

// The per-image pinhole records and, when asked, the centred frame calibrations of a valid state.
SfmProjectionAdapters buildSfmProjectionAdapters(const SfmCalibrationState& state, std::int32_t image_count,
                                                 bool with_frame_calibrations);

// The owning group id of every image 0 .. image_count - 1 of a valid state.
std::vector<std::int32_t> denseCalibrationOwnership(const SfmCalibrationState& state, std::int32_t image_count);

// A 64-bit hash of a valid state that does not depend on the order of its groups or map entries.
std::uint64_t sfmCalibrationStateCanonicalHash(const SfmCalibrationState& state, std::int32_t image_count);

}  // namespace halvestra::algorithms::sfm
