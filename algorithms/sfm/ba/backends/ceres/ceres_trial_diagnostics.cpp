#include "algorithms/sfm/ba/backends/ceres/ceres_trial_diagnostics.h"

#include <cmath>
#include <sstream>

#include "algorithms/sfm/ba/backends/ceres/ceres_log_line.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend {

namespace {

std::ostringstream lineStream() {
  std::ostringstream stream;
  stream.precision(17);
  return stream;
}

}  // namespace

CeresTrialGeometry trialGeometry(const MetashapeReprojectionFactor& factor, const double* pose, const double* point,
                                 const double* intrinsics) {
  CeresTrialGeometry geometry;
  double u = 0.0;
  double v = 0.0;
  geometry.valid = projectHomogeneousPoint(factor.projection(), pose, point, intrinsics, factor.width(),
                                           factor.height(), false, &u, &v) &&
                   std::isfinite(u) && std::isfinite(v);
  geometry.w = point[3];
  double c[3];
  worldPointToCamera(pose, point, c);
  geometry.z = c[2];
  const double xn = c[0] / c[2];
  const double yn = c[1] / c[2];
  geometry.r2 = xn * xn + yn * yn;
  return geometry;
}

CeresTrialDiagnostics::CeresTrialDiagnostics(std::size_t factor_count) { rows_.reserve(factor_count); }

void CeresTrialDiagnostics::add(int factor_id, const MetashapeReprojectionFactor* factor,
                                const ceres::CostFunction* cost, const ceres::LossFunction* loss,
                                const std::vector<int>& ids, const std::vector<const double*>& data,
                                const std::vector<const double*>& registered_parameters) {
  RASSERT(factor != nullptr && cost != nullptr && ids.size() == 3U &&
              (registered_parameters.size() == 2U || registered_parameters.size() == 3U),
          0xf0271788a84ffa1eULL, factor != nullptr, cost != nullptr, ids.size(), registered_parameters.size());
  RASSERT(data.size() == 3U, 0xe675ad26aced2929ULL, data.size());
  CeresTrialFactorRow row;
  row.factor_id = factor_id;
  row.pose = ids[0];
  row.point = ids[1];
  row.intrinsics = ids[2];
  row.factor = factor;
  row.cost = cost;
  row.loss = loss;
  row.pose_data = data[0];
  row.point_data = data[1];
  row.intrinsics_data = data[2];
  row.registered_parameters = registered_parameters;
  rows_.push_back(std::move(row));
}

