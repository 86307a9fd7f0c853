#pragma once

// The calibration view of camera insertion: one entry per calibration group with its camera calibration
// and the mask of intrinsics that a bundle adjustment may change, plus the image-to-group map. The
// bundle adjustments that refine calibrations group by group take their groups in this form.
//
// In these records the principal point (cx, cy) is an absolute pixel position, measured from the
// image's top-left corner (not the offset from the centre that the camera model's own functions take).

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/calibration/intrinsics_mask.h"
#include "algorithms/sfm/core/camera_model.h"
#include "algorithms/sfm/dataset/sfm_dataset.h"

namespace halvestra::algorithms::sfm {

struct CameraInsertionCalibrationGroup {
  std::int32_t group_id = 0;                          // calibration group id
  CentralCameraCalibration calibration;               // projection, size and the 13 intrinsics (cx, cy absolute)
  IntrinsicsMask free_mask = emptyIntrinsicsMask();   // intrinsics free in a bundle adjustment

  friend bool operator==(const CameraInsertionCalibrationGroup&, const CameraInsertionCalibrationGroup&) = default;
};

struct CameraInsertionCalibrationState {
  std::vector<CameraInsertionCalibrationGroup> groups;        // ids expected unique; lookups take the first
  std::unordered_map<std::int32_t, std::int32_t> group_by_image;  // image id -> group id
};

// The state of an SfM calibration state: its groups in order, each with the same free mask, and its
// ownership map (image extents are not carried over).
CameraInsertionCalibrationState makeCameraInsertionCalibrationState(const SfmCalibrationState& source,
                                                                    const IntrinsicsMask& mask);

// Back to an SfM calibration state: the groups without masks, the ownership map, and for every owned
// image whose group is known the group's size as its extent (an image of an unknown group keeps its
// owner entry and gets no extent).
SfmCalibrationState calibrationSetFromCameraInsertionState(const CameraInsertionCalibrationState& state);

// The first group with that id, or null.
const CameraInsertionCalibrationGroup* groupById(const CameraInsertionCalibrationState& state, std::int32_t group_id);
// The group of the image, or null when the image has no group or its group id is unknown.
const CameraInsertionCalibrationGroup* groupForImage(const CameraInsertionCalibrationState& state,
                                                     std::int32_t image_id);

}  // namespace halvestra::algorithms::sfm
