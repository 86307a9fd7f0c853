#include "algorithms/sfm/ba/backends/ceres/schur/schur_eliminator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "algorithms/sfm/ba/backends/ceres/schur/testing/block_sparse_problem.h"
#include "algorithms/sfm/ba/backends/ceres/schur/testing/pristine_schur_eliminator.h"
#include "ceres/block_random_access_dense_matrix.h"
#include "ceres/block_random_access_diagonal_matrix.h"
#include "ceres/block_random_access_sparse_matrix.h"
#include "ceres/context_impl.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend {
namespace {

namespace ci = ceres::internal;
using testing::BlockSparseProblem;
using testing::createPristineSchurEliminator;
using testing::eliminatorOptions;
using testing::makeRandomBlockProblem;
using testing::RandomBlockProblemConfig;
using testing::retainedBlockSizes;
using testing::schurBlockPairs;

using LongMatrix = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
using LongVector = Eigen::Matrix<long double, Eigen::Dynamic, 1>;

std::string tripleText(const SchurBlockSizes& sizes) {
  std::ostringstream text;
  text << "<" << sizes.row_block_size << "," << sizes.e_block_size << "," << sizes.f_block_size << ">";
  return text.str();
}

// The reduced system and the back substitution computed densely in long double:
//   S = F'F + Df^2 - F'E (E'E + De^2)^-1 E'F,  r = F'b - F'E (E'E + De^2)^-1 E'b,
//   y = (E'E + De^2)^-1 E'(b - F z).
struct DenseReference {
  LongMatrix S;
  LongVector r;
  LongVector y;  // the e-block part of the solution for z
};

DenseReference denseReference(const BlockSparseProblem& problem, const double* D, const std::vector<double>& z) {
  const ci::CompressedRowBlockStructure* bs = problem.A->block_structure();
  const int e_columns = bs->cols[problem.num_eliminate_blocks].position;
  const int columns = problem.A->num_cols();
  LongMatrix J = LongMatrix::Zero(problem.A->num_rows(), columns);
  for (const ci::CompressedRow& row : bs->rows) {
    for (const ci::Cell& cell : row.cells) {
      const ci::Block& col = bs->cols[cell.block_id];
      for (int i = 0; i < row.block.size; ++i) {
        for (int j = 0; j < col.size; ++j) {
          J(row.block.position + i, col.position + j) = problem.A->values()[cell.position + i * col.size + j];
        }
      }
    }
  }
  LongVector b(problem.A->num_rows());
  for (int i = 0; i < b.size(); ++i) {
    b(i) = problem.b[i];
  }
  LongMatrix N = J.transpose() * J;
  if (D != nullptr) {
    for (int i = 0; i < columns; ++i) {
      N(i, i) += static_cast<long double>(D[i]) * D[i];
    }
  }
  const LongVector g = J.transpose() * b;
  const int f_columns = columns - e_columns;
  const LongMatrix ete_inverse = N.topLeftCorner(e_columns, e_columns).inverse();
  const LongMatrix etf = N.topRightCorner(e_columns, f_columns);
  DenseReference reference;
  reference.S = N.bottomRightCorner(f_columns, f_columns) - etf.transpose() * ete_inverse * etf;
  reference.r = g.tail(f_columns) - etf.transpose() * ete_inverse * g.head(e_columns);
  LongVector zl(f_columns);
  for (int i = 0; i < f_columns; ++i) {
    zl(i) = z[i];
  }
  reference.y = ete_inverse * (g.head(e_columns) - etf * zl);
  return reference;
}

// The upper block triangle of a reduced matrix (the part the eliminator fills), densely; blocks the
// matrix does not hold are zero.
LongMatrix upperBlocks(ci::BlockRandomAccessMatrix* lhs, const std::vector<int>& sizes) {
  std::vector<int> offsets(sizes.size() + 1, 0);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    offsets[i + 1] = offsets[i] + sizes[i];
  }
  LongMatrix dense = LongMatrix::Zero(offsets.back(), offsets.back());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    for (std::size_t j = i; j < sizes.size(); ++j) {
      int r = 0;
      int c = 0;
      int row_stride = 0;
      int col_stride = 0;
      const ci::CellInfo* cell =
          lhs->GetCell(static_cast<int>(i), static_cast<int>(j), &r, &c, &row_stride, &col_stride);
      if (cell == nullptr) {
        continue;
      }
      for (int a = 0; a < sizes[i]; ++a) {
        for (int k = 0; k < sizes[j]; ++k) {
          dense(offsets[i] + a, offsets[j] + k) = cell->values[(r + a) * col_stride + c + k];
        }
      }
    }
  }
  return dense;
}

