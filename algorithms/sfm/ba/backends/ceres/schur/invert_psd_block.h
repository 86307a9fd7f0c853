#pragma once

// The inverse of a symmetric positive semi-definite block (an e block's normal matrix E'E + D^2), as
// the Schur eliminator uses it.
//
//   full_rank set:   the plain inverse without any rank test: Eigen's closed form for a compile-time
//                    size of 2, 3 or 4, otherwise a Cholesky (LLT) factorisation of the upper triangle
//                    solved against the identity. A singular block gives infinities or NaNs.
//   full_rank clear: the pseudo-inverse of a singular value decomposition, singular values below
//                    max(s_max * n * 2^-52, 2^-1022) counted as zero; finite for every finite block.
//
// kSize is the compile-time size or -1 (Eigen::Dynamic) for one read from the block.

#include <Eigen/Core>
#include <Eigen/Cholesky>
#include <Eigen/LU>

#include "ceres/internal/eigen.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend {

using DynamicRowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The pseudo-inverse route at run-time size; compiled once for every block size.
DynamicRowMajorMatrix pseudoInversePsdBlock(const DynamicRowMajorMatrix& block);

template <int kSize>
typename ceres::EigenTypes<kSize, kSize>::Matrix InvertPsdBlock(
    bool full_rank, const typename ceres::EigenTypes<kSize, kSize>::Matrix& block) {
  using BlockMatrix = typename ceres::EigenTypes<kSize, kSize>::Matrix;
  const int size = static_cast<int>(block.rows());
  if (full_rank) {
    if constexpr (kSize > 0 && kSize < 5) {
      return block.inverse();
    } else {
      return block.template selfadjointView<Eigen::Upper>().llt().solve(BlockMatrix::Identity(size, size));
    }
  }
  return pseudoInversePsdBlock(block);
}

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
