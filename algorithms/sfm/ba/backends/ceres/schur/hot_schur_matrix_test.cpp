#include "algorithms/sfm/ba/backends/ceres/schur/hot_schur_matrix.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ceres/block_random_access_dense_matrix.h"
#include "ceres/block_random_access_diagonal_matrix.h"
#include "ceres/block_random_access_sparse_matrix.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend {
namespace {

namespace ci = ceres::internal;

// The message of what `call` throws (empty when it returns), and whether it was a cap error.
struct Thrown {
  std::string message;
  bool cap = false;
};

Thrown thrownBy(const std::function<void()>& call) {
  try {
    call();
  } catch (const SchurWorkspaceCapError& error) {
    return {error.what(), true};
  } catch (const std::runtime_error& error) {
    return {error.what(), false};
  }
  return {};
}

// Four f blocks of sizes 2, 3, 1 and 4; the sparse base holds the diagonal and (0,1), (0,3), (1,3), (2,3).
class PrivateSchurLookupTest : public ::testing::Test {
 protected:
  const std::vector<int> sizes_ = {2, 3, 1, 4};
  const std::set<std::pair<int, int>> pairs_ = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {0, 1}, {0, 3}, {1, 3}, {2, 3}};
  ci::BlockRandomAccessSparseMatrix base_{sizes_, pairs_};

  ci::CellInfo* baseCell(int r, int c) {
    int row = 0;
    int col = 0;
    int row_stride = 0;
    int col_stride = 0;
    return base_.GetCell(r, c, &row, &col, &row_stride, &col_stride);
  }
};

// Hot blocks 1 and 3: every pair of the base with a hot member is private exactly once, in the order
// hot block 1 (its partners ascending), then hot block 3 without the pair already taken under 1.
TEST_F(PrivateSchurLookupTest, ListsEveryBasePairWithAHotBlockOnce) {
  const PrivateSchurLookup lookup(&base_, sizes_, {1, 3});
  EXPECT_EQ(lookup.dimension, 10);
  const std::vector<std::pair<int, int>> expected = {{0, 1}, {1, 1}, {1, 3}, {0, 3}, {2, 3}, {3, 3}};
  ASSERT_EQ(lookup.private_cells.size(), expected.size());
  std::uint64_t offset = 0;
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const PrivateSchurCell& cell = lookup.private_cells[k];
    EXPECT_EQ(std::make_pair(cell.row_block, cell.col_block), expected[k]) << k;
    EXPECT_EQ(cell.row_size, sizes_[cell.row_block]) << k;
    EXPECT_EQ(cell.col_size, sizes_[cell.col_block]) << k;
    EXPECT_EQ(cell.offset, offset) << k;
    EXPECT_EQ(cell.base_cell, baseCell(cell.row_block, cell.col_block)) << k;
    offset += static_cast<std::uint64_t>(cell.row_size) * cell.col_size;
  }
  EXPECT_EQ(lookup.scalars_per_worker, offset);
  EXPECT_EQ(lookup.scalars_per_worker, 6U + 9U + 12U + 8U + 4U + 16U);
  EXPECT_EQ(lookup.cellIndexOf(1, 3), 2);  // two hot blocks: keyed under the smaller
  EXPECT_EQ(lookup.cellIndexOf(1, 2), -1);  // the base has no cell
  EXPECT_EQ(lookup.cellIndexOf(0, 2), -1);  // no hot member
}

TEST_F(PrivateSchurLookupTest, WorkerMatrixAnswersPrivateCellsAndPassesTheRestOn) {
  PrivateSchurLookup lookup(&base_, sizes_, {1, 3});
  DiagnosticHotSchurMatrix worker(&lookup);
  EXPECT_EQ(worker.num_rows(), 10);
  EXPECT_EQ(worker.num_cols(), 10);
  int row = -1;
  int col = -1;
  int row_stride = -1;
  int col_stride = -1;

  // Private: the worker's own record at the cell's offset, strides = its size.
  ci::CellInfo* cell = worker.GetCell(1, 3, &row, &col, &row_stride, &col_stride);
  ASSERT_NE(cell, nullptr);
  EXPECT_NE(cell, baseCell(1, 3));
  EXPECT_EQ(cell->values, worker.values() + lookup.private_cells[2].offset);
  EXPECT_EQ(row, 0);
  EXPECT_EQ(col, 0);
  EXPECT_EQ(row_stride, 3);
  EXPECT_EQ(col_stride, 4);
  EXPECT_NE(worker.GetCell(1, 1, &row, &col, &row_stride, &col_stride), baseCell(1, 1));

  // Shared: the lower triangle, pairs without a hot member, hot pairs the base lacks.
  EXPECT_EQ(worker.GetCell(3, 1, &row, &col, &row_stride, &col_stride), baseCell(3, 1));
  EXPECT_EQ(worker.GetCell(0, 0, &row, &col, &row_stride, &col_stride), baseCell(0, 0));
  EXPECT_EQ(worker.GetCell(1, 2, &row, &col, &row_stride, &col_stride), nullptr);
  EXPECT_FALSE(lookup.invariant_failed.load());

  // Outside the lookup: null, and the flag that makes the merge refuse.
  for (const std::pair<int, int>& request : {std::pair{-1, 0}, std::pair{0, 4}, std::pair{4, 4}}) {
    lookup.invariant_failed = false;
    EXPECT_EQ(worker.GetCell(request.first, request.second, &row, &col, &row_stride, &col_stride), nullptr);
    EXPECT_TRUE(lookup.invariant_failed.load()) << request.first << "," << request.second;
  }
}