void CeresTrialDiagnostics::PrepareForEvaluation(bool evaluate_jacobians, bool new_evaluation_point) {
  if (!new_evaluation_point && evaluation_count_ != 0) {
    return;
  }
  ++evaluation_count_;
  double total = 0.0;
  double regular_delta = 0.0;
  double crossing_delta = 0.0;
  std::uint64_t invalid = 0;
  std::uint64_t became_invalid_count = 0;
  std::uint64_t became_valid_count = 0;
  std::uint64_t crossing_invalid_z = 0;
  std::uint64_t crossing_invalid_radius = 0;
  std::uint64_t crossing_w_sign_flip = 0;
  std::uint64_t nonfinite = 0;
  std::vector<std::size_t> top;
  std::vector<double> top_delta;
  constexpr std::size_t kTopCount = 10;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    CeresTrialFactorRow& row = rows_[i];
    double residuals[2] = {0.0, 0.0};
    const bool ok = row.cost->Evaluate(row.registered_parameters.data(), residuals, nullptr);
    const double s = residuals[0] * residuals[0] + residuals[1] * residuals[1];
    double rho = s;
    if (row.loss != nullptr) {
      double values[3] = {0.0, 0.0, 0.0};
      row.loss->Evaluate(s, values);
      rho = values[0];
    }
    const double trial_cost = rho / 2.0;
    if (!ok || !std::isfinite(trial_cost)) {
      ++nonfinite;
    }
    row.after_cost = trial_cost;
    row.after = trialGeometry(*row.factor, row.pose_data, row.point_data, row.intrinsics_data);
    if (!row.after.valid) {
      ++invalid;
    }
    if (has_accepted_) {
      const double delta = row.after_cost - row.before_cost;
      if (row.after.valid == row.before.valid) {
        regular_delta += delta;
      } else {
        const bool became_invalid = !row.after.valid;
        const bool bad_z = became_invalid && row.after.z <= 0.0;
        const bool bad_radius = became_invalid && row.after.z > 0.0 &&
                                row.factor->projection() == CentralCameraProjection::Frame && row.after.r2 > 4.0;
        const bool w_sign_flip = std::isfinite(row.before.w) && std::isfinite(row.after.w) && row.before.w != 0.0 &&
                                 row.after.w != 0.0 && ((row.before.w < 0.0) != (row.after.w < 0.0));
        became_invalid ? ++became_invalid_count : ++became_valid_count;
        crossing_invalid_z += bad_z ? 1U : 0U;
        crossing_invalid_radius += bad_radius ? 1U : 0U;
        crossing_w_sign_flip += w_sign_flip ? 1U : 0U;
        crossing_delta += delta;
        std::ostringstream line = lineStream();
        line << "[ceres-domain-crossing] evaluation=" << evaluation_count_ << " factor=" << row.factor_id
             << " pose=" << row.pose << " point=" << row.point << " intrinsics=" << row.intrinsics << " delta=" << delta
             << " became_invalid=" << (became_invalid ? 1 : 0) << " bad_z=" << (bad_z ? 1 : 0)
             << " bad_radius=" << (bad_radius ? 1 : 0) << " w_sign_flip=" << (w_sign_flip ? 1 : 0)
             << " w_before=" << row.before.w << " w_after=" << row.after.w << "\n";
        writeCeresLogLine(line.str());
      }
      // Largest absolute deltas first; an equal value goes after the entries already there.
      const double magnitude = std::abs(delta);
      std::size_t position = top.size();
      for (std::size_t t = 0; t < top.size(); ++t) {
        if (top_delta[t] < magnitude) {
          position = t;
          break;
        }
      }
      if (position < kTopCount) {
        top.insert(top.begin() + static_cast<std::ptrdiff_t>(position), i);
        top_delta.insert(top_delta.begin() + static_cast<std::ptrdiff_t>(position), magnitude);
        if (top.size() > kTopCount) {
          top.pop_back();
          top_delta.pop_back();
        }
      }
    }
    total += trial_cost;
  }
  {
    std::ostringstream line = lineStream();
    line << "[ceres-trial] evaluation=" << evaluation_count_ << " jacobians=" << (evaluate_jacobians ? 1 : 0)
         << " factors=" << rows_.size() << " has_accepted=" << (has_accepted_ ? 1 : 0) << " cost=" << total
         << " accepted_cost=" << accepted_cost_ << " delta=" << (total - accepted_cost_)
         << " regular_delta=" << regular_delta << " domain_crossing_delta=" << crossing_delta << " invalid=" << invalid
         << " became_invalid=" << became_invalid_count << " became_valid=" << became_valid_count
         << " crossing_invalid_z=" << crossing_invalid_z << " crossing_invalid_radius=" << crossing_invalid_radius
         << " crossing_w_sign_flip=" << crossing_w_sign_flip << " nonfinite=" << nonfinite
         << " diagnostic_only=1 timing_authority=none seed=2391\n";
    writeCeresLogLine(line.str());
  }
  for (const std::size_t index : top) {
    RASSERT(index < rows_.size(), 0xd3caa6cecd3ae5acULL, index, rows_.size());
    const CeresTrialFactorRow& row = rows_[index];
    std::ostringstream line = lineStream();
    line << "[ceres-trial-factor] evaluation=" << evaluation_count_ << " factor=" << row.factor_id
         << " pose=" << row.pose << " point=" << row.point << " intrinsics=" << row.intrinsics
         << " before=" << row.before_cost << " after=" << row.after_cost
         << " valid_before=" << (row.before.valid ? 1 : 0) << " valid_after=" << (row.after.valid ? 1 : 0)
         << " r2_before=" << row.before.r2 << " r2_after=" << row.after.r2 << " z_before=" << row.before.z
         << " z_after=" << row.after.z << " w=" << row.point_data[3] << "\n";
    writeCeresLogLine(line.str());
  }
  observed_cost_ = total;
}

ceres::CallbackReturnType CeresTrialDiagnostics::operator()(const ceres::IterationSummary& summary) {
  std::ostringstream line = lineStream();
  line << "[ceres-trial-step] iteration=" << summary.iteration << " evaluation=" << evaluation_count_
       << " accepted=" << (summary.step_is_successful ? 1 : 0) << " valid=" << (summary.step_is_valid ? 1 : 0)
       << " cost=" << summary.cost << " observed_cost=" << observed_cost_ << " cost_change=" << summary.cost_change
       << " relative_decrease=" << summary.relative_decrease << " radius=" << summary.trust_region_radius
       << " step_norm=" << summary.step_norm << " gradient_max=" << summary.gradient_max_norm << "\n";
  writeCeresLogLine(line.str());
  if (summary.step_is_successful) {
    for (CeresTrialFactorRow& row : rows_) {
      row.before_cost = row.after_cost;
      row.before = row.after;
    }
    accepted_cost_ = observed_cost_;
    has_accepted_ = true;
  }
  return ceres::SOLVER_CONTINUE;
}

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
