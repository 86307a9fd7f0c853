#include "algorithms/sfm/ba/grouped_intrinsics_model.h"

#include <algorithm>
#include <cmath>

#include "algorithms/sfm/ba/fixed_text.h"
#include "algorithms/sfm/geometry/camera_insertion_geometry.h"

namespace halvestra::algorithms::sfm::ba {

namespace {

constexpr std::array<const char*, kFrameIntrinsicCount> kIntrinsicNames{
    "f", "principal_x", "principal_y", "b1", "b2", "k1", "k2", "k3", "k4", "p1", "p2", "p3", "p4"};

double radiusQuantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) {
    return -1.0;
  }
  return sorted[static_cast<std::size_t>(static_cast<double>(sorted.size() - 1U) * q)];
}

}  // namespace

const char* frameIntrinsicName(std::int32_t index) {
  return index >= 0 && index < kFrameIntrinsicCount ? kIntrinsicNames[static_cast<std::size_t>(index)] : "";
}

std::string intrinsicsParameterList(const IntrinsicsMask& mask, bool wanted) {
  std::string list;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] == wanted) {
      if (!list.empty()) {
        list += ",";
      }
      list += kIntrinsicNames[i];
    }
  }
  return list.empty() ? "none" : list;
}

GroupedModelSelection groupedIntrinsicsModel(std::int32_t model, const IntrinsicsMaskByGroup& explicit_masks) {
  GroupedModelSelection selection;
  switch (model) {
    case kGroupedModelFocal:
      selection = {focalOnlyIntrinsicsMask(), "focal"};
      break;
    case kGroupedModelFocalK1:
      selection = {focalK1IntrinsicsMask(), "focal_k1"};
      break;
    case kGroupedModelFocalK1K2:
      selection = {focalK1K2IntrinsicsMask(), "focal_k1_k2"};
      break;
    case kGroupedModelFocalK1PrincipalAffine:
      selection = {focalPrincipalAffinityK1IntrinsicsMask(), "focal_k1_principal_affine"};
      break;
    case kGroupedModelFocalK1HighRadial:
      selection = {focalK1K3K4IntrinsicsMask(), "focal_k1_high_radial"};
      break;
    case kGroupedModelFocalK1TangentialLow:
      selection = {focalK1P1P2IntrinsicsMask(), "focal_k1_tangential_low"};
      break;
    case kGroupedModelFocalK1Tangential:
      selection = {focalK1TangentialIntrinsicsMask(), "focal_k1_tangential"};
      break;
    case kGroupedModelCore8:
      selection = {core8IntrinsicsMask(), "core8_f_cx_cy_k1_k2_k3_p1_p2"};
      break;
    case kGroupedModelAll13:
      selection = {allIntrinsicsMask(), "all13"};
      break;
    default:
      break;
  }
  if (!explicit_masks.empty()) {
    selection.name = "heterogeneous_selected_masks";
  }
  return selection;
}

GroupFreeMask groupFreeMask(std::int32_t group_id, const IntrinsicsMask& model_mask,
                            const IntrinsicsMaskByGroup& explicit_masks) {
  GroupFreeMask result;
  if (explicit_masks.empty()) {
    result.mask = model_mask;
    return result;
  }
  const auto found = explicit_masks.find(group_id);
  if (found == explicit_masks.end()) {
    result.error = "MISSING_EXPLICIT_FREE_MASK_FOR_GROUP=" + std::to_string(group_id);
    return result;
  }
  result.mask = found->second;
  return result;
}

void accumulateGroupEvidence(GroupEvidenceAccumulator& accumulator, double u, double v,
                             const CentralCameraCalibration& calibration) {
  FrameUndistortOptions options;
  options.max_iterations = 50;
  options.tolerance = 1e-10;
  double x = 0.0;
  double y = 0.0;
  const bool undistorted = undistortPixelWithAbsolutePrincipalPoint(calibration, u, v, options, &x, &y);
  const double r = std::hypot(x, y);
  if (undistorted && std::isfinite(r)) {
    accumulator.radii.push_back(r);
    ++accumulator.quadrants[static_cast<std::size_t>(2 * (y >= 0.0 ? 1 : 0) + (x >= 0.0 ? 1 : 0))];
  } else {
    ++accumulator.undistort_failures;
  }
}