// Two workers' values are added into the base in worker order; SetZero clears only the worker.
TEST_F(PrivateSchurLookupTest, MergeAddsEveryWorkerIntoTheBase) {
  base_.SetZero();
  PrivateSchurLookup lookup(&base_, sizes_, {3});
  std::vector<std::unique_ptr<DiagnosticHotSchurMatrix>> workers;
  workers.push_back(std::make_unique<DiagnosticHotSchurMatrix>(&lookup));
  workers.push_back(std::make_unique<DiagnosticHotSchurMatrix>(&lookup));
  int row = 0;
  int col = 0;
  int row_stride = 0;
  int col_stride = 0;
  // Base (0,3) starts at 0.5 everywhere; worker 0 adds 1, worker 1 adds 2 to element (1, 2).
  ci::CellInfo* shared = baseCell(0, 3);
  const ci::CellInfo* shared_again = base_.GetCell(0, 3, &row, &col, &row_stride, &col_stride);
  ASSERT_EQ(shared, shared_again);
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 4; ++j) {
      shared->values[(row + i) * col_stride + col + j] = 0.5;
    }
  }
  workers[0]->GetCell(0, 3, &row, &col, &row_stride, &col_stride)->values[1 * 4 + 2] = 1.0;
  workers[1]->GetCell(0, 3, &row, &col, &row_stride, &col_stride)->values[1 * 4 + 2] = 2.0;
  workers[1]->GetCell(3, 3, &row, &col, &row_stride, &col_stride)->values[0] = 7.0;

  mergeHotSchurCells(lookup, workers);
  base_.GetCell(0, 3, &row, &col, &row_stride, &col_stride);
  EXPECT_EQ(shared->values[(row + 1) * col_stride + col + 2], 3.5);
  EXPECT_EQ(shared->values[(row + 0) * col_stride + col + 2], 0.5);
  const ci::CellInfo* diagonal = base_.GetCell(3, 3, &row, &col, &row_stride, &col_stride);
  EXPECT_EQ(diagonal->values[row * col_stride + col], 7.0);

  workers[1]->SetZero();
  for (std::uint64_t k = 0; k < lookup.scalars_per_worker; ++k) {
    EXPECT_EQ(workers[1]->values()[k], 0.0);
  }
  EXPECT_EQ(diagonal->values[row * col_stride + col], 7.0);
}

// bind follows a new base of the same layout and refuses one of another size or without a private cell.
TEST_F(PrivateSchurLookupTest, BindChecksTheNewBase) {
  PrivateSchurLookup lookup(&base_, sizes_, {1});
  ci::BlockRandomAccessSparseMatrix same(sizes_, pairs_);
  EXPECT_EQ(thrownBy([&]() { lookup.bind(&same); }).message, "");
  EXPECT_EQ(lookup.base, &same);
  int row = 0;
  int col = 0;
  int row_stride = 0;
  int col_stride = 0;
  EXPECT_EQ(lookup.private_cells[0].base_cell, same.GetCell(0, 1, &row, &col, &row_stride, &col_stride));

  ci::BlockRandomAccessSparseMatrix larger(std::vector<int>{2, 3, 1, 5}, pairs_);
  EXPECT_EQ(thrownBy([&]() { lookup.bind(&larger); }).message, "private Schur base dimensions changed");
  EXPECT_EQ(thrownBy([&]() { lookup.bind(nullptr); }).message, "private Schur base dimensions changed");

  ci::BlockRandomAccessSparseMatrix missing(sizes_, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {1, 3}});
  EXPECT_EQ(thrownBy([&]() { lookup.bind(&missing); }).message,
            "private Schur destination cell changed or is out of bounds");

  // A dense base places every block inside one array: the offsets come from it.
  ci::BlockRandomAccessDenseMatrix dense(sizes_);
  ASSERT_EQ(thrownBy([&]() { lookup.bind(&dense); }).message, "");
  EXPECT_EQ(lookup.private_cells[0].row, 0);
  EXPECT_EQ(lookup.private_cells[0].col, 2);
  EXPECT_EQ(lookup.private_cells[0].col_stride, 10);
}

