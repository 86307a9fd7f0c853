#include "algorithms/sfm/dataset/sfm_dataset.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <unordered_set>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/weighted_evidence.h"
#include "base/core/fnv1a.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

constexpr const char* kIntrinsicNames[kFrameIntrinsicCount] = {"f",  "cx", "cy", "b1", "b2", "k1", "k2",
                                                               "k3", "k4", "p1", "p2", "p3", "p4"};

bool validProjection(CentralCameraProjection projection) {
  return projection == CentralCameraProjection::Frame || projection == CentralCameraProjection::Equidistant ||
         projection == CentralCameraProjection::Equisolid;
}

// Exactly equal; a NaN on either side is a difference.
bool sameValue(double a, double b) { return a == b; }

bool pinholeMatchesGroup(const PinholeCompatibility& pinhole, const SfmFrameCalibration& group) {
  return sameValue(pinhole.f, group.f) && sameValue(pinhole.cx, group.cx) && sameValue(pinhole.cy, group.cy) &&
         sameValue(pinhole.k1, group.k1) && sameValue(pinhole.k2, group.k2);
}

bool fiducialIdentityValid(const FeatureTrack& track) {
  if (track.fiducial_family.empty()) {
    return false;
  }
  const bool has_identity_flag = track.fiducial_center || track.has_canonical_position;
  return has_identity_flag || track.fiducial_semantic_index < 4U;
}

void writeFrameMismatchLine(std::int32_t image, std::int32_t group_id, const char* field, double canonical,
                            double expected, double actual) {
  SfmLogLine line(std::cerr);
  line << std::setprecision(17) << "[sfm-dataset] stage=calibration_admission"
       << " reason=SFM_FRAME_CALIBRATION_GROUP_MISMATCH image=" << image << " group=" << group_id
       << " field=" << field << " representation=metashape_centered policy=exact_forward"
       << " canonical=" << canonical << " expected=" << expected << " actual=" << actual
       << " abs_delta=" << std::abs(actual - expected) << " actual_finite=" << (std::isfinite(actual) ? 1 : 0)
       << '\n';
}

// True when the frame calibration equals the group's centred calibration; writes the mismatch line for
// the first difference otherwise.
bool frameMatchesGroup(std::int32_t image, const SfmCalibrationGroup& group, const SfmFrameCalibration& actual) {
  const SfmFrameCalibration& canonical = group.calibration;
  const SfmFrameCalibration expected = centredFrameCalibration(canonical);
  if (actual.projection != expected.projection) {
    const auto value = static_cast<double>(static_cast<std::uint32_t>(canonical.projection));
    writeFrameMismatchLine(image, group.group_id, "projection", value, value,
                           static_cast<double>(static_cast<std::uint32_t>(actual.projection)));
    return false;
  }
  if (actual.width != expected.width) {
    writeFrameMismatchLine(image, group.group_id, "width", canonical.width, canonical.width, actual.width);
    return false;
  }
  if (actual.height != expected.height) {
    writeFrameMismatchLine(image, group.group_id, "height", canonical.height, canonical.height, actual.height);
    return false;
  }
  const FrameCalibrationParameters canonical_values = makeFrameCalibrationParameters(canonical);
  const FrameCalibrationParameters expected_values = makeFrameCalibrationParameters(expected);
  const FrameCalibrationParameters actual_values = makeFrameCalibrationParameters(actual);
  for (int i = 0; i < kFrameIntrinsicCount; ++i) {
    if (!std::isfinite(actual_values[i]) || !sameValue(actual_values[i], expected_values[i])) {
      writeFrameMismatchLine(image, group.group_id, kIntrinsicNames[i], canonical_values[i], expected_values[i],
                             actual_values[i]);
      return false;
    }
  }
  return true;
}

std::unordered_map<std::int32_t, const SfmCalibrationGroup*> indexGroups(const SfmCalibrationState& state) {
  std::unordered_map<std::int32_t, const SfmCalibrationGroup*> group_by_id;
  group_by_id.reserve(state.groups.size());
  for (const SfmCalibrationGroup& group : state.groups) {
    const auto inserted = group_by_id.emplace(group.group_id, &group);
    RASSERT(inserted.second, 0x5a3e19c07b2d48f1ULL, group.group_id);
  }
  return group_by_id;
}

class WordHash {
 public:
  void mix(std::uint64_t word) { value_ = (value_ ^ word) * base::kFnv1aPrime; }
  void mixInt(std::int32_t value) { mix(static_cast<std::uint64_t>(static_cast<std::int64_t>(value))); }
  void mixDouble(double value) { mix(std::bit_cast<std::uint64_t>(value)); }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = base::kFnv1aBasis;
};

}  // namespace

