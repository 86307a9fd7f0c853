#pragma once

// The first frame calibration of every calibration group, before alignment starts: one focal length in
// pixels per group chosen from the EXIF focal evidence of its images (the lower median of the
// focal-plane based values when any image has one, else of all EXIF based values, else the longer image
// side), the principal point at the image centre and no distortion. It also produces the SfM calibration
// state (group ownership and size of every image) and a report per group and per image.
//
//   std::vector<CalibrationBootstrapImage> images = ...;  // ids exactly 0 .. n - 1, any order
//   const SharedCalibrationBootstrap bootstrap = buildSharedCalibrationBootstrap(images);
//   if (!bootstrap.ok) { reject(bootstrap.error); }

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/sfm/calibration/calibration_groups.h"
#include "algorithms/sfm/dataset/sfm_dataset.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"

namespace halvestra::algorithms::sfm {

struct CalibrationBootstrapImage : CalibrationGroupInput {
  std::optional<double> focal_plane_pixels_per_mm;     // EXIF focal-plane resolution, pixels per mm
  std::optional<double> focal_length_35mm_equivalent;  // EXIF 35 mm equivalent focal length, mm
};

enum class CalibrationFocalSource : std::int32_t {
  ExifFocalPlaneResolution = 0,  // focal length in mm times the focal-plane pixels per mm
  Exif35mmEquivalent = 1,        // 35 mm equivalent mapped onto the longer image side
  SharedExifGroup = 2,           // the group's median of its images' EXIF focal lengths
  MaxDimFallback = 3,            // the longer image side
};

// "exif_focal_plane_resolution", "exif_35mm_equivalent", "shared_exif_group", "max_dim_fallback";
// "invalid" for any other value.
const char* calibrationFocalSourceName(CalibrationFocalSource source);

// The per-image EXIF estimate: intrinsics (f, cx, cy, k1, k2), estimate kind (focal_source), fallback
// flag and note.
using ExifIntrinsicsEstimate = geometry::InitialPinholeIntrinsics;

struct CalibrationBootstrapGroupReport {
  std::int32_t group_id = -1;              // the group
  std::vector<std::int32_t> image_ids;     // its images, ascending
  std::uint64_t direct_exif_images = 0;    // images whose own estimate did not fall back
  std::uint64_t focal_plane_images = 0;    // of those, images with a focal-plane based estimate
  std::uint64_t equiv_35mm_images = 0;     // direct_exif_images - focal_plane_images
  CalibrationFocalSource selected_evidence = CalibrationFocalSource::MaxDimFallback;  // 0 or 1 with EXIF, else 3
  double selected_f_px = 0.0;              // the group's focal length, pixels
  double direct_exif_f_px_min = 0.0;       // smallest own-EXIF focal length; 0 without any
  double direct_exif_f_px_max = 0.0;       // largest own-EXIF focal length; 0 without any
  CalibrationFocalSource source = CalibrationFocalSource::MaxDimFallback;  // 2 or 3
};

struct CalibrationBootstrapImageReport {
  std::int32_t dense_image_id = -1;        // the image
  std::int32_t group_id = -1;              // its group
  ExifIntrinsicsEstimate direct = unfilledEstimate();  // the image's own estimate
  geometry::PinholeIntrinsics active{0.0, 0.0, 0.0, 0.0, 0.0};  // what the image receives from its group
  CalibrationFocalSource direct_source = CalibrationFocalSource::MaxDimFallback;  // 0, 1 or 3
  CalibrationFocalSource active_source = CalibrationFocalSource::MaxDimFallback;  // 2 or 3

  // Zero numbers, kind 2 (fallback), fallback flag set, empty note.
  static ExifIntrinsicsEstimate unfilledEstimate();
};

struct SharedCalibrationBootstrap {
  bool ok = false;                                         // every step passed
  std::string error;                                       // reason code when not ok
  CalibrationGroups grouping;                              // the image grouping
  SfmCalibrationState calibration_state;                   // one frame group per calibration group
  std::vector<CalibrationBootstrapImageReport> image_reports;  // ascending dense_image_id
  std::vector<CalibrationBootstrapGroupReport> group_reports;  // ascending group_id
  std::uint64_t direct_exif_focal_count = 0;               // images whose own estimate did not fall back
  std::uint64_t direct_fallback_count = 0;                 // images whose own estimate fell back
  std::uint64_t shared_exif_inherited_count = 0;           // fallen-back images in groups with EXIF evidence
  std::uint64_t pinhole_compatibility_fallback_count = 0;  // images of groups calibrated by the fallback
};

// Groups the images and calibrates every group. A failure is returned as ok = false with one of the
// "CALIBRATION_BOOTSTRAP_*" codes and every other member empty.
SharedCalibrationBootstrap buildSharedCalibrationBootstrap(const std::vector<CalibrationBootstrapImage>& images);

}  // namespace halvestra::algorithms::sfm
