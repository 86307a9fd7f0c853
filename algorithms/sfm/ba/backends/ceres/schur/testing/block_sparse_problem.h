#pragma once

// Block-sparse least-squares problems for the tests and benchmarks of the Schur eliminator: random
// Jacobians of a chosen block-size triple laid out as Ceres's Schur solvers hand them over (the row
// blocks of each e block together, its e cell first; the row blocks without an e block last), and a
// bundle-adjustment shaped one (points seen by a run of neighbouring cameras).
//
//   const BlockSparseProblem problem = makeRandomBlockProblem(config);
//   auto lhs = std::make_unique<ceres::internal::BlockRandomAccessSparseMatrix>(
//       retainedBlockSizes(problem), schurBlockPairs(problem));

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "algorithms/sfm/ba/backends/ceres/schur/schur_eliminator.h"
#include "ceres/block_sparse_matrix.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend::testing {

struct BlockSparseProblem {
  std::unique_ptr<ceres::internal::BlockSparseMatrix> A;  // owns its block structure
  int num_eliminate_blocks = 0;                           // the leading column blocks are the e blocks
  std::vector<double> b;                                  // one per row of A
  std::vector<double> D;                                  // one per column of A, all positive
};

struct RandomBlockProblemConfig {
  SchurBlockSizes sizes;                                // fixed sizes; a -1 member draws every size
  std::vector<int> row_size_choices = {1, 2, 3, 4, 9};  // drawn row-block sizes
  std::vector<int> e_size_choices = {1, 2, 3, 5, 9};    // drawn e-block sizes
  std::vector<int> f_size_choices = {1, 2, 3, 5, 7};    // drawn f-block sizes
  int num_e_blocks = 24;                                // e blocks, one chunk each
  int num_f_blocks = 7;                                 // f blocks that rows with an e block may use
  int free_f_blocks = 1;  // further f blocks only in rows without an e block (sizes always drawn)
  int max_extra_rows = 3;          // row blocks of an e block beyond those that make its E'E regular
  int max_f_cells_per_row = 3;     // f cells of a row block with an e block: 0 to this many
  int rows_without_e_block = 4;    // row blocks of f cells only, after all the others
  std::uint64_t seed = 1;          // the draws
};

// Values, b and D uniform in [-1, 1], [-1, 1] and [0.5, 1.5].
BlockSparseProblem makeRandomBlockProblem(const RandomBlockProblemConfig& config);

struct BundleShapedProblemConfig {
  int cameras = 2000;               // f blocks of 6
  int points = 200000;              // e blocks of 3
  int observations_per_point = 5;   // row blocks of 2 rows per point, each on another camera
  int camera_window = 12;           // a point's cameras lie within this many neighbours (wrapping)
  int shared_block_size = 0;        // > 0: one more f block of this size (shared intrinsics) in every row
  std::uint64_t seed = 7;           // the draws
};

// The triple <2,3,6> (<2,3,d> with a shared block): one row block per observation, its point cell first,
// its camera cell second and the shared block's cell last.
BlockSparseProblem makeBundleShapedProblem(const BundleShapedProblemConfig& config);

// One row block of makeBlockProblem: its size and its column blocks in cell order.
struct RowBlockSpec {
  int size = 2;             // rows
  std::vector<int> blocks;  // column block ids; an e block first, if any
};

// A problem of the given column-block sizes (the leading num_eliminate_blocks are the e blocks) and row
// blocks, laid out as Ceres's Schur solvers expect (the caller orders them so); values drawn as in
// makeRandomBlockProblem.
BlockSparseProblem makeBlockProblem(const std::vector<int>& column_sizes, int num_eliminate_blocks,
                                    const std::vector<RowBlockSpec>& rows, std::uint64_t seed);

// The sizes of the retained (f) blocks, in id order.
std::vector<int> retainedBlockSizes(const BlockSparseProblem& problem);

// The block pairs (row slot <= column slot) of the reduced system that the elimination can reach: all
// diagonal pairs, every pair of f blocks of one chunk and every pair of one row without an e block.
std::set<std::pair<int, int>> schurBlockPairs(const BlockSparseProblem& problem);

// Ceres's linear-solver options for an eliminator of the given sizes and thread count over context.
ceres::internal::LinearSolver::Options eliminatorOptions(const SchurBlockSizes& sizes, int num_threads,
                                                         ceres::internal::ContextImpl* context);

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend::testing