bool isValidPinholeCompatibility(const PinholeCompatibility& pinhole) {
  return pinhole.f > 0.0 && std::isfinite(pinhole.f) && std::isfinite(pinhole.cx) && std::isfinite(pinhole.cy) &&
         std::isfinite(pinhole.k1) && std::isfinite(pinhole.k2);
}

bool isValidSfmFrameCalibration(const SfmFrameCalibration& calibration) {
  if (!validProjection(calibration.projection) || calibration.width <= 0 || calibration.height <= 0 ||
      !(calibration.f > 0.0)) {
    return false;
  }
  const FrameCalibrationParameters values = makeFrameCalibrationParameters(calibration);
  return std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); });
}

SfmFrameCalibration frameCalibrationFromPinhole(const PinholeCompatibility& pinhole, std::int32_t width,
                                                std::int32_t height) {
  SfmFrameCalibration calibration;
  calibration.projection = CentralCameraProjection::Frame;
  calibration.width = width;
  calibration.height = height;
  calibration.f = pinhole.f;
  calibration.cx = pinhole.cx;
  calibration.cy = pinhole.cy;
  calibration.k1 = pinhole.k1;
  calibration.k2 = pinhole.k2;
  return calibration;
}

SfmFrameCalibration centredFrameCalibration(const SfmFrameCalibration& corner_calibration) {
  SfmFrameCalibration centred = corner_calibration;
  centred.cx = corner_calibration.cx - static_cast<double>(corner_calibration.width) * 0.5;
  centred.cy = corner_calibration.cy - static_cast<double>(corner_calibration.height) * 0.5;
  return centred;
}

std::string validateSfmCalibrationState(const SfmCalibrationState& state, std::int32_t image_count) {
  if (image_count <= 0) {
    return "NO_SFM_IMAGES";
  }
  if (state.groups.empty()) {
    return "MISSING_SFM_CALIBRATION_GROUPS";
  }
  const auto n = static_cast<std::size_t>(image_count);
  if (state.group_by_image.size() != n) {
    return "SFM_CALIBRATION_OWNERSHIP_SIZE_MISMATCH";
  }
  if (state.image_extent_by_image.size() != n) {
    return "SFM_IMAGE_EXTENT_SIZE_MISMATCH";
  }
  std::unordered_map<std::int32_t, const SfmCalibrationGroup*> group_by_id;
  group_by_id.reserve(state.groups.size());
  for (const SfmCalibrationGroup& group : state.groups) {
    if (group.group_id < 0) {
      return "INVALID_SFM_CALIBRATION_GROUP_ID";
    }
    if (!isValidSfmFrameCalibration(group.calibration)) {
      return "INVALID_SFM_CALIBRATION_GROUP_VALUE";
    }
    if (!group_by_id.emplace(group.group_id, &group).second) {
      return "DUPLICATE_SFM_CALIBRATION_GROUP_ID";
    }
  }
  std::unordered_set<std::int32_t> used_groups;
  for (std::int32_t image = 0; image < image_count; ++image) {
    const auto owner = state.group_by_image.find(image);
    if (owner == state.group_by_image.end()) {
      return "MISSING_SFM_IMAGE_CALIBRATION_OWNER";
    }
    const auto group = group_by_id.find(owner->second);
    if (group == group_by_id.end()) {
      return "UNKNOWN_SFM_IMAGE_CALIBRATION_GROUP";
    }
    const auto extent = state.image_extent_by_image.find(image);
    if (extent == state.image_extent_by_image.end() || extent->second.width <= 0 || extent->second.height <= 0) {
      return "MISSING_OR_INVALID_SFM_IMAGE_EXTENT";
    }
    if (extent->second.width != group->second->calibration.width ||
        extent->second.height != group->second->calibration.height) {
      return "SFM_IMAGE_EXTENT_CALIBRATION_MISMATCH";
    }
    used_groups.insert(owner->second);
  }
  if (used_groups.size() != state.groups.size()) {
    return "UNOWNED_SFM_CALIBRATION_GROUP";
  }
  return {};
}

