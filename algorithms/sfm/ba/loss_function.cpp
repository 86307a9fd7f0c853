#include "algorithms/sfm/ba/loss_function.h"

#include <cmath>

#include "algorithms/sfm/ba/fixed_text.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {

std::array<double, 3> HuberLoss::evaluate(double s) const {
  if (s <= delta_ * delta_) {
    return {s, 1.0, 0.0};
  }
  const double r = std::sqrt(s);
  return {2.0 * delta_ * r - delta_ * delta_, delta_ / r, -delta_ / (2.0 * r * s)};
}

std::string HuberLoss::name() const { return "HuberLoss(\u03b4=" + fixedSixDecimals(delta_) + ")"; }

ScaledLoss::ScaledLoss(std::shared_ptr<const LossFunction> inner, double weight)
    : inner_(std::move(inner)), weight_(weight) {
  RASSERT(inner_ != nullptr && std::isfinite(weight_) && weight_ > 0.0, 0xd0a6fb428052b4a8ULL, inner_ != nullptr,
          weight_);
}

std::array<double, 3> ScaledLoss::evaluate(double s) const {
  const std::array<double, 3> rho = inner_->evaluate(s);
  return {rho[0] * weight_, rho[1] * weight_, rho[2] * weight_};
}

std::string ScaledLoss::name() const {
  return "ScaledLoss(weight=" + fixedSixDecimals(weight_) + ",inner=" + inner_->name() + ")";
}

std::shared_ptr<const LossFunction> scaledLoss(std::shared_ptr<const LossFunction> inner, double weight) {
  RASSERT(inner != nullptr && std::isfinite(weight) && weight > 0.0, 0xd705e8ae5e4fa2e0ULL, inner != nullptr, weight);
  if (weight == 1.0) {
    return inner;
  }
  return std::make_shared<ScaledLoss>(std::move(inner), weight);
}

}  // namespace halvestra::algorithms::sfm::ba
