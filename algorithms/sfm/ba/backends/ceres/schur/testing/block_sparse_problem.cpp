#include "algorithms/sfm/ba/backends/ceres/schur/testing/block_sparse_problem.h"

#include <algorithm>
#include <random>

#include "ceres/block_structure.h"
#include "ceres/context_impl.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend::testing {

namespace ci = ceres::internal;

namespace {

class Draws {
 public:
  explicit Draws(std::uint64_t seed) : engine_(seed) {}
  int below(int count) { return std::uniform_int_distribution<int>(0, count - 1)(engine_); }
  int pick(const std::vector<int>& choices) { return choices[below(static_cast<int>(choices.size()))]; }
  double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(engine_); }
  std::mt19937_64& engine() { return engine_; }

 private:
  std::mt19937_64 engine_;
};

// Appends a row block of the given size over the given column blocks (in that cell order).
void addRowBlock(ci::CompressedRowBlockStructure* bs, int size, const std::vector<int>& blocks, int* row_position,
                 int* value_position) {
  ci::CompressedRow& row = bs->rows.emplace_back();
  row.block = ci::Block(size, *row_position);
  for (const int block : blocks) {
    row.cells.emplace_back(block, *value_position);
    *value_position += size * bs->cols[block].size;
  }
  *row_position += size;
}

// Column blocks of the given sizes, positioned one after another.
void addColumnBlocks(ci::CompressedRowBlockStructure* bs, const std::vector<int>& sizes) {
  int position = bs->cols.empty() ? 0 : bs->cols.back().position + bs->cols.back().size;
  for (const int size : sizes) {
    bs->cols.emplace_back(size, position);
    position += size;
  }
}

BlockSparseProblem finish(ci::CompressedRowBlockStructure* bs, int num_eliminate_blocks, Draws& draws) {
  BlockSparseProblem problem;
  problem.num_eliminate_blocks = num_eliminate_blocks;
  problem.A = std::make_unique<ci::BlockSparseMatrix>(bs);
  double* values = problem.A->mutable_values();
  for (int i = 0; i < problem.A->num_nonzeros(); ++i) {
    values[i] = draws.uniform(-1.0, 1.0);
  }
  problem.b.resize(static_cast<std::size_t>(problem.A->num_rows()));
  for (double& value : problem.b) {
    value = draws.uniform(-1.0, 1.0);
  }
  problem.D.resize(static_cast<std::size_t>(problem.A->num_cols()));
  for (double& value : problem.D) {
    value = draws.uniform(0.5, 1.5);
  }
  return problem;
}

}  // namespace

BlockSparseProblem makeRandomBlockProblem(const RandomBlockProblemConfig& config) {
  Draws draws(config.seed);
  const auto draw = [&draws](int fixed, const std::vector<int>& choices) {
    return fixed > 0 ? fixed : draws.pick(choices);
  };
  auto* bs = new ci::CompressedRowBlockStructure;
  std::vector<int> sizes;
  for (int i = 0; i < config.num_e_blocks; ++i) {
    sizes.push_back(draw(config.sizes.e_block_size, config.e_size_choices));
  }
  for (int i = 0; i < config.num_f_blocks; ++i) {
    sizes.push_back(draw(config.sizes.f_block_size, config.f_size_choices));
  }
  for (int i = 0; i < config.free_f_blocks; ++i) {
    sizes.push_back(draws.pick(config.f_size_choices));
  }
  addColumnBlocks(bs, sizes);

  int row_position = 0;
  int value_position = 0;
  for (int e = 0; e < config.num_e_blocks; ++e) {
    // Enough rows for a regular E'E, then a few more.
    int rows = 0;
    int row_blocks = 0;
    const int extra = draws.below(config.max_extra_rows + 1);
    while (rows < bs->cols[e].size + 1 || row_blocks < extra) {
      const int row_size = draw(config.sizes.row_block_size, config.row_size_choices);
      std::vector<int> f_blocks(static_cast<std::size_t>(config.num_f_blocks));
      for (int f = 0; f < config.num_f_blocks; ++f) {
        f_blocks[f] = config.num_e_blocks + f;
      }
      std::shuffle(f_blocks.begin(), f_blocks.end(), draws.engine());
      f_blocks.resize(static_cast<std::size_t>(
          std::min(config.num_f_blocks, draws.below(config.max_f_cells_per_row + 1))));
      std::sort(f_blocks.begin(), f_blocks.end());
      f_blocks.insert(f_blocks.begin(), e);
      addRowBlock(bs, row_size, f_blocks, &row_position, &value_position);
      rows += row_size;
      ++row_blocks;
    }
  }
  const int num_retained = config.num_f_blocks + config.free_f_blocks;
  for (int i = 0; i < config.rows_without_e_block && num_retained > 0; ++i) {
    std::vector<int> f_blocks;
    for (int f = 0; f < num_retained; ++f) {
      if (draws.below(2) == 0 || (f + 1 == num_retained && f_blocks.empty())) {
        f_blocks.push_back(config.num_e_blocks + f);
      }
    }
    addRowBlock(bs, draws.pick(config.row_size_choices), f_blocks, &row_position, &value_position);
  }
  return finish(bs, config.num_e_blocks, draws);
}