TEST_F(PrivateSchurLookupTest, RefusesBadInput) {
  ci::BlockRandomAccessDenseMatrix dense(sizes_);
  struct Case {
    const char* name;
    ci::BlockRandomAccessMatrix* base;
    std::vector<int> sizes;
    std::vector<int> hot;
    const char* message;
  };
  const Case cases[] = {
      {"no base", nullptr, sizes_, {1}, "invalid private Schur base matrix"},
      {"zero size", &dense, {2, 3, 0, 5}, {1}, "invalid private Schur block dimensions"},
      {"negative size", &dense, {2, 3, -1, 6}, {1}, "invalid private Schur block dimensions"},
      {"sizes too small", &dense, {2, 3, 1, 3}, {1}, "private Schur dimension mismatch"},
      {"hot slot too large", &dense, sizes_, {4}, "invalid or duplicate private Schur block ID"},
      {"negative hot slot", &dense, sizes_, {-1}, "invalid or duplicate private Schur block ID"},
      {"hot slot twice", &dense, sizes_, {2, 2}, "invalid or duplicate private Schur block ID"},
  };
  for (const Case& c : cases) {
    const Thrown thrown = thrownBy([&]() { PrivateSchurLookup lookup(c.base, c.sizes, c.hot); });
    EXPECT_EQ(thrown.message, c.message) << c.name;
    EXPECT_FALSE(thrown.cap) << c.name;
  }
}

// The pair table holds at most 4,194,304 entries (hot blocks x f blocks). A block-diagonal base has
// only diagonal cells, so only the hot blocks' own cells are private.
TEST(PrivateSchurLookupCaps, PairTableBound) {
  const std::vector<int> hot = [] {
    std::vector<int> slots(2048);
    for (int i = 0; i < 2048; ++i) {
      slots[static_cast<std::size_t>(i)] = 2 * i;
    }
    return slots;
  }();
  {
    const std::vector<int> sizes(2048 * 2, 1);
    std::vector<int> fitting_hot(hot.begin(), hot.begin() + 1024);
    ci::BlockRandomAccessDiagonalMatrix base(sizes);  // 1024 x 4096 = 4,194,304 entries
    const PrivateSchurLookup lookup(&base, sizes, fitting_hot);
    EXPECT_EQ(lookup.cell_index.size(), 4194304U);
    EXPECT_EQ(lookup.private_cells.size(), 1024U);
    EXPECT_EQ(lookup.scalars_per_worker, 1024U);
  }
  {
    const std::vector<int> sizes(2048 * 2 + 1, 1);
    std::vector<int> too_many(hot.begin(), hot.begin() + 1024);
    ci::BlockRandomAccessDiagonalMatrix base(sizes);  // 1024 x 4097
    const Thrown thrown = thrownBy([&]() { PrivateSchurLookup lookup(&base, sizes, too_many); });
    EXPECT_EQ(thrown.message, "diagnostic hot Schur lookup exceeds 16 MiB scope");
    EXPECT_TRUE(thrown.cap);
  }
}

TEST(PrivateSchurLookupCaps, WorkspaceAndPrivateRhsBounds) {
  struct Case {
    std::uint64_t cells;
    std::uint64_t scalars;
    int workers;
    const char* message;
  };
  const Case cases[] = {
      {0, 33554432, 1, ""},
      {0, 33554433, 1, "diagnostic hot Schur workspace exceeds 256 MiB scope"},
      {3050402, 0, 1, ""},
      {3050403, 0, 1, "diagnostic hot Schur workspace exceeds 256 MiB scope"},
      {1000, 16766216, 2, ""},
      {1000, 16766217, 2, "diagnostic hot Schur workers exceed 256 MiB scope"},
      {0, 4194304, 8, ""},  // 33,554,432 bytes per worker
      {0, 4194305, 8, "diagnostic hot Schur workers exceed 256 MiB scope"},
  };
  for (const Case& c : cases) {
    const Thrown thrown = thrownBy([&]() { checkHotSchurWorkspaceCaps(c.cells, c.scalars, c.workers); });
    EXPECT_EQ(thrown.message, c.message) << c.cells << " cells " << c.scalars << " scalars " << c.workers;
    EXPECT_EQ(thrown.cap, !thrown.message.empty());
  }
  EXPECT_EQ(hotSchurWorkspaceBytes(3, 40), 584U);

  EXPECT_EQ(thrownBy([] { checkPrivateRhsCap(1048576, 8); }).message, "");
  const Thrown rhs = thrownBy([] { checkPrivateRhsCap(1048577, 8); });
  EXPECT_EQ(rhs.message, "diagnostic private RHS exceeds 64 MiB scope");
  EXPECT_TRUE(rhs.cap);
  EXPECT_EQ(thrownBy([] { checkPrivateRhsCap(8388608, 1); }).message, "");
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