bool decideGroupEvidence(StagedBaCalibrationGroupReport& report, GroupEvidenceAccumulator accumulator,
                         const GroupEvidenceContext& context, const StagedBaConfig& config) {
  std::vector<double>& radii = accumulator.radii;
  std::sort(radii.begin(), radii.end());
  report.radius_p10 = radiusQuantile(radii, 0.1);
  report.radius_p50 = radiusQuantile(radii, 0.5);
  report.radius_p90 = radiusQuantile(radii, 0.9);
  report.radius_max = radii.empty() ? -1.0 : radii.back();
  report.outer_count = static_cast<std::int32_t>(
      std::count_if(radii.begin(), radii.end(), [&](double r) { return r >= config.outer_radius; }));
  report.high_outer_obs = static_cast<std::int32_t>(
      std::count_if(radii.begin(), radii.end(), [&](double r) { return r >= config.high_outer_radius; }));
  report.undistort_failures = accumulator.undistort_failures;
  report.quadrants = accumulator.quadrants;
  report.tangential_magnitude = std::hypot(context.calibration->p1, context.calibration->p2);

  const IntrinsicsMask& m = *context.active_mask;
  const bool radial_trigger = m[kFrameK1];
  const bool radial_ok = report.radius_p90 >= config.min_outer_radius_p90 &&
                         report.radius_p90 - report.radius_p10 >= config.min_radius_span &&
                         report.outer_count >= config.min_outer_observations;
  const bool high_radial_trigger = m[kFrameK3] || m[kFrameK4];
  const bool high_radial_ok = report.radius_p90 >= config.min_high_radius_p90 &&
                              report.high_outer_obs >= config.min_high_outer_observations;
  const bool coverage_trigger = m[kFrameCx] || m[kFrameCy] || m[kFrameB1] || m[kFrameB2] || m[kFrameP1] ||
                                m[kFrameP2] || m[kFrameP3] || m[kFrameP4];
  const bool coverage_ok = std::all_of(report.quadrants.begin(), report.quadrants.end(),
                                       [&](std::int32_t count) { return count >= config.min_quadrant_observations; });
  const bool high_tangential_trigger = coverage_trigger && (m[kFrameP3] || m[kFrameP4]);
  const bool high_tangential_ok = report.tangential_magnitude >= config.min_tangential_magnitude;
  const bool requirements = (!radial_trigger || radial_ok) && (!high_radial_trigger || high_radial_ok) &&
                            (!coverage_trigger || coverage_ok) && (!high_tangential_trigger || high_tangential_ok);

  const bool proof_only = context.explicit_masks && config.proof_only_explicit_masks;
  const bool evidence_required = context.has_image_group_map && !proof_only;
  const bool empty_mask = isEmptyIntrinsicsMask(m);
  report.eligible = !empty_mask && (!evidence_required || (report.cameras >= config.group_min_cameras &&
                                                           report.observations >= config.group_min_observations &&
                                                           requirements));
  if (report.eligible) {
    report.status = "candidate";
    if (proof_only) {
      report.notes.emplace_back("PROOF_ONLY_EXPLICIT_MASK_BYPASSED_GROUP_EVIDENCE");
    }
    return false;
  }
  report.status = empty_mask ? "fixed_selected_model" : "frozen_insufficient_evidence";
  report.free_parameters = "none";
  report.fixed_parameters = intrinsicsParameterList(emptyIntrinsicsMask(), false);
  if (!empty_mask) {
    report.notes.push_back("GROUPED_INTRINSICS_FROZEN target=" + *context.model_name +
                           " cameras=" + std::to_string(report.cameras) +
                           " required=" + std::to_string(config.group_min_cameras) +
                           " observations=" + std::to_string(report.observations) +
                           " required=" + std::to_string(config.group_min_observations) +
                           " radius_p10=" + fixedSixDecimals(report.radius_p10) +
                           " radius_p90=" + fixedSixDecimals(report.radius_p90) +
                           " radius_span=" + fixedSixDecimals(report.radius_p90 - report.radius_p10) +
                           " outer_count=" + std::to_string(report.outer_count) +
                           " undistort_failures=" + std::to_string(report.undistort_failures));
  }
  return true;
}

}  // namespace halvestra::algorithms::sfm::ba
