#include "algorithms/sfm/ba/calibration_bound_gate.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

#include "algorithms/sfm/ba/calibration_jacobian_analysis.h"
#include "algorithms/sfm/ba/fixed_text.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {

namespace {

struct CandidateFigures {
  bool finite_candidate = true;
  bool nonpositive_focal = false;
  double focal_change = 0.0;
  double principal_shift_ratio = 0.0;
  double affine_ratio = 0.0;
  bool distortion_runaway = false;
  bool coupling = false;
  bool focal_bound_exceeded = false;
  bool principal_bound_exceeded = false;
  bool affine_bound_exceeded = false;
};

CandidateFigures candidateFigures(const CentralCameraCalibration& candidate, const CentralCameraCalibration& before,
                                  const PinholeIntrinsics& bootstrap, const CalibrationJacobianAnalysis& jacobian,
                                  const StagedBaConfig& config) {
  CandidateFigures figures;
  for (const double value : makeFrameCalibrationParameters(candidate)) {
    figures.finite_candidate = figures.finite_candidate && std::isfinite(value);
  }
  figures.nonpositive_focal = candidate.f <= 0.0;
  figures.focal_change = std::abs(candidate.f - bootstrap.f) / std::max(bootstrap.f, 1.0);
  const double height = static_cast<double>(std::max(candidate.height, 1));
  const double width = static_cast<double>(std::max(candidate.width, 1));
  figures.principal_shift_ratio =
      std::max(std::abs(candidate.cy - before.cy) / height, std::abs(candidate.cx - before.cx) / width);
  figures.affine_ratio = std::max(std::abs(candidate.b2), std::abs(candidate.b1)) / std::max(candidate.f, 1.0);
  for (const double term : {candidate.k1, candidate.k2, candidate.k3, candidate.k4, candidate.p1, candidate.p2,
                            candidate.p3, candidate.p4}) {
    figures.distortion_runaway = figures.distortion_runaway || std::abs(term) > config.distortion_abs_limit;
  }
  figures.coupling = isCalibrationCoupled(jacobian);
  figures.focal_bound_exceeded = figures.focal_change > config.focal_change_limit;
  figures.principal_bound_exceeded = figures.principal_shift_ratio > config.principal_shift_limit;
  figures.affine_bound_exceeded = figures.affine_ratio > config.affine_ratio_limit;
  return figures;
}

void writeIntrinsics(std::ostream& out, const char* prefix, const CentralCameraCalibration& calibration) {
  static constexpr const char* kKeys[kFrameIntrinsicCount] = {
      "f", "principal_x", "principal_y", "b1", "b2", "k1", "k2", "k3", "k4", "p1", "p2", "p3", "p4"};
  const FrameCalibrationParameters values = makeFrameCalibrationParameters(calibration);
  for (int i = 0; i < kFrameIntrinsicCount; ++i) {
    out << ' ' << prefix << kKeys[i] << '=' << values[static_cast<std::size_t>(i)];
  }
}

std::string rejectionMessage(const StagedBaCalibrationGroupReport& report, const PinholeCalibrationGroup& input,
                             const CentralCameraCalibration& before, const CentralCameraCalibration& candidate,
                             const CandidateFigures& figures, const CalibrationGateContext& context) {
  const StagedBaConfig& config = context.config;
  std::vector<const char*> reasons;
  if (!figures.finite_candidate) reasons.push_back("non_finite_candidate");
  if (figures.nonpositive_focal) reasons.push_back("nonpositive_focal");
  if (figures.coupling) reasons.push_back("jacobian_coupling");
  if (figures.focal_bound_exceeded) reasons.push_back("focal_change");
  if (figures.principal_bound_exceeded) reasons.push_back("principal_shift");
  if (figures.affine_bound_exceeded) reasons.push_back("affine_ratio");
  if (figures.distortion_runaway) reasons.push_back("distortion_runaway");
  std::string joined;
  for (const char* reason : reasons) {
    joined += (joined.empty() ? "" : ",");
    joined += reason;
  }
  std::ostringstream out;
  const PinholeIntrinsics& bootstrap = input.bootstrap_intrinsics;
  out << "CALIBRATION_BOUND_REJECT stage_index=" << context.stage_index << " target=" << context.model_name
      << " group_id=" << report.group_id << " projection=" << cameraProjectionName(candidate.projection)
      << " dimensions=" << candidate.width << "x" << candidate.height << " bootstrap_f=" << bootstrap.f
      << " bootstrap_cx=" << bootstrap.cx << " bootstrap_cy=" << bootstrap.cy << " bootstrap_k1=" << bootstrap.k1
      << " bootstrap_k2=" << bootstrap.k2;
  writeIntrinsics(out, "before_", before);
  writeIntrinsics(out, "candidate_", candidate);
  out << " finite_candidate=" << static_cast<int>(figures.finite_candidate)
      << " nonpositive_focal=" << static_cast<int>(figures.nonpositive_focal)
      << " focal_change=" << figures.focal_change << " focal_change_limit=" << config.focal_change_limit
      << " focal_bound_exceeded=" << static_cast<int>(figures.focal_bound_exceeded)
      << " principal_shift_ratio=" << figures.principal_shift_ratio
      << " principal_shift_limit=" << config.principal_shift_limit
      << " principal_bound_exceeded=" << static_cast<int>(figures.principal_bound_exceeded)
      << " affine_ratio=" << figures.affine_ratio << " affine_ratio_limit=" << config.affine_ratio_limit
      << " affine_bound_exceeded=" << static_cast<int>(figures.affine_bound_exceeded)
      << " distortion_abs_limit=" << config.distortion_abs_limit
      << " distortion_runaway=" << static_cast<int>(figures.distortion_runaway)
      << " jacobian_observations=" << report.jacobian.sampled_observations
      << " jacobian_near_null_dimensions=" << report.jacobian.near_null
      << " jacobian_max_abs_correlation=" << report.jacobian.max_abs_correlation
      << " jacobian_condition_proxy=" << report.jacobian.normalized_gram_condition_proxy
      << " jacobian_condition_limit=1e12 coupling_rejected=" << static_cast<int>(figures.coupling)
      << " rejection_reasons=" << joined;
  return out.str();
}

std::string warningMessage(const StagedBaCalibrationGroupReport& report, const CentralCameraCalibration& candidate,
                           const CandidateFigures& figures, const CalibrationGateContext& context) {
  std::ostringstream out;
  out << "CALIBRATION_BOUND_WARNING_ACCEPTED policy=accept_finite_positive_ba_candidate production_accepted=1"
      << " stage_index=" << context.stage_index << " target=" << context.model_name << " group_id=" << report.group_id;
  writeIntrinsics(out, "candidate_", candidate);
  out << " coupling_rejected=" << static_cast<int>(figures.coupling)
      << " focal_bound_exceeded=" << static_cast<int>(figures.focal_bound_exceeded)
      << " principal_bound_exceeded=" << static_cast<int>(figures.principal_bound_exceeded)
      << " affine_bound_exceeded=" << static_cast<int>(figures.affine_bound_exceeded)
      << " distortion_runaway=" << static_cast<int>(figures.distortion_runaway);
  return out.str();
}

void logGateMessage(const std::string& message) {
  SfmLogLine(std::cerr) << "[staged-ba:calibration-gate] " << message << '\n';
}

}  // namespace

