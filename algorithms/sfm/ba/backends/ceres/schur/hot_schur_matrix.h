#pragma once

// Private per-worker copies of the reduced-matrix cells of the hot f blocks (schur_eliminator.h).
//
// A hot f block is referenced by a large share of all row blocks, so during the chunk pass many workers
// want its cells at once. PrivateSchurLookup lists every cell of the shared reduced matrix (the base)
// that involves a hot f block: the block pairs (a, b), a <= b, with a or b hot, for which the base has a
// cell. Each worker gets a DiagnosticHotSchurMatrix over the lookup: its GetCell answers a private cell
// with the worker's own copy (row 0, col 0, strides = the cell's size) and passes every other request on
// to the base, so the chunk kernels run unchanged on it. After the pass the calling thread adds the
// copies into the base, worker 0 first (mergeHotSchurCells).
//
//   PrivateSchurLookup lookup(lhs, f_block_sizes, hot_blocks);     // on the first Eliminate of an epoch
//   checkHotSchurWorkspaceCaps(lookup.private_cells.size(), lookup.scalars_per_worker, workers);
//   DiagnosticHotSchurMatrix worker(&lookup);                        // one per worker
//   lookup.bind(lhs);                                                // every Eliminate
//   ... chunk pass through worker.GetCell ...
//   mergeHotSchurCells(lookup, workers);
//
// Memory is bounded: the pair table at 16 MiB (4,194,304 int32 entries), one worker's values at 256 MiB
// (2^25 doubles) and 3,050,402 cells, all workers together at 256 MiB, counting 8 bytes per value and a
// fixed 88 bytes per cell record. A bound that is exceeded throws SchurWorkspaceCapError, which the
// eliminator answers with the shared path for the rest of the epoch.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ceres/block_random_access_matrix.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend {

// Bounds of the private accumulators.
inline constexpr std::uint64_t kPrivateRhsCapDoubles = 8388608;        // all private rhs: 64 MiB of doubles
inline constexpr std::uint64_t kHotLookupCapEntries = 4194304;         // pair table: 16 MiB of int32
inline constexpr std::uint64_t kHotWorkspaceCapScalars = 33554432;     // one worker: 256 MiB of doubles
inline constexpr std::uint64_t kHotWorkspaceCapCells = 3050402;        // one worker: 256 MiB of cell records
inline constexpr std::uint64_t kHotWorkspacesCapBytes = 268435456;     // all workers together: 256 MiB
inline constexpr std::uint64_t kHotCellRecordBytes = 88;               // charge per private cell record

// A private accumulator would exceed its memory bound. The eliminator logs it and eliminates on the
// shared path until the next Init.
class SchurWorkspaceCapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws SchurWorkspaceCapError when `rows` doubles per worker for `workers` workers exceed the 64 MiB
// bound of the private right-hand sides ("diagnostic private RHS exceeds 64 MiB scope").
void checkPrivateRhsCap(std::uint64_t rows, int workers);

// Throws SchurWorkspaceCapError when one worker's hot workspace (`cells` private cells holding
// `scalars_per_worker` doubles) or `workers` of them exceed their bounds.
void checkHotSchurWorkspaceCaps(std::uint64_t cells, std::uint64_t scalars_per_worker, int workers);

// The bytes of one worker's hot workspace as the bounds and the log count them.
inline std::uint64_t hotSchurWorkspaceBytes(std::uint64_t cells, std::uint64_t scalars_per_worker) {
  return 8 * scalars_per_worker + kHotCellRecordBytes * cells;
}

// One private cell: the block pair and where the block lies in a worker's values and in the base.
struct PrivateSchurCell {
  int row_block = 0;                           // f-block slot a (a <= b)
  int col_block = 0;                           // f-block slot b
  int row_size = 0;                            // size of block a
  int col_size = 0;                            // size of block b
  std::uint64_t offset = 0;                    // first value in a worker's values; row_size x col_size, row-major
  ceres::internal::CellInfo* base_cell = nullptr;  // the base's cell record (re-queried by bind)
  int row = 0;                                 // the block's first row inside base_cell's values
  int col = 0;                                 // its first column
  int row_stride = 0;                          // rows of base_cell's values
  int col_stride = 0;                          // columns of base_cell's values
};

