#include "algorithms/sfm/ba/weighted_ba_loss.h"

#include <array>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

namespace {

// In ascending order; each quotient is the correctly rounded double of its rational value.
constexpr std::array<double, 12> kLadder{40.0 / 36.0, 40.0 / 32.0, 40.0 / 28.0, 40.0 / 24.0, 40.0 / 20.0, 40.0 / 16.0,
                                         40.0 / 12.0, 40.0 / 8.0,  6.0,         40.0 / 4.0,  20.0,        40.0};

}  // namespace

WeightedBaLoss::WeightedBaLoss(std::shared_ptr<const ba::LossFunction> natural) : natural_(std::move(natural)) {
  RASSERT(natural_ != nullptr, 0x6739bce9b7ceb9a5ULL);
  fiducial_.reserve(kLadder.size());
  for (const double weight : kLadder) {
    std::shared_ptr<const ba::LossFunction> scaled = ba::scaledLoss(natural_, weight);
    RASSERT(scaled != nullptr, 0x78c518c29ca1addeULL, weight);
    fiducial_.emplace_back(weight, std::move(scaled));
  }
}

const std::shared_ptr<const ba::LossFunction>& WeightedBaLoss::forWeight(double weight) const {
  if (weight == 1.0) {
    return natural_;
  }
  const std::shared_ptr<const ba::LossFunction>* found = nullptr;
  for (const auto& entry : fiducial_) {
    if (entry.first == weight) {
      found = &entry.second;
      break;
    }
  }
  RASSERT(found != nullptr, 0x1677ea4589910a49ULL, weight, fiducial_.size());
  return *found;
}

}  // namespace halvestra::algorithms::sfm
