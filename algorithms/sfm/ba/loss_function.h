#pragma once

// Robust losses of bundle-adjustment factors: a factor's squared residual norm s passes through
// rho(s) before it enters the cost. Losses are immutable, shared between factors through shared
// pointers and evaluated concurrently. A null loss in a factor means rho(s) = s.
//
//   auto huber = std::make_shared<HuberLoss>(2.0);
//   std::shared_ptr<const LossFunction> fiducial = scaledLoss(huber, 20.0);

#include <array>
#include <memory>
#include <string>

namespace halvestra::algorithms::sfm::ba {

class LossFunction {
 public:
  virtual ~LossFunction() = default;
  // rho(s), rho'(s), rho''(s) at the squared residual norm s >= 0.
  virtual std::array<double, 3> evaluate(double s) const = 0;
  virtual std::string name() const = 0;
};

// rho(s) = s up to delta^2, then 2 delta sqrt(s) - delta^2; delta is in residual units.
class HuberLoss final : public LossFunction {
 public:
  explicit HuberLoss(double delta) : delta_(delta) {}
  std::array<double, 3> evaluate(double s) const override;
  std::string name() const override;
  double delta() const { return delta_; }

 private:
  double delta_;
};

// weight x inner loss; weight finite and positive.
class ScaledLoss final : public LossFunction {
 public:
  ScaledLoss(std::shared_ptr<const LossFunction> inner, double weight);
  std::array<double, 3> evaluate(double s) const override;
  std::string name() const override;
  double weight() const { return weight_; }
  const std::shared_ptr<const LossFunction>& inner() const { return inner_; }

 private:
  std::shared_ptr<const LossFunction> inner_;
  double weight_;
};

// The loss scaled by weight: the inner loss itself for a weight of exactly 1, else a new ScaledLoss.
std::shared_ptr<const LossFunction> scaledLoss(std::shared_ptr<const LossFunction> inner, double weight);

}  // namespace halvestra::algorithms::sfm::ba