BlockSparseProblem makeBundleShapedProblem(const BundleShapedProblemConfig& config) {
  Draws draws(config.seed);
  auto* bs = new ci::CompressedRowBlockStructure;
  addColumnBlocks(bs, std::vector<int>(static_cast<std::size_t>(config.points), 3));
  addColumnBlocks(bs, std::vector<int>(static_cast<std::size_t>(config.cameras), 6));
  const int shared_block = config.points + config.cameras;
  if (config.shared_block_size > 0) {
    addColumnBlocks(bs, {config.shared_block_size});
  }
  bs->rows.reserve(static_cast<std::size_t>(config.points) * config.observations_per_point);
  const int window = std::min(config.camera_window, config.cameras);
  const int observations = std::min(config.observations_per_point, window);
  std::vector<int> offsets(static_cast<std::size_t>(window));
  int row_position = 0;
  int value_position = 0;
  for (int point = 0; point < config.points; ++point) {
    const int first_camera = draws.below(config.cameras);
    for (int k = 0; k < window; ++k) {
      offsets[k] = k;
    }
    std::shuffle(offsets.begin(), offsets.end(), draws.engine());
    std::sort(offsets.begin(), offsets.begin() + observations);
    for (int k = 0; k < observations; ++k) {
      const int camera = (first_camera + offsets[k]) % config.cameras;
      if (config.shared_block_size > 0) {
        addRowBlock(bs, 2, {point, config.points + camera, shared_block}, &row_position, &value_position);
      } else {
        addRowBlock(bs, 2, {point, config.points + camera}, &row_position, &value_position);
      }
    }
  }
  return finish(bs, config.points, draws);
}

BlockSparseProblem makeBlockProblem(const std::vector<int>& column_sizes, int num_eliminate_blocks,
                                    const std::vector<RowBlockSpec>& rows, std::uint64_t seed) {
  Draws draws(seed);
  auto* bs = new ci::CompressedRowBlockStructure;
  addColumnBlocks(bs, column_sizes);
  int row_position = 0;
  int value_position = 0;
  for (const RowBlockSpec& row : rows) {
    addRowBlock(bs, row.size, row.blocks, &row_position, &value_position);
  }
  return finish(bs, num_eliminate_blocks, draws);
}

std::vector<int> retainedBlockSizes(const BlockSparseProblem& problem) {
  const ci::CompressedRowBlockStructure* bs = problem.A->block_structure();
  std::vector<int> sizes;
  for (std::size_t i = static_cast<std::size_t>(problem.num_eliminate_blocks); i < bs->cols.size(); ++i) {
    sizes.push_back(bs->cols[i].size);
  }
  return sizes;
}

std::set<std::pair<int, int>> schurBlockPairs(const BlockSparseProblem& problem) {
  const ci::CompressedRowBlockStructure* bs = problem.A->block_structure();
  const int first = problem.num_eliminate_blocks;
  std::set<std::pair<int, int>> pairs;
  for (int slot = 0; slot < static_cast<int>(bs->cols.size()) - first; ++slot) {
    pairs.emplace(slot, slot);
  }
  const auto addAll = [&pairs, first](const std::vector<int>& blocks) {
    for (const int i : blocks) {
      for (const int j : blocks) {
        if (i <= j) {
          pairs.emplace(i - first, j - first);
        }
      }
    }
  };
  std::size_t r = 0;
  while (r < bs->rows.size()) {
    const int head = bs->rows[r].cells.front().block_id;
    std::vector<int> blocks;
    if (head >= first) {
      for (const ci::Cell& cell : bs->rows[r].cells) {
        blocks.push_back(cell.block_id);
      }
      ++r;
    } else {
      for (; r < bs->rows.size() && bs->rows[r].cells.front().block_id == head; ++r) {
        for (std::size_t c = 1; c < bs->rows[r].cells.size(); ++c) {
          blocks.push_back(bs->rows[r].cells[c].block_id);
        }
      }
    }
    addAll(blocks);
  }
  return pairs;
}

ci::LinearSolver::Options eliminatorOptions(const SchurBlockSizes& sizes, int num_threads, ci::ContextImpl* context) {
  ci::LinearSolver::Options options;
  options.row_block_size = sizes.row_block_size;
  options.e_block_size = sizes.e_block_size;
  options.f_block_size = sizes.f_block_size;
  options.num_threads = num_threads;
  options.context = context;
  return options;
}

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend::testing
