#pragma once

// The robust loss of a reprojection factor by the correspondence weight of its track: natural tracks
// (weight exactly 1) get the natural loss itself, fiducial tracks the natural loss scaled by their
// weight. One scaled loss per ladder weight is built at construction and shared by every factor of
// that weight. The ladder holds 40/(4k) for k = 1..9 and the fixed weights 6, 20 and 40, each the
// correctly rounded double of its value, so weights made from integer units of 1/2520 match bit for bit.

#include <memory>
#include <utility>
#include <vector>

#include "algorithms/sfm/ba/loss_function.h"

namespace halvestra::algorithms::sfm {

class WeightedBaLoss {
 public:
  explicit WeightedBaLoss(std::shared_ptr<const ba::LossFunction> natural);

  // The shared loss of that weight; a weight that is neither exactly 1 nor a ladder value is an
  // assertion failure (no nearest-weight fallback).
  const std::shared_ptr<const ba::LossFunction>& forWeight(double weight) const;

  std::size_t ladderSize() const { return fiducial_.size(); }

 private:
  std::shared_ptr<const ba::LossFunction> natural_;
  std::vector<std::pair<double, std::shared_ptr<const ba::LossFunction>>> fiducial_;
};

}  // namespace halvestra::algorithms::sfm