// The values of every block of the upper triangle as raw doubles, for bitwise comparison.
std::vector<double> upperBlockValues(ci::BlockRandomAccessMatrix* lhs, const std::vector<int>& sizes) {
  const LongMatrix dense = upperBlocks(lhs, sizes);
  std::vector<double> values;
  for (int i = 0; i < dense.rows(); ++i) {
    for (int j = 0; j < dense.cols(); ++j) {
      values.push_back(static_cast<double>(dense(i, j)));
    }
  }
  return values;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

enum class LhsKind { Sparse, Dense, Diagonal };

std::unique_ptr<ci::BlockRandomAccessMatrix> makeLhs(LhsKind kind, const BlockSparseProblem& problem) {
  switch (kind) {
    case LhsKind::Sparse:
      return std::make_unique<ci::BlockRandomAccessSparseMatrix>(retainedBlockSizes(problem),
                                                                 schurBlockPairs(problem));
    case LhsKind::Dense:
      return std::make_unique<ci::BlockRandomAccessDenseMatrix>(retainedBlockSizes(problem));
    case LhsKind::Diagonal:
      return std::make_unique<ci::BlockRandomAccessDiagonalMatrix>(retainedBlockSizes(problem));
  }
  return nullptr;
}

// One elimination and back substitution: the reduced matrix's upper blocks, the rhs and y.
struct Elimination {
  std::vector<double> lhs;
  std::vector<double> rhs;
  std::vector<double> y;
  LongMatrix dense_lhs;
};

Elimination eliminate(ci::SchurEliminatorBase* eliminator, const BlockSparseProblem& problem, LhsKind kind,
                      const double* D, bool with_rhs, const std::vector<double>& z) {
  eliminator->Init(problem.num_eliminate_blocks, true, problem.A->block_structure());
  const std::unique_ptr<ci::BlockRandomAccessMatrix> lhs = makeLhs(kind, problem);
  Elimination result;
  // Leftovers from an earlier use must not survive: start from garbage.
  std::vector<double> rhs(static_cast<std::size_t>(lhs->num_rows()), 12345.0);
  const ci::BlockSparseMatrixData A(*problem.A);
  eliminator->Eliminate(A, with_rhs ? problem.b.data() : nullptr, D, lhs.get(), with_rhs ? rhs.data() : nullptr);
  const std::vector<int> sizes = retainedBlockSizes(problem);
  result.lhs = upperBlockValues(lhs.get(), sizes);
  result.dense_lhs = upperBlocks(lhs.get(), sizes);
  if (with_rhs) {
    result.rhs = rhs;
  }
  // Back substitution against z placed in the tail of y, as Ceres's solver calls it.
  std::vector<double> y(static_cast<std::size_t>(problem.A->num_cols()), 0.0);
  std::copy(z.begin(), z.end(), y.end() - static_cast<std::ptrdiff_t>(z.size()));
  eliminator->BackSubstitute(A, problem.b.data(), D, y.data() + (y.size() - z.size()), y.data());
  result.y = y;
  return result;
}

void expectNearReference(const Elimination& ours, const DenseReference& reference, const BlockSparseProblem& problem,
                         LhsKind kind, bool with_rhs, const std::string& label) {
  const long double scale = 1.0L + reference.S.cwiseAbs().maxCoeff();
  // The eliminator fills the upper block triangle, diagonal blocks in full; a block-diagonal matrix
  // holds the diagonal blocks only.
  const std::vector<int> sizes = retainedBlockSizes(problem);
  LongMatrix expected = LongMatrix::Zero(reference.S.rows(), reference.S.cols());
  int row_offset = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    int col_offset = row_offset;
    for (std::size_t j = i; j < sizes.size() && (j == i || kind != LhsKind::Diagonal); ++j) {
      expected.block(row_offset, col_offset, sizes[i], sizes[j]) =
          reference.S.block(row_offset, col_offset, sizes[i], sizes[j]);
      col_offset += sizes[j];
    }
    row_offset += sizes[i];
  }
  EXPECT_LT((ours.dense_lhs - expected).cwiseAbs().maxCoeff(), 1e-12L * scale) << label;
  if (with_rhs) {
    long double worst = 0.0L;
    for (int i = 0; i < reference.r.size(); ++i) {
      worst = std::max(worst, std::fabs(static_cast<long double>(ours.rhs[i]) - reference.r(i)));
    }
    EXPECT_LT(worst, 1e-12L * (1.0L + reference.r.cwiseAbs().maxCoeff())) << label;
  }
  long double worst_y = 0.0L;
  for (int i = 0; i < reference.y.size(); ++i) {
    worst_y = std::max(worst_y, std::fabs(static_cast<long double>(ours.y[i]) - reference.y(i)));
  }
  EXPECT_LT(worst_y, 1e-12L * (1.0L + reference.y.cwiseAbs().maxCoeff())) << label;
}

