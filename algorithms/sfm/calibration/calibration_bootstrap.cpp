#include "algorithms/sfm/calibration/calibration_bootstrap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

SharedCalibrationBootstrap failure(const char* code) {
  SharedCalibrationBootstrap result;
  result.error = code;
  return result;
}

bool positiveFinite(const std::optional<double>& value) {
  return value.has_value() && std::isfinite(*value) && *value > 0.0;
}

CalibrationFocalSource directSource(const CalibrationBootstrapImage& image, const ExifIntrinsicsEstimate& estimate) {
  if (estimate.fallback) {
    return CalibrationFocalSource::MaxDimFallback;
  }
  if (positiveFinite(image.focal_mm) && positiveFinite(image.focal_plane_pixels_per_mm) &&
      std::isfinite(*image.focal_mm * *image.focal_plane_pixels_per_mm)) {
    return CalibrationFocalSource::ExifFocalPlaneResolution;
  }
  return CalibrationFocalSource::Exif35mmEquivalent;
}

}  // namespace

const char* calibrationFocalSourceName(CalibrationFocalSource source) {
  switch (source) {
    case CalibrationFocalSource::ExifFocalPlaneResolution:
      return "exif_focal_plane_resolution";
    case CalibrationFocalSource::Exif35mmEquivalent:
      return "exif_35mm_equivalent";
    case CalibrationFocalSource::SharedExifGroup:
      return "shared_exif_group";
    case CalibrationFocalSource::MaxDimFallback:
      return "max_dim_fallback";
  }
  return "invalid";
}

ExifIntrinsicsEstimate CalibrationBootstrapImageReport::unfilledEstimate() {
  ExifIntrinsicsEstimate estimate;
  estimate.intrinsics = geometry::PinholeIntrinsics{0.0, 0.0, 0.0, 0.0, 0.0};
  estimate.focal_source = 2;
  estimate.fallback = true;
  return estimate;
}