// The private cells of one base matrix and the hot f blocks. Read by all workers during the chunk pass;
// written only by the calling thread outside it (invariant_failed excepted).
struct PrivateSchurLookup {
  // Builds the lookup over `base` (may be null), the f-block sizes by slot and the hot f-block slots.
  // Throws std::runtime_error: "invalid private Schur base matrix", "invalid private Schur block
  // dimensions", "private Schur dimension mismatch", "invalid or duplicate private Schur block ID",
  // "private Schur lookup size overflow", "private Schur scalar count overflow", and
  // SchurWorkspaceCapError "diagnostic hot Schur lookup exceeds 16 MiB scope".
  PrivateSchurLookup(ceres::internal::BlockRandomAccessMatrix* base, const std::vector<int>& block_sizes,
                     const std::vector<int>& hot_blocks);
  PrivateSchurLookup(const PrivateSchurLookup&) = delete;
  PrivateSchurLookup& operator=(const PrivateSchurLookup&) = delete;

  // Points the lookup and every private cell at `base` (the reduced matrix of this Eliminate) and clears
  // invariant_failed. Throws std::runtime_error "private Schur base dimensions changed" when base is
  // null or its size differs from dimension, and "private Schur destination cell changed or is out of
  // bounds" at the first private cell that base no longer holds whole (cells before it are rebound).
  void bind(ceres::internal::BlockRandomAccessMatrix* base);

  // The private cell of the pair (r, c), r <= c, both valid slots: its index, -1 for none (the pair is
  // shared), or -2 when the tables cannot resolve it.
  int cellIndexOf(int r, int c) const;

  std::size_t numBlocks() const { return block_sizes.size(); }

  ceres::internal::BlockRandomAccessMatrix* base = nullptr;  // the shared matrix (not owned)
  int dimension = -1;                                       // scalar rows of base when built
  std::atomic<bool> invariant_failed{false};  // a worker matrix met a request it cannot resolve
  std::vector<int> block_sizes;                // per f-block slot: its size
  std::vector<int> hot_position;               // per slot: index in the hot list, or -1
  // H x R entries: [hot_position[a] * R + b] when a is hot, else [hot_position[b] * R + a], for a <= b:
  // the index of the pair's private cell, or -1.
  std::vector<int> cell_index;
  std::vector<PrivateSchurCell> private_cells;  // in order of construction
  std::uint64_t scalars_per_worker = 0;         // values of all private cells
};

// One worker's private copies of the lookup's cells; every other cell request goes to the lookup's base.
class DiagnosticHotSchurMatrix final : public ceres::internal::BlockRandomAccessMatrix {
 public:
  // All private values 0. The lookup must outlive the matrix.
  explicit DiagnosticHotSchurMatrix(PrivateSchurLookup* lookup);

  // A private cell: this worker's record, row 0, col 0, strides = the cell's size. Another valid pair:
  // what the base gives. A block outside the lookup, or tables that disagree: null, and the lookup's
  // invariant_failed is raised. No lock, no allocation.
  ceres::internal::CellInfo* GetCell(int row_block_id, int col_block_id, int* row, int* col, int* row_stride,
                                     int* col_stride) override;
  // Sets this worker's private values to 0; the base is untouched.
  void SetZero() override;
  int num_rows() const override;
  int num_cols() const override;

  const double* values() const { return values_.data(); }

 private:
  PrivateSchurLookup* lookup_;                         // shared by all workers (not owned)
  std::vector<double> values_;                         // scalars_per_worker private values
  std::unique_ptr<ceres::internal::CellInfo[]> cells_;  // one record per private cell
};

// Adds every worker's private values into the base cells, on the calling thread without locks: worker 0
// first, then the lookup's cell order, row-major inside a cell (base = private + base).
void mergeHotSchurCells(const PrivateSchurLookup& lookup,
                        const std::vector<std::unique_ptr<DiagnosticHotSchurMatrix>>& workers);

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
