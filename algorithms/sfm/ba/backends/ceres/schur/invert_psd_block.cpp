#include "algorithms/sfm/ba/backends/ceres/schur/invert_psd_block.h"

#include <Eigen/SVD>

namespace halvestra::algorithms::sfm::ba::ceres_backend {

DynamicRowMajorMatrix pseudoInversePsdBlock(const DynamicRowMajorMatrix& block) {
  const Eigen::Index size = block.rows();
  // Eigen's solve drops the singular values below max(s_max * size * epsilon, smallest normal).
  const Eigen::JacobiSVD<DynamicRowMajorMatrix> svd(block, Eigen::ComputeThinU | Eigen::ComputeThinV);
  return svd.solve(DynamicRowMajorMatrix::Identity(size, size));
}

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