SharedCalibrationBootstrap buildSharedCalibrationBootstrap(const std::vector<CalibrationBootstrapImage>& images) {
  if (images.empty()) {
    return failure("CALIBRATION_BOOTSTRAP_INPUT_EMPTY");
  }
  if (images.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return failure("CALIBRATION_BOOTSTRAP_IMAGE_COUNT_EXCEEDS_INT_RANGE");
  }
  const auto n = static_cast<std::int32_t>(images.size());
  std::map<std::int32_t, const CalibrationBootstrapImage*> image_by_id;
  std::vector<CalibrationGroupInput> grouping_inputs;
  grouping_inputs.reserve(images.size());
  for (const CalibrationBootstrapImage& image : images) {
    if (image.image_id < 0 || image.image_id >= n || image.width <= 0 || image.height <= 0) {
      return failure("CALIBRATION_BOOTSTRAP_INVALID_DENSE_IMAGE");
    }
    if (!image_by_id.emplace(image.image_id, &image).second) {
      return failure("CALIBRATION_BOOTSTRAP_DUPLICATE_IMAGE_ID");
    }
    grouping_inputs.push_back(image);
  }
  if (image_by_id.size() != images.size()) {
    return failure("CALIBRATION_BOOTSTRAP_INCOMPLETE_DENSE_IMAGE_IDS");
  }
  SharedCalibrationBootstrap result;
  result.grouping = buildCalibrationGroups(grouping_inputs);
  if (result.grouping.invalid_image_count != 0 || result.grouping.duplicate_image_count != 0 ||
      result.grouping.group_id_by_image.size() != images.size() || result.grouping.groups.empty()) {
    return failure("CALIBRATION_BOOTSTRAP_GROUPING_INVALID");
  }

  std::unordered_map<std::int32_t, ExifIntrinsicsEstimate> estimate_by_image;
  std::unordered_map<std::int32_t, CalibrationFocalSource> source_by_image;
  estimate_by_image.reserve(images.size());
  source_by_image.reserve(images.size());
  for (const auto& [image_id, image] : image_by_id) {
    ExifIntrinsicsEstimate estimate = geometry::initialPinholeIntrinsicsFromExif(
        static_cast<std::uint64_t>(image->width), static_cast<std::uint64_t>(image->height), image->focal_mm,
        image->focal_plane_pixels_per_mm, image->focal_length_35mm_equivalent);
    if (!std::isfinite(estimate.intrinsics.f) || !(estimate.intrinsics.f > 0.0)) {
      return failure("CALIBRATION_BOOTSTRAP_INVALID_FOCAL");
    }
    if (estimate.fallback) {
      ++result.direct_fallback_count;
    } else {
      ++result.direct_exif_focal_count;
    }
    source_by_image.emplace(image_id, directSource(*image, estimate));
    estimate_by_image.emplace(image_id, std::move(estimate));
  }

  for (const CalibrationGroup& group : result.grouping.groups) {
    RASSERT(!group.image_ids.empty() && std::is_sorted(group.image_ids.begin(), group.image_ids.end()),
            0x4bc640348e8b0edaULL, group.group_id, group.image_ids.size());
    std::vector<double> exif_focals;
    std::vector<double> focal_plane_focals;
    for (const std::int32_t image_id : group.image_ids) {
      const auto estimate = estimate_by_image.find(image_id);
      const auto source = source_by_image.find(image_id);
      if (estimate == estimate_by_image.end() || source == source_by_image.end()) {
        return failure("CALIBRATION_BOOTSTRAP_GROUP_OWNER_MISSING");
      }
      if (!estimate->second.fallback) {
        exif_focals.push_back(estimate->second.intrinsics.f);
        if (source->second == CalibrationFocalSource::ExifFocalPlaneResolution) {
          focal_plane_focals.push_back(estimate->second.intrinsics.f);
        }
      }
    }
    std::sort(exif_focals.begin(), exif_focals.end());
    std::sort(focal_plane_focals.begin(), focal_plane_focals.end());

    CalibrationBootstrapGroupReport report;
    report.group_id = group.group_id;
    report.image_ids = group.image_ids;
    report.direct_exif_images = exif_focals.size();
    report.focal_plane_images = focal_plane_focals.size();
    report.equiv_35mm_images = exif_focals.size() - focal_plane_focals.size();
    const bool fallback_group = exif_focals.empty();
    if (fallback_group) {
      const auto first = estimate_by_image.find(group.image_ids.front());
      if (first == estimate_by_image.end()) {
        return failure("CALIBRATION_BOOTSTRAP_FALLBACK_OWNER_MISSING");
      }
      report.selected_f_px = first->second.intrinsics.f;
      report.source = CalibrationFocalSource::MaxDimFallback;
      report.selected_evidence = CalibrationFocalSource::MaxDimFallback;
      result.pinhole_compatibility_fallback_count += group.image_ids.size();
    } else {
      const bool use_focal_plane = !focal_plane_focals.empty();
      const std::vector<double>& selected_candidates = use_focal_plane ? focal_plane_focals : exif_focals;
      const std::size_t median_index = (selected_candidates.size() - 1U) / 2U;
      RASSERT(median_index < selected_candidates.size(), 0x3834ecad013e0ef4ULL, median_index,
              selected_candidates.size(), group.group_id);
      report.selected_f_px = selected_candidates[median_index];
      report.source = CalibrationFocalSource::SharedExifGroup;
      report.selected_evidence = use_focal_plane ? CalibrationFocalSource::ExifFocalPlaneResolution
                                                 : CalibrationFocalSource::Exif35mmEquivalent;
      report.direct_exif_f_px_min = exif_focals.front();
      report.direct_exif_f_px_max = exif_focals.back();
    }

    const std::int32_t width = group.key.width;
    const std::int32_t height = group.key.height;
    const geometry::PinholeIntrinsics active{report.selected_f_px, 0.5 * width, 0.5 * height, 0.0, 0.0};
    result.calibration_state.groups.push_back(
        SfmCalibrationGroup{group.group_id, frameCalibrationFromPinhole(active, width, height)});

    for (const std::int32_t image_id : group.image_ids) {
      const auto input = image_by_id.find(image_id);
      const auto estimate = estimate_by_image.find(image_id);
      const auto source = source_by_image.find(image_id);
      if (input == image_by_id.end() || estimate == estimate_by_image.end() || source == source_by_image.end()) {
        return failure("CALIBRATION_BOOTSTRAP_IMAGE_REPORT_INPUT_MISSING");
      }
      const bool owner_inserted = result.calibration_state.group_by_image.emplace(image_id, group.group_id).second;
      const bool extent_inserted =
          result.calibration_state.image_extent_by_image
              .emplace(image_id, SfmImageExtent{input->second->width, input->second->height})
              .second;
      if (!owner_inserted || !extent_inserted) {
        return failure("CALIBRATION_BOOTSTRAP_DUPLICATE_OUTPUT_OWNER");
      }
      CalibrationBootstrapImageReport image_report;
      image_report.dense_image_id = image_id;
      image_report.group_id = group.group_id;
      image_report.direct = estimate->second;
      image_report.active = active;
      image_report.direct_source = source->second;
      image_report.active_source = fallback_group ? CalibrationFocalSource::MaxDimFallback
                                                  : CalibrationFocalSource::SharedExifGroup;
      if (!fallback_group && estimate->second.fallback) {
        ++result.shared_exif_inherited_count;
      }
      result.image_reports.push_back(std::move(image_report));
    }
    result.group_reports.push_back(std::move(report));
  }

  std::sort(result.image_reports.begin(), result.image_reports.end(),
            [](const CalibrationBootstrapImageReport& a, const CalibrationBootstrapImageReport& b) {
              return a.dense_image_id < b.dense_image_id;
            });
  if (const std::string code = validateSfmCalibrationState(result.calibration_state, n); !code.empty()) {
    SharedCalibrationBootstrap invalid;
    invalid.error = "CALIBRATION_BOOTSTRAP_STATE_INVALID:" + code;
    return invalid;
  }
  result.ok = true;
  return result;
}

}  // namespace halvestra::algorithms::sfm
