#include "algorithms/sfm/ba/backends/ceres/schur/invert_psd_block.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace halvestra::algorithms::sfm::ba::ceres_backend {
namespace {

// A random symmetric positive definite block: A'A + I over a square A.
DynamicRowMajorMatrix randomPositiveDefinite(int size, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  DynamicRowMajorMatrix a(size, size);
  for (int i = 0; i < size; ++i) {
    for (int j = 0; j < size; ++j) {
      a(i, j) = value(engine);
    }
  }
  return a.transpose() * a + DynamicRowMajorMatrix::Identity(size, size);
}

template <int kSize>
void expectInverse(const DynamicRowMajorMatrix& block) {
  const typename ceres::EigenTypes<kSize, kSize>::Matrix fixed = block;
  const DynamicRowMajorMatrix inverse = InvertPsdBlock<kSize>(true, fixed);
  const int size = static_cast<int>(block.rows());
  EXPECT_LT((inverse * block - DynamicRowMajorMatrix::Identity(size, size)).cwiseAbs().maxCoeff(), 1e-12)
      << "size " << size << " compile-time " << kSize;
}

// Compile-time sizes 2 to 4 take the closed form, every other size the Cholesky route; both invert.
TEST(InvertPsdBlock, InvertsPositiveDefiniteBlocksOfEverySize) {
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    expectInverse<2>(randomPositiveDefinite(2, seed));
    expectInverse<3>(randomPositiveDefinite(3, seed));
    expectInverse<4>(randomPositiveDefinite(4, seed));
    for (const int size : {1, 2, 3, 4, 5, 8, 9}) {
      expectInverse<Eigen::Dynamic>(randomPositiveDefinite(size, seed));
    }
  }
}

// The closed 2 x 2 form: one reciprocal of m11 m00 - m01 m10, each entry times it.
TEST(InvertPsdBlock, TwoByTwoClosedFormBitForBit) {
  Eigen::Matrix2d m;
  m << 2.5, 0.3, 0.3, 1.7;
  const Eigen::Matrix2d inverse = InvertPsdBlock<2>(true, m);
  const double q = 1.0 / (m(1, 1) * m(0, 0) - m(0, 1) * m(1, 0));
  EXPECT_EQ(inverse(0, 0), q * m(1, 1));
  EXPECT_EQ(inverse(0, 1), -m(0, 1) * q);
  EXPECT_EQ(inverse(1, 0), -m(1, 0) * q);
  EXPECT_EQ(inverse(1, 1), q * m(0, 0));
}

// Without the full-rank promise the pseudo-inverse stays finite on singular blocks: M m M = M,
// m M m = m, and an all-zero block gives an all-zero inverse.
TEST(InvertPsdBlock, PseudoInverseOfSingularBlocks) {
  Eigen::Vector3d v(1.0, -2.0, 0.5);
  const Eigen::Matrix3d rank_one = v * v.transpose();
  const Eigen::Matrix3d pseudo = InvertPsdBlock<3>(false, rank_one);
  ASSERT_TRUE(pseudo.allFinite());
  EXPECT_LT((rank_one * pseudo * rank_one - rank_one).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT((pseudo * rank_one * pseudo - pseudo).cwiseAbs().maxCoeff(), 1e-12);

  const DynamicRowMajorMatrix zero = DynamicRowMajorMatrix::Zero(5, 5);
  const DynamicRowMajorMatrix zero_inverse = InvertPsdBlock<Eigen::Dynamic>(false, zero);
  EXPECT_EQ(zero_inverse.cwiseAbs().maxCoeff(), 0.0);

  // A regular block: the pseudo-inverse is the inverse.
  const DynamicRowMajorMatrix regular = randomPositiveDefinite(4, 11);
  const Eigen::Matrix4d regular_fixed = regular;
  EXPECT_LT((InvertPsdBlock<4>(false, regular_fixed) - InvertPsdBlock<4>(true, regular_fixed)).cwiseAbs().maxCoeff(),
            1e-12);
}

// The full-rank route tests nothing: a singular block gives non-finite entries, not an error.
TEST(InvertPsdBlock, FullRankRouteDoesNotTestTheRank) {
  Eigen::Matrix2d singular;
  singular << 1.0, 2.0, 2.0, 4.0;
  EXPECT_FALSE(InvertPsdBlock<2>(true, singular).allFinite());
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