std::string validateSfmDataset(const SfmDataset& dataset) {
  if (dataset.image_count <= 0) {
    return "NO_SFM_IMAGES";
  }
  if (dataset.tracks == nullptr) {
    return "MISSING_SFM_TRACKS";
  }
  if (dataset.covisibility == nullptr) {
    return "MISSING_SFM_COVISIBILITY";
  }
  if (dataset.keypoints == nullptr) {
    return "MISSING_SFM_KEYPOINTS";
  }
  if (dataset.calibration_state == nullptr) {
    return "MISSING_SFM_CALIBRATION_STATE";
  }
  if (dataset.pinhole_calibrations == nullptr) {
    return "MISSING_SFM_PINHOLE_CALIBRATIONS";
  }
  if (dataset.frame_calibrations == nullptr) {
    return "MISSING_SFM_FRAME_CALIBRATIONS";
  }
  const auto n = static_cast<std::uint64_t>(dataset.image_count);
  if (dataset.covisibility->image_count != n || dataset.covisibility->raw_support.size() != n * n ||
      dataset.covisibility->weighted_support.size() != n * n) {
    return "SFM_COVISIBILITY_SIZE_MISMATCH";
  }
  const SfmCalibrationState& state = *dataset.calibration_state;
  if (std::string code = validateSfmCalibrationState(state, dataset.image_count); !code.empty()) {
    return code;
  }
  const PinholeCompatibilityByImage& pinholes = *dataset.pinhole_calibrations;
  const SfmFrameCalibrationByImage& frames = *dataset.frame_calibrations;
  if (pinholes.size() != n) {
    return "SFM_PINHOLE_CALIBRATION_SIZE_MISMATCH";
  }
  if (!frames.empty() && frames.size() != n) {
    return "SFM_FRAME_CALIBRATION_SIZE_MISMATCH";
  }
  std::unordered_map<std::int32_t, const SfmCalibrationGroup*> group_by_id;
  group_by_id.reserve(state.groups.size());
  for (const SfmCalibrationGroup& group : state.groups) {
    group_by_id.emplace(group.group_id, &group);
  }
  for (std::int32_t image = 0; image < dataset.image_count; ++image) {
    const auto pinhole = pinholes.find(image);
    if (pinhole == pinholes.end() || !isValidPinholeCompatibility(pinhole->second)) {
      return "MISSING_OR_INVALID_SFM_PINHOLE_CALIBRATION";
    }
    const SfmCalibrationGroup& group = *group_by_id.at(state.group_by_image.at(image));
    if (!pinholeMatchesGroup(pinhole->second, group.calibration)) {
      return "SFM_PINHOLE_CALIBRATION_GROUP_MISMATCH";
    }
    if (!frames.empty()) {
      const auto frame = frames.find(image);
      if (frame == frames.end()) {
        return "MISSING_SFM_FRAME_CALIBRATION";
      }
      if (!frameMatchesGroup(image, group, frame->second)) {
        return "SFM_FRAME_CALIBRATION_GROUP_MISMATCH";
      }
    } else {
      const FrameCalibrationParameters group_values = makeFrameCalibrationParameters(group.calibration);
      const FrameCalibrationParameters implied_values =
          makeFrameCalibrationParameters(frameCalibrationFromPinhole(pinhole->second, 1, 1));
      bool same = group.calibration.projection == CentralCameraProjection::Frame;
      for (int i = 0; same && i < kFrameIntrinsicCount; ++i) {
        same = sameValue(group_values[i], implied_values[i]);
      }
      if (!same) {
        return "SFM_PINHOLE_CALIBRATION_GROUP_MISMATCH";
      }
    }
  }
  const auto first = pinholes.find(0);
  if (first == pinholes.end() || !sameValue(first->second.f, dataset.compatibility_intrinsics.f) ||
      !sameValue(first->second.cx, dataset.compatibility_intrinsics.cx) ||
      !sameValue(first->second.cy, dataset.compatibility_intrinsics.cy) ||
      !sameValue(first->second.k1, dataset.compatibility_intrinsics.k1) ||
      !sameValue(first->second.k2, dataset.compatibility_intrinsics.k2)) {
    return "SFM_COMPATIBILITY_INTRINSICS_MISMATCH";
  }
  if (dataset.rig_model != nullptr) {
    if (std::string code = validateRigModel(*dataset.rig_model, dataset.image_count,
                                            denseCalibrationOwnership(state, dataset.image_count));
        !code.empty()) {
      return code;
    }
  }
  for (const FeatureTrack& track : *dataset.tracks) {
    if (!validCorrespondenceEvidence(track.evidence)) {
      return "SFM_TRACK_EVIDENCE_INVALID";
    }
    if (track.evidence.source == CorrespondenceEvidenceSource::FiducialGeometry && !fiducialIdentityValid(track)) {
      return "SFM_FIDUCIAL_TRACK_IDENTITY_INVALID";
    }
    for (const Observation& observation : track.observations) {
      if (observation.image_index >= n) {
        return "SFM_TRACK_IMAGE_OUT_OF_RANGE";
      }
    }
  }
  return {};
}

