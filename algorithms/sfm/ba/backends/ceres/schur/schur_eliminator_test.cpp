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
#include "algorithms/sfm/ba/backends/ceres/schur/testing/schur_test_helpers.h"
#include "base/testing/scoped_environment.h"
#include "ceres/block_random_access_dense_matrix.h"
#include "ceres/block_random_access_diagonal_matrix.h"
#include "ceres/block_random_access_sparse_matrix.h"
#include "ceres/context_impl.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend {
namespace {

namespace ci = ceres::internal;
using halvestra::testing::ScopedEnvironment;
using testing::asOurs;
using testing::BlockSparseProblem;
using testing::createPristineSchurEliminator;
using testing::eliminatorOptions;
using testing::makeBlockProblem;
using testing::makeRandomBlockProblem;
using testing::occurrences;
using testing::RandomBlockProblemConfig;
using testing::retainedBlockSizes;
using testing::RowBlockSpec;
using testing::schurBlockPairs;
using testing::stderrOf;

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

// A problem for the private accumulators: `hot` f blocks (sizes 2, 3, 1, 4, 2, ...) referenced by both
// row blocks of every chunk, so that from 128 chunks on they reach the row threshold of 256; three
// "cold" f blocks of size 3, cold block j only in the chunks c with c % 4 == j; a free f block only in
// the rows without an e block. E blocks of 1, 2 and 3 in turn, row blocks of 2.
BlockSparseProblem privateAccumulationProblem(int chunks, int hot, std::uint64_t seed) {
  std::vector<int> sizes;
  for (int c = 0; c < chunks; ++c) {
    sizes.push_back(1 + c % 3);
  }
  const int first_hot = chunks;
  const int hot_sizes[] = {2, 3, 1, 4, 2, 3, 1, 2};
  for (int h = 0; h < hot; ++h) {
    sizes.push_back(hot_sizes[h % 8]);
  }
  const int first_cold = first_hot + hot;
  sizes.insert(sizes.end(), {3, 3, 3});
  const int free_block = first_cold + 3;
  sizes.push_back(2);

  std::vector<RowBlockSpec> rows;
  for (int c = 0; c < chunks; ++c) {
    for (int k = 0; k < 2; ++k) {
      RowBlockSpec row;
      row.blocks.push_back(c);
      for (int h = 0; h < hot; ++h) {
        row.blocks.push_back(first_hot + h);
      }
      if (k == 0 && c % 4 < 3) {
        row.blocks.push_back(first_cold + c % 4);
      }
      rows.push_back(row);
    }
  }
  rows.push_back({2, {hot > 0 ? first_hot : first_cold, free_block}});
  rows.push_back({2, {first_cold, first_cold + 2, free_block}});
  rows.push_back({1, {free_block}});
  return makeBlockProblem(sizes, chunks, rows, seed);
}

// Both switches as given for the life of the object.
struct Switches {
  Switches(const char* rhs, const char* hot) : rhs_(kRhs, rhs), hot_(kHot, hot) {}
  static constexpr const char* kRhs = "HALVESTRA_CERES_PRIVATE_RHS";
  static constexpr const char* kHot = "HALVESTRA_CERES_PRIVATE_HOT_LHS";
  ScopedEnvironment rhs_;
  ScopedEnvironment hot_;
};

std::unique_ptr<SchurEliminatorCommon> makeOurs(const SchurBlockSizes& sizes, int threads, ci::ContextImpl* context) {
  return asOurs(CreateSchurEliminator(eliminatorOptions(sizes, threads, context)));
}

// Two to eight threads with private right-hand sides and private hot cells: the dense reduced system,
// right-hand side and back substitution to 1e-12, on the reduced-matrix forms of Ceres's solvers
// (sparse, dense) and of its Schur-Jacobi preconditioner (block-diagonal, without a right-hand side).
TEST(SchurEliminatorPrivateAccumulation, MatchesTheDenseReferenceAtTwoToEightThreads) {
  const Switches switches("1", "1");
  const BlockSparseProblem problem = privateAccumulationProblem(130, 5, 3);
  const std::vector<double> z(reducedSize(problem), -0.75);
  ci::ContextImpl context;
  context.EnsureMinimumThreads(8);
  for (const bool with_d : {false, true}) {
    const double* D = with_d ? problem.D.data() : nullptr;
    const DenseReference reference = denseReference(problem, D, z);
    for (const int threads : {2, 3, 4, 8}) {
      for (const LhsKind kind : {LhsKind::Sparse, LhsKind::Dense, LhsKind::Diagonal}) {
        const bool with_rhs = kind != LhsKind::Diagonal;
        const std::string label = std::to_string(threads) + " threads, lhs kind " +
                                  std::to_string(static_cast<int>(kind)) + (with_d ? ", D" : "");
        const std::unique_ptr<SchurEliminatorCommon> ours = makeOurs({2, -1, -1}, threads, &context);
        Elimination result;
        stderrOf([&]() { result = eliminate(ours.get(), problem, kind, D, with_rhs, z); });
        EXPECT_EQ(ours->hotBlocks(), (std::vector<int>{0, 1, 2, 3, 4})) << label;
        ASSERT_NE(ours->privateSchurLookup(), nullptr) << label;
        EXPECT_EQ(ours->hotWorkerMatrixCount(), static_cast<std::size_t>(threads)) << label;
        EXPECT_EQ(ours->privateRhsSize(), with_rhs ? threads * reducedSize(problem) : 0U) << label;
        expectNearReference(result, reference, problem, kind, with_rhs, label);
      }
    }
  }
}

// The private sums are added in work-item order, and each work item's chunks are fixed by the chunk
// count and the thread count, so repeated runs at four threads give the same bits. (Here every f
// block that two work items reach is hot: each cold block lies in the chunks of one work item. The
// shared cells of an f block that is not hot are still added in the order the threads get there.)
TEST(SchurEliminatorPrivateAccumulation, FourThreadsRepeatBitForBit) {
  const Switches switches("1", "1");
  const BlockSparseProblem problem = privateAccumulationProblem(130, 5, 4);
  const std::vector<double> z(reducedSize(problem), 0.25);
  ci::ContextImpl context;
  context.EnsureMinimumThreads(4);
  Elimination first;
  for (int run = 0; run < 12; ++run) {
    const std::unique_ptr<SchurEliminatorCommon> ours = makeOurs({2, -1, -1}, 4, &context);
    Elimination result;
    stderrOf([&]() { result = eliminate(ours.get(), problem, LhsKind::Sparse, problem.D.data(), true, z); });
    if (run == 0) {
      first = result;
      continue;
    }
    EXPECT_TRUE(sameBits(result.lhs, first.lhs)) << "run " << run;
    EXPECT_TRUE(sameBits(result.rhs, first.rhs)) << "run " << run;
    EXPECT_TRUE(sameBits(result.y, first.y)) << "run " << run;
  }
}

// With both switches "0" four threads take Ceres's shared path: no private store, no preallocation
// line, and the bits of Ceres's own eliminator at four threads (each f block lies in the chunks of one
// work item, so the shared sums do not depend on timing).
TEST(SchurEliminatorPrivateAccumulation, SwitchesOffReproduceTheSharedPathBitForBit) {
  const Switches switches("0", "0");
  const BlockSparseProblem problem = privateAccumulationProblem(40, 0, 5);
  const std::vector<double> z(reducedSize(problem), 1.5);
  ci::ContextImpl context;
  context.EnsureMinimumThreads(4);
  const std::unique_ptr<SchurEliminatorCommon> ours = makeOurs({2, -1, -1}, 4, &context);
  Elimination result;
  const std::string logged =
      stderrOf([&]() { result = eliminate(ours.get(), problem, LhsKind::Sparse, problem.D.data(), true, z); });
  EXPECT_FALSE(ours->privateRhsEnabled());
  EXPECT_TRUE(ours->hotBlocks().empty());
  EXPECT_EQ(ours->privateSchurLookup(), nullptr);
  EXPECT_EQ(ours->privateRhsSize(), 0U);
  EXPECT_EQ(logged.find("preallocate"), std::string::npos) << logged;
  EXPECT_NE(logged.find("rhs_policy=original_shared"), std::string::npos) << logged;

  const std::unique_ptr<ci::SchurEliminatorBase> pristine =
      createPristineSchurEliminator(eliminatorOptions({2, -1, -1}, 4, &context));
  const Elimination ceres = eliminate(pristine.get(), problem, LhsKind::Sparse, problem.D.data(), true, z);
  EXPECT_TRUE(sameBits(result.lhs, ceres.lhs));
  EXPECT_TRUE(sameBits(result.rhs, ceres.rhs));
  EXPECT_TRUE(sameBits(result.y, ceres.y));
}

// The private stores are allocated, and their lines written, by the first Eliminate of an epoch that
// needs them (the right-hand sides by the first one with a rhs); later calls reuse them; Init starts a
// new epoch. A reduced system of another size within an epoch is refused.
TEST(SchurEliminatorPrivateAccumulation, AllocatesOncePerEpoch) {
  const Switches switches("1", "1");
  const BlockSparseProblem problem = privateAccumulationProblem(130, 5, 6);
  const int rows = static_cast<int>(reducedSize(problem));
  ci::ContextImpl context;
  context.EnsureMinimumThreads(4);
  const std::unique_ptr<SchurEliminatorCommon> ours = makeOurs({2, -1, -1}, 4, &context);
  const std::unique_ptr<ci::BlockRandomAccessMatrix> lhs = makeLhs(LhsKind::Sparse, problem);
  std::vector<double> rhs(static_cast<std::size_t>(rows));
  const ci::BlockSparseMatrixData A(*problem.A);
  const auto eliminateOnce = [&](bool with_rhs) {
    return stderrOf([&]() {
      ours->Eliminate(A, with_rhs ? problem.b.data() : nullptr, problem.D.data(), lhs.get(),
                      with_rhs ? rhs.data() : nullptr);
    });
  };
  const std::string rhs_line = "[ceres-private-rhs] preallocate rows=" + std::to_string(rows) +
                               " workers=4 bytes=" + std::to_string(32 * rows) + " later_iterations_reuse=1\n";

  for (int epoch = 0; epoch < 2; ++epoch) {
    stderrOf([&]() { ours->Init(problem.num_eliminate_blocks, true, problem.A->block_structure()); });
    EXPECT_EQ(ours->privateSchurLookup(), nullptr);
    EXPECT_EQ(ours->privateRhsSize(), 0U);

    const std::string preconditioner = eliminateOnce(false);
    ASSERT_NE(ours->privateSchurLookup(), nullptr);
    const std::size_t cells = ours->privateSchurLookup()->private_cells.size();
    const std::uint64_t scalars = ours->privateSchurLookup()->scalars_per_worker;
    const std::string hot_line = "[ceres-hot-schur] preallocate cells=" + std::to_string(cells) +
                                 " scalars_per_worker=" + std::to_string(scalars) + " workers=4 numeric_and_cell_bytes=" +
                                 std::to_string(4 * (8 * scalars + 88 * cells)) +
                                 " allocation_before_first_parallel_elimination=1 later_iterations_reuse=1\n";
    EXPECT_EQ(preconditioner, hot_line) << epoch;
    EXPECT_EQ(ours->privateRhsSize(), 0U);

    EXPECT_EQ(eliminateOnce(true), rhs_line) << epoch;
    EXPECT_EQ(ours->privateRhsSize(), 4U * rows);
    EXPECT_EQ(eliminateOnce(true), "") << epoch;
    EXPECT_EQ(eliminateOnce(false), "") << epoch;
  }

  // Another reduced size without Init: the hot lookup notices first; without hot cells, the rhs.
  std::vector<int> sizes = retainedBlockSizes(problem);
  sizes.push_back(1);
  ci::BlockRandomAccessDenseMatrix larger(sizes);
  std::vector<double> larger_rhs(static_cast<std::size_t>(larger.num_rows()));
  const auto refusal = [&]() -> std::string {
    try {
      ours->Eliminate(A, problem.b.data(), nullptr, &larger, larger_rhs.data());
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "";
  };
  EXPECT_EQ(refusal(), "private Schur base dimensions changed");
  const ScopedEnvironment hot_off(Switches::kHot, "0");
  stderrOf([&]() { ours->Init(problem.num_eliminate_blocks, true, problem.A->block_structure()); });
  eliminateOnce(true);
  EXPECT_EQ(refusal(), "diagnostic private RHS topology changed without Init");
}

// 16 hot f blocks among `retained` f blocks of size 1 (the others referenced by no row), 64 chunks.
BlockSparseProblem manyRetainedBlocksProblem(int retained) {
  std::vector<int> sizes(64 + static_cast<std::size_t>(retained), 1);
  std::vector<RowBlockSpec> rows;
  for (int e = 0; e < 64; ++e) {
    for (int k = 0; k < 4; ++k) {
      RowBlockSpec row{1, {e}};
      for (int h = 0; h < 16; ++h) {
        row.blocks.push_back(64 + h * 97);
      }
      rows.push_back(row);
    }
  }
  return makeBlockProblem(sizes, 64, rows, 11);
}

// With 32 threads the private right-hand sides may hold 262,144 rows each (64 MiB in all), and 16 hot
// blocks may face 262,144 f blocks (a pair table of 16 MiB). One f block more reaches both bounds: the
// eliminator logs each once and runs the epoch on the shared path, which still gives the reduced system.
TEST(SchurEliminatorPrivateAccumulation, CapsFallBackToTheSharedPathForTheEpoch) {
  const Switches switches("1", "1");
  ci::ContextImpl context;
  context.EnsureMinimumThreads(32);
  for (const int retained : {262144, 262145}) {
    const bool over = retained > 262144;
    const std::string label = std::to_string(retained) + " f blocks";
    const BlockSparseProblem problem = manyRetainedBlocksProblem(retained);
    const ci::BlockSparseMatrixData A(*problem.A);
    const auto run = [&](SchurEliminatorCommon* eliminator, int calls, ci::BlockRandomAccessSparseMatrix* lhs,
                         std::vector<double>* rhs) {
      return stderrOf([&]() {
        eliminator->Init(problem.num_eliminate_blocks, true, problem.A->block_structure());
        for (int call = 0; call < calls; ++call) {
          eliminator->Eliminate(A, problem.b.data(), problem.D.data(), lhs, rhs->data());
        }
      });
    };
    const std::set<std::pair<int, int>> pairs = schurBlockPairs(problem);
    ci::BlockRandomAccessSparseMatrix lhs(retainedBlockSizes(problem), pairs);
    std::vector<double> rhs(static_cast<std::size_t>(lhs.num_rows()));
    const std::unique_ptr<SchurEliminatorCommon> ours = makeOurs({1, 1, 1}, 32, &context);
    const std::string logged = run(ours.get(), 2, &lhs, &rhs);
    EXPECT_EQ(ours->hotBlocks().size(), 16U) << label;
    EXPECT_EQ(ours->hotSharedForEpoch(), over) << label;
    EXPECT_EQ(ours->privateRhsSharedForEpoch(), over) << label;
    EXPECT_EQ(occurrences(logged, "[ceres-hot-schur] cap_reached reason=\"diagnostic hot Schur lookup exceeds 16 MiB "
                                  "scope\" hot_blocks=16 workers=32 fallback=original_shared until_next_init=1\n"),
              over ? 1U : 0U)
        << label << ": " << logged;
    EXPECT_EQ(occurrences(logged, "[ceres-private-rhs] cap_reached reason=\"diagnostic private RHS exceeds 64 MiB "
                                  "scope\" rows=262145 workers=32 bytes=67109120 fallback=original_shared "
                                  "until_next_init=1\n"),
              over ? 1U : 0U)
        << label << ": " << logged;
    EXPECT_EQ(occurrences(logged, "preallocate"), over ? 0U : 2U) << label << ": " << logged;
    EXPECT_EQ(ours->privateSchurLookup() != nullptr, !over) << label;
    EXPECT_EQ(ours->privateRhsSize(), over ? 0U : 32U * 262144U) << label;

    ci::BlockRandomAccessSparseMatrix serial_lhs(retainedBlockSizes(problem), pairs);
    std::vector<double> serial_rhs(rhs.size());
    const std::unique_ptr<SchurEliminatorCommon> serial = makeOurs({1, 1, 1}, 1, &context);
    run(serial.get(), 1, &serial_lhs, &serial_rhs);
    const ci::TripletSparseMatrix* values = lhs.matrix();
    const ci::TripletSparseMatrix* serial_values = serial_lhs.matrix();
    ASSERT_EQ(values->num_nonzeros(), serial_values->num_nonzeros());
    double worst = 0.0;
    double scale = 1.0;
    for (int i = 0; i < values->num_nonzeros(); ++i) {
      worst = std::max(worst, std::fabs(values->values()[i] - serial_values->values()[i]));
      scale = std::max(scale, std::fabs(serial_values->values()[i]));
    }
    for (std::size_t i = 0; i < rhs.size(); ++i) {
      worst = std::max(worst, std::fabs(rhs[i] - serial_rhs[i]));
      scale = std::max(scale, std::fabs(serial_rhs[i]));
    }
    EXPECT_LT(worst, 1e-12 * scale) << label;
  }
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