bool isCalibrationCoupled(const CalibrationJacobianAnalysis& jacobian) {
  return jacobian.near_null > 0 || !std::isfinite(jacobian.normalized_gram_condition_proxy) ||
         jacobian.normalized_gram_condition_proxy > kCalibrationCouplingConditionLimit;
}

void applyCalibrationBoundGate(StagedBaStageResult& stage, const CalibrationGateContext& context) {
  const StagedBaConfig& config = context.config;
  std::unordered_map<std::int32_t, std::size_t> frame_group_index;
  for (std::size_t i = 0; i < context.output_frame_groups.size(); ++i) {
    frame_group_index[context.output_frame_groups[i].group_id] = i;
  }
  stage.final_focal = 0.0;
  stage.final_k1 = 0.0;
  stage.final_k2 = 0.0;
  const bool single_group = context.input_pinhole_groups.size() == 1U;
  RASSERT(stage.calibration_groups.size() == context.input_pinhole_groups.size() &&
              context.output_pinhole_groups.size() == context.input_pinhole_groups.size(),
          0x3e91f6c2a8d0b574ULL, stage.calibration_groups.size(), context.output_pinhole_groups.size(),
          context.input_pinhole_groups.size());

  for (std::size_t i = 0; i < context.input_pinhole_groups.size(); ++i) {
    const PinholeCalibrationGroup& input_group = context.input_pinhole_groups[i];
    StagedBaCalibrationGroupReport& report = stage.calibration_groups[i];
    const auto frame_it = frame_group_index.find(input_group.group_id);
    if (!(frame_it != frame_group_index.end() && frame_it->second < context.output_frame_groups.size())) {
      base::rassert::raiseWithValues(
          "frame_it != frame_group_index.end() && frame_it->second < out_frame_groups.size()", 0x0b7e2d94c61af358ULL,
          __FILE__, __LINE__, __func__, input_group.group_id);
    }
    FrameCalibrationGroup& frame_group = context.output_frame_groups[frame_it->second];
    const CentralCameraCalibration before = frame_group.calibration;

    const auto input_mask = context.input_free_masks.find(input_group.group_id);
    frame_group.free_mask = input_mask == context.input_free_masks.end() ? emptyIntrinsicsMask() : input_mask->second;
    if (report.eligible) {
      if (context.explicit_masks.empty()) {
        mergeIntrinsicsMasks(frame_group.free_mask, context.model_mask);
      } else if (const auto explicit_mask = context.explicit_masks.find(input_group.group_id);
                 explicit_mask != context.explicit_masks.end()) {
        mergeIntrinsicsMasks(frame_group.free_mask, explicit_mask->second);
      }
    }
    const auto active_mask = context.active_masks.find(input_group.group_id);
    if (active_mask == context.active_masks.end()) {
      base::rassert::raiseWithValues("active_mask!=free_mask_by_group.end()", 0x7d1c35a0e98b4f26ULL, __FILE__,
                                     __LINE__, __func__, input_group.group_id);
    }

    PinholeCalibrationGroup& output_pinhole = context.output_pinhole_groups[i];
    output_pinhole.current_intrinsics = input_group.current_intrinsics;
    report.after = input_group.current_intrinsics;

    const auto block_it = context.blocks.block_by_group.find(input_group.group_id);
    const bool judged = block_it != context.blocks.block_by_group.end() &&
                        block_it->second < context.result.parameter_values.size() &&
                        !context.problem.parameterBlock(block_it->second).constant;
    if (judged) {
      report.jacobian = analyzeCalibrationJacobian(context.problem, context.result, block_it->second,
                                                   selectedIntrinsicsIndices(active_mask->second));
      if (isCalibrationCoupled(report.jacobian)) {
        report.notes.push_back(std::string(config.accept_unbounded_calibration
                                               ? "CALIBRATION_JACOBIAN_COUPLING_WARNING near_null="
                                               : "CALIBRATION_JACOBIAN_COUPLING_REJECT near_null=") +
                               std::to_string(report.jacobian.near_null) +
                               " max_abs_correlation=" + fixedSixDecimals(report.jacobian.max_abs_correlation) +
                               " normalized_gram_condition_proxy=" +
                               fixedSixDecimals(report.jacobian.normalized_gram_condition_proxy));
      }
      const std::vector<double>& solved = context.result.parameter_values[block_it->second];
      if (solved.size() >= static_cast<std::size_t>(kFrameIntrinsicCount)) {
        const CentralCameraCalibration candidate = calibrationFromIntrinsics(
            solved.data(), frame_group.calibration.width, frame_group.calibration.height,
            frame_group.calibration.projection);
        const CandidateFigures figures =
            candidateFigures(candidate, before, input_group.bootstrap_intrinsics, report.jacobian, config);
        const bool hard = !figures.finite_candidate || figures.nonpositive_focal;
        const bool soft = figures.coupling || figures.focal_bound_exceeded || figures.principal_bound_exceeded ||
                          figures.affine_bound_exceeded || figures.distortion_runaway;
        if (hard || (soft && !config.accept_unbounded_calibration)) {
          stage.rejected = true;
          report.status = "rollback_required";
          const std::string message = rejectionMessage(report, input_group, before, candidate, figures, context);
          report.notes.push_back(message);
          logGateMessage(message);
        } else {
          if (soft) {
            const std::string message = warningMessage(report, candidate, figures, context);
            report.notes.push_back(message);
            logGateMessage(message);
          }
          report.status = "optimized";
          frame_group.calibration = candidate;
          output_pinhole.current_intrinsics =
              PinholeIntrinsics{candidate.f, candidate.cx, candidate.cy, candidate.k1, candidate.k2};
          report.after = output_pinhole.current_intrinsics;
        }
      }
    }
    if (single_group) {
      stage.final_focal = report.after.f;
      stage.final_k1 = report.after.k1;
      stage.final_k2 = report.after.k2;
    }
  }
  for (const StagedBaCalibrationGroupReport& report : stage.calibration_groups) {
    if (!report.status.empty() && report.status != "optimized") {
      stage.warnings.push_back("GROUP_" + std::to_string(report.group_id) + "_" + context.model_name + "_" +
                               report.status);
    }
  }
}

}  // namespace halvestra::algorithms::sfm::ba