std::size_t reducedSize(const BlockSparseProblem& problem) {
  const std::vector<int> sizes = retainedBlockSizes(problem);
  return static_cast<std::size_t>(std::accumulate(sizes.begin(), sizes.end(), 0));
}

RandomBlockProblemConfig configFor(const SchurBlockSizes& sizes, std::uint64_t seed) {
  RandomBlockProblemConfig config;
  config.sizes = sizes;
  config.seed = seed;
  return config;
}

class SchurEliminatorVariants : public ::testing::TestWithParam<SchurBlockSizes> {};

// Every variant, and <3,3,4> (which gets <d,d,d>), with and without D and the right-hand side, on a
// random problem of its sizes: the factory picks the variant; one thread matches Ceres's own eliminator
// bit for bit; one and four threads match the dense reduced system, right-hand side and back
// substitution to 1e-12; four threads back-substitute the same bits as one.
TEST_P(SchurEliminatorVariants, MatchDenseReferenceAndCeresBitForBit) {
  const SchurBlockSizes requested = GetParam();
  const SchurBlockSizes expected_variant =
      kSchurEliminatorVariants[selectSchurEliminatorVariant(requested)];
  ci::ContextImpl context;
  context.EnsureMinimumThreads(4);
  for (std::uint64_t seed = 1; seed <= 2; ++seed) {
    const BlockSparseProblem problem = makeRandomBlockProblem(configFor(requested, seed));
    std::vector<double> z(reducedSize(problem));
    for (std::size_t i = 0; i < z.size(); ++i) {
      z[i] = std::sin(static_cast<double>(i) + 0.25 * static_cast<double>(seed));
    }
    for (const bool with_d : {false, true}) {
      const double* D = with_d ? problem.D.data() : nullptr;
      const DenseReference reference = denseReference(problem, D, z);
      for (const bool with_rhs : {false, true}) {
        const std::string label = tripleText(requested) + " seed " + std::to_string(seed) + (with_d ? " D" : "") +
                                  (with_rhs ? " rhs" : "");
        const std::unique_ptr<ci::SchurEliminatorBase> ours =
            CreateSchurEliminator(eliminatorOptions(requested, 1, &context));
        ASSERT_EQ(schurEliminatorBlockSizes(*ours), expected_variant) << label;
        const std::unique_ptr<ci::SchurEliminatorBase> pristine =
            createPristineSchurEliminator(eliminatorOptions(requested, 1, &context));
        ASSERT_FALSE(schurEliminatorBlockSizes(*pristine).has_value());

        const Elimination one = eliminate(ours.get(), problem, LhsKind::Sparse, D, with_rhs, z);
        const Elimination ceres = eliminate(pristine.get(), problem, LhsKind::Sparse, D, with_rhs, z);
        EXPECT_TRUE(sameBits(one.lhs, ceres.lhs)) << label;
        EXPECT_TRUE(sameBits(one.rhs, ceres.rhs)) << label;
        EXPECT_TRUE(sameBits(one.y, ceres.y)) << label;
        expectNearReference(one, reference, problem, LhsKind::Sparse, with_rhs, label);

        const std::unique_ptr<ci::SchurEliminatorBase> threaded =
            CreateSchurEliminator(eliminatorOptions(requested, 4, &context));
        const Elimination four = eliminate(threaded.get(), problem, LhsKind::Sparse, D, with_rhs, z);
        expectNearReference(four, reference, problem, LhsKind::Sparse, with_rhs, label + " 4 threads");
        EXPECT_TRUE(sameBits(four.y, one.y)) << label;
      }
    }
  }
}

