#pragma once

// Forward-mode Jacobians on ceres::Jet: seed parameter blocks as dual numbers whose derivative
// components sit at a chosen offset, then copy two residual duals out into residuals and row-major
// per-block Jacobians.
//
//   ceres::Jet<double, 11> pose[7], point[4];
//   initializeForwardJetBlock(pose_values, 7, 0, pose);
//   initializeForwardJetBlock(point_values, 4, 7, point);
//   ... r[0], r[1] ...
//   exportTwoResidualForwardJacobians(r, {7, 4, 13}, {0, 7, -1}, residuals, jacobians);

#include <ceres/jet.h>

#include <array>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {

// Each destination dual takes the source value with zero derivatives; with a non-negative offset the
// derivative at offset + i of value i is 1.
template <int DerivativeCount>
void initializeForwardJetBlock(const double* source, int count, int derivative_offset,
                               ceres::Jet<double, DerivativeCount>* destination) {
  RASSERT(source != nullptr && destination != nullptr && count >= 0 &&
              (derivative_offset < 0 || derivative_offset + count <= DerivativeCount),
          0x6a0f3b5e9d1c2a47ULL, count, derivative_offset, DerivativeCount);
  for (int i = 0; i < count; ++i) {
    destination[i].a = source[i];
    destination[i].v.setZero();
    if (derivative_offset >= 0) {
      destination[i].v[derivative_offset + i] = 1.0;
    }
  }
}

// residuals[0..1] from the two duals; for each slot whose jacobians entry is not null, row 0 from the
// first residual's derivatives and row 1 from the second's, at columns offset .. offset + size - 1.
template <int DerivativeCount, std::size_t SlotCount>
void exportTwoResidualForwardJacobians(const ceres::Jet<double, DerivativeCount>* residual_jets,
                                       const std::array<int, SlotCount>& block_sizes,
                                       const std::array<int, SlotCount>& derivative_offsets, double* residuals,
                                       double** jacobians) {
  RASSERT(residuals != nullptr && jacobians != nullptr, 0x1d84c6a03f7e95b2ULL);
  residuals[0] = residual_jets[0].a;
  residuals[1] = residual_jets[1].a;
  for (std::size_t slot = 0; slot < SlotCount; ++slot) {
    if (jacobians[slot] == nullptr) {
      continue;
    }
    RASSERT(block_sizes[slot] >= 0 && derivative_offsets[slot] >= 0 &&
                derivative_offsets[slot] + block_sizes[slot] <= DerivativeCount,
            0x93e07b2c5a4d1f68ULL, slot, block_sizes[slot], derivative_offsets[slot], DerivativeCount);
    const int size = block_sizes[slot];
    const int offset = derivative_offsets[slot];
    for (int row = 0; row < 2; ++row) {
      for (int column = 0; column < size; ++column) {
        jacobians[slot][row * size + column] = residual_jets[row].v[offset + column];
      }
    }
  }
}

}  // namespace halvestra::algorithms::sfm::ba
