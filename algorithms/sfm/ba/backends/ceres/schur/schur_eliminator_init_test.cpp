// The factory's choice of variant and its log line, and Init: the chunk layout, the two switches, the
// hot f blocks and the lines Init writes to standard error.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/sfm/ba/backends/ceres/schur/schur_eliminator.h"
#include "algorithms/sfm/ba/backends/ceres/schur/testing/block_sparse_problem.h"
#include "algorithms/sfm/ba/backends/ceres/schur/testing/schur_test_helpers.h"
#include "base/testing/scoped_environment.h"
#include "ceres/block_structure.h"
#include "ceres/context_impl.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend {
namespace {

namespace ci = ceres::internal;
using halvestra::testing::ScopedEnvironment;
using testing::eliminatorOptions;
using testing::stderrOf;

std::string tripleText(const SchurBlockSizes& sizes) {
  std::ostringstream text;
  text << "<" << sizes.row_block_size << "," << sizes.e_block_size << "," << sizes.f_block_size << ">";
  return text.str();
}

TEST(SchurEliminatorFactory, ChoosesTheVariantAndLogsOnlyTheFallback) {
  struct Case {
    SchurBlockSizes requested;
    SchurBlockSizes chosen;
  };
  const Case cases[] = {
      {{2, 2, 2}, {2, 2, 2}},    {{2, 2, 5}, {2, 2, -1}},  {{2, 3, 6}, {2, 3, 6}},    {{2, 3, 5}, {2, 3, -1}},
      {{2, 3, 0}, {2, 3, -1}},   {{2, 4, 3}, {2, 4, 3}},   {{2, 4, 5}, {2, 4, -1}},   {{2, 5, 3}, {2, -1, -1}},
      {{2, -1, 6}, {2, -1, -1}}, {{3, 3, 3}, {3, 3, 3}},   {{4, 4, 2}, {4, 4, 2}},    {{4, 4, -1}, {4, 4, -1}},
      {{4, 4, 6}, {4, 4, -1}},   {{3, 3, 4}, {-1, -1, -1}}, {{3, 3, -1}, {-1, -1, -1}}, {{3, 3, 0}, {-1, -1, -1}},
      {{3, 4, 4}, {-1, -1, -1}}, {{4, 3, 3}, {-1, -1, -1}}, {{5, 5, 5}, {-1, -1, -1}}, {{-1, -1, -1}, {-1, -1, -1}},
  };
  ci::ContextImpl context;
  const std::string log_text = "Template specializations not found for ";
  for (const Case& c : cases) {
    const std::string label = tripleText(c.requested);
    std::unique_ptr<ci::SchurEliminatorBase> eliminator;
    const std::string logged =
        stderrOf([&]() { eliminator = CreateSchurEliminator(eliminatorOptions(c.requested, 1, &context)); });
    ASSERT_NE(eliminator, nullptr) << label;
    EXPECT_EQ(schurEliminatorBlockSizes(*eliminator), c.chosen) << label;
    const bool fallback = c.chosen == SchurBlockSizes{-1, -1, -1};
    EXPECT_EQ(isSchurEliminatorFallback(c.requested), fallback) << label;
    if (fallback) {
      // Exactly one line, ending in the requested triple.
      EXPECT_NE(logged.find(log_text + label + "\n"), std::string::npos) << label << ": " << logged;
      EXPECT_EQ(logged.find(log_text), logged.rfind(log_text)) << label;
    } else {
      EXPECT_EQ(logged.find(log_text), std::string::npos) << label << ": " << logged;
    }
  }
}

TEST(SchurEliminatorFactoryDeathTest, NullContextIsFatal) {
  EXPECT_DEATH(CreateSchurEliminator(eliminatorOptions({2, 3, 6}, 1, nullptr)), "Check failed: context_ != nullptr");
}

// A block structure given by each row block's cells (column block ids); every row block has 2 rows.
ci::CompressedRowBlockStructure structure(const std::vector<int>& column_sizes,
                                          const std::vector<std::vector<int>>& rows) {
  ci::CompressedRowBlockStructure bs;
  int position = 0;
  for (const int size : column_sizes) {
    bs.cols.emplace_back(size, position);
    position += size;
  }
  int row_position = 0;
  int value_position = 0;
  for (const std::vector<int>& cells : rows) {
    ci::CompressedRow& row = bs.rows.emplace_back();
    row.block = ci::Block(2, row_position);
    for (const int block : cells) {
      row.cells.emplace_back(block, value_position);
      value_position += 2 * column_sizes[block];
    }
    row_position += 2;
  }
  return bs;
}

// Both switches unset for the life of the fixture, whatever the environment of the test run holds.
class SchurEliminatorInit : public ::testing::Test {
 protected:
  std::unique_ptr<SchurEliminatorCommon> make(int threads, SchurBlockSizes sizes = {-1, -1, -1}) {
    context_.EnsureMinimumThreads(threads);
    return testing::asOurs(CreateSchurEliminator(eliminatorOptions(sizes, threads, &context_)));
  }