SfmProjectionAdapters buildSfmProjectionAdapters(const SfmCalibrationState& state, std::int32_t image_count,
                                                 bool with_frame_calibrations) {
  const std::string error = validateSfmCalibrationState(state, image_count);
  RASSERT(error.empty(), 0x1e8b5c4f27d9a063ULL, error, image_count, state.groups.size());
  const auto group_by_id = indexGroups(state);
  SfmProjectionAdapters result;
  const auto n = static_cast<std::size_t>(image_count);
  result.pinhole_by_image.reserve(n);
  if (with_frame_calibrations) {
    result.frame_by_image.reserve(n);
  }
  for (std::int32_t image = 0; image < image_count; ++image) {
    const auto owner = state.group_by_image.find(image);
    RASSERT(owner != state.group_by_image.end(), 0x6b27f0d3a58e1c94ULL, image);
    const auto group = group_by_id.find(owner->second);
    RASSERT(group != group_by_id.end(), 0x3f90a6e15c7b2d48ULL, image, owner->second);
    const SfmFrameCalibration& calibration = group->second->calibration;
    const bool pinhole_inserted =
        result.pinhole_by_image
            .emplace(image, PinholeCompatibility{calibration.f, calibration.cx, calibration.cy, calibration.k1,
                                                 calibration.k2})
            .second;
    const bool frame_inserted =
        !with_frame_calibrations || result.frame_by_image.emplace(image, centredFrameCalibration(calibration)).second;
    RASSERT(pinhole_inserted && frame_inserted, 0x0c4d7e2b96a1f358ULL, image);
  }
  const auto compatibility = result.pinhole_by_image.find(0);
  RASSERT(compatibility != result.pinhole_by_image.end(), 0x8e2f51b6d07c94a3ULL, image_count);
  result.compatibility_intrinsics = compatibility->second;
  return result;
}

std::vector<std::int32_t> denseCalibrationOwnership(const SfmCalibrationState& state, std::int32_t image_count) {
  const std::string error = validateSfmCalibrationState(state, image_count);
  RASSERT(error.empty(), 0x92b6e04f1d3a75c8ULL, error, image_count, state.groups.size(), state.group_by_image.size());
  std::vector<std::int32_t> owners;
  owners.reserve(static_cast<std::size_t>(image_count));
  for (std::int32_t image = 0; image < image_count; ++image) {
    const auto owner = state.group_by_image.find(image);
    RASSERT(owner != state.group_by_image.end(), 0x4ad81f63c2e0b597ULL, image);
    owners.push_back(owner->second);
  }
  return owners;
}

std::uint64_t sfmCalibrationStateCanonicalHash(const SfmCalibrationState& state, std::int32_t image_count) {
  const std::string error = validateSfmCalibrationState(state, image_count);
  RASSERT(error.empty(), 0xd573a0e4b18f62c9ULL, error, image_count);
  std::vector<const SfmCalibrationGroup*> ordered;
  ordered.reserve(state.groups.size());
  for (const SfmCalibrationGroup& group : state.groups) {
    ordered.push_back(&group);
  }
  std::sort(ordered.begin(), ordered.end(),
            [](const SfmCalibrationGroup* a, const SfmCalibrationGroup* b) { return a->group_id < b->group_id; });
  WordHash hash;
  for (const SfmCalibrationGroup* group : ordered) {
    hash.mixInt(group->group_id);
    hash.mixInt(static_cast<std::int32_t>(group->calibration.projection));
    hash.mixInt(group->calibration.width);
    hash.mixInt(group->calibration.height);
    for (const double value : makeFrameCalibrationParameters(group->calibration)) {
      hash.mixDouble(value);
    }
  }
  for (std::int32_t image = 0; image < image_count; ++image) {
    const auto owner = state.group_by_image.find(image);
    const auto extent = state.image_extent_by_image.find(image);
    RASSERT(owner != state.group_by_image.end() && extent != state.image_extent_by_image.end(),
            0x17e9c3d5a2b84f60ULL, image);
    hash.mixInt(image);
    hash.mixInt(owner->second);
    hash.mixInt(extent->second.width);
    hash.mixInt(extent->second.height);
  }
  return hash.value();
}

}  // namespace halvestra::algorithms::sfm