std::string variantName(const ::testing::TestParamInfo<SchurBlockSizes>& info) {
  const auto part = [](int size) { return size < 0 ? std::string("d") : std::to_string(size); };
  return part(info.param.row_block_size) + "_" + part(info.param.e_block_size) + "_" + part(info.param.f_block_size);
}

std::vector<SchurBlockSizes> variantsAndOneWithout() {
  std::vector<SchurBlockSizes> cases(kSchurEliminatorVariants.begin(), kSchurEliminatorVariants.end());
  cases.push_back({3, 3, 4});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(AllBlockSizes, SchurEliminatorVariants, ::testing::ValuesIn(variantsAndOneWithout()),
                         variantName);

// The reduced-matrix forms of Ceres's solvers and preconditioners: a dense matrix (dense Schur) and a
// block-diagonal one (Schur-Jacobi, whose off-diagonal pairs the eliminator must skip), at one and
// three threads.
TEST(SchurEliminator, DenseAndBlockDiagonalReducedMatrices) {
  ci::ContextImpl context;
  context.EnsureMinimumThreads(3);
  for (const SchurBlockSizes sizes : {SchurBlockSizes{2, 3, 6}, SchurBlockSizes{-1, -1, -1}}) {
    const BlockSparseProblem problem = makeRandomBlockProblem(configFor(sizes, 5));
    const std::vector<double> z(reducedSize(problem), 0.5);
    const DenseReference reference = denseReference(problem, problem.D.data(), z);
    for (const LhsKind kind : {LhsKind::Dense, LhsKind::Diagonal}) {
      for (const int threads : {1, 3}) {
        const std::string label = tripleText(sizes) + (kind == LhsKind::Dense ? " dense" : " diagonal") + " " +
                                  std::to_string(threads) + " threads";
        const std::unique_ptr<ci::SchurEliminatorBase> ours =
            CreateSchurEliminator(eliminatorOptions(sizes, threads, &context));
        const Elimination result = eliminate(ours.get(), problem, kind, problem.D.data(), kind == LhsKind::Dense, z);
        expectNearReference(result, reference, problem, kind, kind == LhsKind::Dense, label);
        if (threads == 1) {
          const std::unique_ptr<ci::SchurEliminatorBase> pristine =
              createPristineSchurEliminator(eliminatorOptions(sizes, 1, &context));
          const Elimination ceres =
              eliminate(pristine.get(), problem, kind, problem.D.data(), kind == LhsKind::Dense, z);
          EXPECT_TRUE(sameBits(result.lhs, ceres.lhs)) << label;
          EXPECT_TRUE(sameBits(result.rhs, ceres.rhs)) << label;
        }
      }
    }
  }
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