  ScopedEnvironment rhs_{"HALVESTRA_CERES_PRIVATE_RHS", nullptr};
  ScopedEnvironment hot_{"HALVESTRA_CERES_PRIVATE_HOT_LHS", nullptr};
  ci::ContextImpl context_;
};

// Two e blocks of 3 and f blocks of 6 and 9; rows (0, 2), (0, 3, 2), (1, 2), (2, 3).
TEST_F(SchurEliminatorInit, LaysOutChunksBuffersAndReducedOffsets) {
  const ci::CompressedRowBlockStructure bs = structure({3, 3, 6, 9}, {{0, 2}, {0, 3, 2}, {1, 2}, {2, 3}});
  const std::unique_ptr<SchurEliminatorCommon> eliminator = make(2);
  const std::string lines = stderrOf([&]() { eliminator->Init(2, true, &bs); });
  ASSERT_EQ(eliminator->chunks().size(), 2U);
  EXPECT_EQ(eliminator->chunks()[0].first_row, 0);
  EXPECT_EQ(eliminator->chunks()[0].size, 2);
  EXPECT_EQ(eliminator->chunks()[0].buffer_offsets, (std::map<int, int>{{2, 0}, {3, 18}}));
  EXPECT_EQ(eliminator->chunks()[1].first_row, 2);
  EXPECT_EQ(eliminator->chunks()[1].size, 1);
  EXPECT_EQ(eliminator->chunks()[1].buffer_offsets, (std::map<int, int>{{2, 0}}));
  EXPECT_EQ(eliminator->chunkBufferSize(), 45);
  EXPECT_EQ(eliminator->firstRowWithoutEBlock(), 3);
  EXPECT_EQ(eliminator->reducedOffsets(), (std::vector<int>{0, 6}));
  EXPECT_TRUE(eliminator->hotBlocks().empty());
  EXPECT_EQ(lines,
            "[ceres-private-rhs] flag=1 threads=2 enabled=1 serial_mode=original_arithmetic seed=2391 "
            "production_default=1\n"
            "[ceres-hot-schur] flag=1 seed=2391 threads=2 retained_blocks=2 hot_blocks=0 row_threshold=256 "
            "min_rows=256 row_fraction=0.1 rhs_policy=private_when_present serial_mode=original_arithmetic "
            "production_default=1\n");

  // A second Init follows the new structure: rows with only their e cell, every row with an e block,
  // no f block in any chunk.
  const ci::CompressedRowBlockStructure other = structure({2, 4, 5}, {{0}, {0}, {1}, {1, 2}});
  stderrOf([&]() { eliminator->Init(2, true, &other); });
  ASSERT_EQ(eliminator->chunks().size(), 2U);
  EXPECT_TRUE(eliminator->chunks()[0].buffer_offsets.empty());
  EXPECT_EQ(eliminator->chunks()[1].buffer_offsets, (std::map<int, int>{{2, 0}}));
  EXPECT_EQ(eliminator->chunkBufferSize(), 20);
  EXPECT_EQ(eliminator->firstRowWithoutEBlock(), 4);
  EXPECT_EQ(eliminator->reducedOffsets(), (std::vector<int>{0}));
}

TEST_F(SchurEliminatorInit, EveryColumnBlockEliminated) {
  const ci::CompressedRowBlockStructure bs = structure({3, 3}, {{0}, {0}, {1}});
  const std::unique_ptr<SchurEliminatorCommon> eliminator = make(4);
  const std::string lines = stderrOf([&]() { eliminator->Init(2, true, &bs); });
  EXPECT_EQ(eliminator->chunkBufferSize(), 1);
  EXPECT_TRUE(eliminator->reducedOffsets().empty());
  EXPECT_NE(lines.find("retained_blocks=0 hot_blocks=0 row_threshold=256"), std::string::npos) << lines;
}

TEST_F(SchurEliminatorInit, SwitchesAndThreadsDecideTheRhsPolicy) {
  struct Case {
    const char* rhs;  // nullptr: unset
    const char* hot;
    int threads;
    bool private_rhs;
    const char* rhs_line;  // the variable parts of both lines
    const char* hot_line;
  };
  const Case cases[] = {
      {nullptr, nullptr, 1, false, "flag=1 threads=1 enabled=0", "flag=1 seed=2391 threads=1"},
      {"1", "1", 1, false, "flag=1 threads=1 enabled=0", "flag=1 seed=2391 threads=1"},
      {nullptr, nullptr, 4, true, "flag=1 threads=4 enabled=1", "flag=1 seed=2391 threads=4"},
      {"0", nullptr, 4, false, "flag=0 threads=4 enabled=0", "flag=1 seed=2391 threads=4"},
      {"1", "0", 8, true, "flag=1 threads=8 enabled=1", "flag=0 seed=2391 threads=8"},
  };
  const ci::CompressedRowBlockStructure bs = structure({3, 6}, {{0, 1}, {0, 1}});
  for (const Case& c : cases) {
    const ScopedEnvironment rhs("HALVESTRA_CERES_PRIVATE_RHS", c.rhs);
    const ScopedEnvironment hot("HALVESTRA_CERES_PRIVATE_HOT_LHS", c.hot);
    const std::unique_ptr<SchurEliminatorCommon> eliminator = make(c.threads);
    const std::string lines = stderrOf([&]() { eliminator->Init(1, true, &bs); });
    const std::string label = std::string(c.rhs_line) + " / " + c.hot_line;
    EXPECT_EQ(eliminator->privateRhsEnabled(), c.private_rhs) << label;
    EXPECT_NE(lines.find(std::string("[ceres-private-rhs] ") + c.rhs_line + " serial_mode"), std::string::npos)
        << label << "\n" << lines;
    EXPECT_NE(lines.find(std::string("[ceres-hot-schur] ") + c.hot_line + " retained_blocks=1 hot_blocks=0"),
              std::string::npos)
        << label << "\n" << lines;
    const std::string policy = c.private_rhs ? "rhs_policy=private_when_present" : "rhs_policy=original_shared";
    EXPECT_NE(lines.find(policy), std::string::npos) << label << "\n" << lines;
  }
}

TEST_F(SchurEliminatorInit, BadSwitchValuesThrow) {
  const ci::CompressedRowBlockStructure bs = structure({3, 6}, {{0, 1}});
  const ci::CompressedRowBlockStructure other = structure({3, 3, 6}, {{0, 2}, {1, 2}});
  for (const char* bad : {"true", "01", " 1", "1 ", ""}) {
    for (const char* variable : {"HALVESTRA_CERES_PRIVATE_RHS", "HALVESTRA_CERES_PRIVATE_HOT_LHS"}) {
      const std::string label = std::string(variable) + "='" + bad + "'";
      const std::unique_ptr<SchurEliminatorCommon> eliminator = make(4);
      stderrOf([&]() { eliminator->Init(1, true, &bs); });
      ASSERT_TRUE(eliminator->privateRhsEnabled());

      const ScopedEnvironment set(variable, bad);
      std::optional<std::string> message;
      const std::string lines = stderrOf([&]() {
        try {
          eliminator->Init(2, true, &other);
        } catch (const std::invalid_argument& error) {
          message = error.what();
        }
      });
      ASSERT_TRUE(message.has_value()) << label;
      EXPECT_EQ(*message, std::string(variable) + " must be 0 or 1") << label;
      // The layout already follows the new structure; no summary line.
      EXPECT_EQ(eliminator->chunks().size(), 2U) << label;
      EXPECT_EQ(lines.find("[ceres-hot-schur]"), std::string::npos) << label << "\n" << lines;
      const bool rhs_bad = std::string(variable) == "HALVESTRA_CERES_PRIVATE_RHS";
      EXPECT_EQ(lines.find("[ceres-private-rhs]") != std::string::npos, !rhs_bad) << label << "\n" << lines;
      EXPECT_TRUE(eliminator->privateRhsEnabled()) << label;
    }
  }
}

// num_e + num_f + 1 column blocks of size 1: e block i has one row block of its own, in which f block 0
// appears for the first f0_rows e blocks and f block 1 for the first f1_rows; then rows_without rows
// without an e block, each on f block 2.
ci::CompressedRowBlockStructure hotStructure(int num_e, int f0_rows, int f1_rows, int rows_without) {
  std::vector<int> sizes(static_cast<std::size_t>(num_e) + 3, 1);
  sizes[num_e + 1] = 2;
  std::vector<std::vector<int>> rows;
  for (int e = 0; e < num_e; ++e) {
    std::vector<int> cells = {e};
    if (e < f0_rows) {
      cells.push_back(num_e);
    }
    if (e < f1_rows) {
      cells.push_back(num_e + 1);
    }
    rows.push_back(cells);
  }
  for (int i = 0; i < rows_without; ++i) {
    rows.push_back({num_e + 2});
  }
  return structure(sizes, rows);
}

TEST_F(SchurEliminatorInit, HotBlocksReachTheRowThreshold) {
  // 2,561 row blocks give a threshold of 257; f block 0 is referenced by exactly 257 of them, f block 1
  // by 256, f block 2 only by the rows without an e block (261 or 260).
  const ci::CompressedRowBlockStructure at = hotStructure(2300, 257, 256, 261);
  const std::unique_ptr<SchurEliminatorCommon> eliminator = make(2);
  std::string lines = stderrOf([&]() { eliminator->Init(2300, true, &at); });
  EXPECT_EQ(eliminator->hotBlocks(), (std::vector<int>{0, 2}));
  EXPECT_EQ(lines.find("[ceres-hot-schur] retained_slot=0 size=1 rows=257 threshold=257\n"
                       "[ceres-hot-schur] retained_slot=2 size=1 rows=261 threshold=257\n"
                       "[ceres-hot-schur] flag=1 seed=2391 threads=2 retained_blocks=3 hot_blocks=2 "
                       "row_threshold=257 "),
            lines.find("[ceres-hot-schur]"))
      << lines;

  // 2,560 row blocks: the floor of 256 holds, and f block 1 is hot too.
  const ci::CompressedRowBlockStructure floor = hotStructure(2300, 257, 256, 260);
  lines = stderrOf([&]() { eliminator->Init(2300, true, &floor); });
  EXPECT_EQ(eliminator->hotBlocks(), (std::vector<int>{0, 1, 2}));
  EXPECT_NE(lines.find("retained_slot=1 size=2 rows=256 threshold=256"), std::string::npos) << lines;

  // 30,000 row blocks give 3,000; nothing is hot. The threshold is computed with one thread and with
  // the switch off as well, where nothing is selected.
  const ci::CompressedRowBlockStructure large = hotStructure(30000, 5000, 10, 0);
  for (const int threads : {1, 3}) {
    const ScopedEnvironment off("HALVESTRA_CERES_PRIVATE_HOT_LHS", threads == 3 ? "0" : nullptr);
    const std::unique_ptr<SchurEliminatorCommon> quiet = make(threads);
    lines = stderrOf([&]() { quiet->Init(30000, true, &large); });
    EXPECT_TRUE(quiet->hotBlocks().empty());
    EXPECT_EQ(lines.find("retained_slot="), std::string::npos) << lines;
    EXPECT_NE(lines.find("hot_blocks=0 row_threshold=3000 "), std::string::npos) << lines;
  }
  lines = stderrOf([&]() { eliminator->Init(30000, true, &large); });
  EXPECT_EQ(eliminator->hotBlocks(), (std::vector<int>{0}));
  EXPECT_NE(lines.find("retained_slot=0 size=1 rows=5000 threshold=3000"), std::string::npos) << lines;
}

// More e blocks than column blocks would give the reduced system a negative size.
TEST_F(SchurEliminatorInit, MoreEBlocksThanColumnBlocksThrow) {
  const ci::CompressedRowBlockStructure bs = structure({3, 6}, {{0, 1}});
  const std::unique_ptr<SchurEliminatorCommon> eliminator = make(1);
  EXPECT_THROW(eliminator->Init(3, true, &bs), std::length_error);
}

TEST(SchurEliminatorInitDeathTest, NoEliminatedBlockIsFatal) {
  ci::ContextImpl context;
  const std::unique_ptr<ci::SchurEliminatorBase> eliminator =
      CreateSchurEliminator(eliminatorOptions({2, 3, 6}, 1, &context));
  const ci::CompressedRowBlockStructure bs = structure({3, 6}, {{0, 1}});
  EXPECT_DEATH(eliminator->Init(0, true, &bs),
               "Check failed: num_eliminate_blocks > 0 SchurComplementSolver cannot be initialized with "
               "num_eliminate_blocks = 0.");
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
