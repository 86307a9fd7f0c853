#pragma once

// The Schur eliminator of the Ceres back end. Ceres's Schur-complement solvers (dense and sparse) and
// its Schur-Jacobi and visibility-based preconditioners obtain their eliminator from
// CreateSchurEliminator: the build compiles this family into the Ceres library in place of Ceres's
// own (cmake/HalvestraCeres.cmake), so SchurEliminatorBase::Create returns one of ours.
//
// An eliminator reduces the normal equations of a block-sparse Jacobian A = [E F], whose leading
// num_eliminate_blocks column blocks (the e blocks, points) are eliminated, to the system of the
// retained blocks (the f blocks, cameras):
//   S = F'F - F'E (E'E)^-1 E'F,   r = F'b - F'E (E'E)^-1 E'b,
// with D squared added to the diagonals of E'E and F'F when a diagonal D is given; BackSubstitute
// then recovers the e blocks from the solution of that system. With one thread the arithmetic, and
// so every bit of S, r and the back-substituted points, is that of Ceres's own eliminator.
//
// Block-size variants: a triple <r,e,f> of row-block, e-block and f-block size fixes those sizes at
// compile time (-1: taken from the block structure). kSchurEliminatorVariants (schur_block_sizes.h)
// lists the 22 variants in the order in which the factory tries them; every triple without a variant
// of its own gets <-1,-1,-1> and the log line "Template specializations not found for <r,e,f>".
//
// Switches, read on every Init (exactly "0" or "1"; unset counts as "1"; anything else makes Init throw
// std::invalid_argument), each taking effect only with two or more threads:
//   HALVESTRA_CERES_PRIVATE_RHS       per-worker accumulation of the reduced right-hand side
//   HALVESTRA_CERES_PRIVATE_HOT_LHS   selection of the hot f blocks (referenced by at least
//                                     max(256, ceil(row blocks / 10)) row blocks) for per-worker cells
// Init reports both on standard error ("[ceres-private-rhs] ...", "[ceres-hot-schur] ...").
//
// Private accumulation (two or more threads). The chunk pass hands the chunks out as W = min(threads,
// chunks) work items, work item k taking chunks k, k + W, k + 2W, ... in ascending order (the split of
// Ceres's ParallelFor), and every per-worker store is indexed by the work item, not by the thread that
// happens to run it. With private right-hand sides each work item adds into a right-hand side of its
// own; the hot f blocks' cells go to per-work-item copies (hot_schur_matrix.h). After the pass the
// calling thread adds the copies and then the right-hand sides into lhs and rhs in work-item order, so
// those sums are the same on every run at a given thread count. Cells of f blocks that are not hot are
// still added under their cell locks in the order the threads reach them, as in Ceres's own
// eliminator. The private stores are allocated by the first Eliminate after an Init (each allocation
// logs one "preallocate" line), then only zeroed; a store that would exceed its memory bound is logged
// ("cap_reached") and that part runs on the shared path until the next Init.
//
// This header holds Ceres's internal headers; code outside the Ceres back end needs only
// schur_block_sizes.h and schur_eliminator_counters.h.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "algorithms/sfm/ba/backends/ceres/schur/hot_schur_matrix.h"
#include "algorithms/sfm/ba/backends/ceres/schur/schur_block_sizes.h"
#include "algorithms/sfm/ba/backends/ceres/schur/schur_eliminator_counters.h"

#include "ceres/block_random_access_matrix.h"
#include "ceres/block_sparse_matrix.h"
#include "ceres/block_structure.h"
#include "ceres/internal/fixed_array.h"
#include "ceres/linear_solver.h"
#include "ceres/schur_eliminator.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend {

// A new eliminator of the family Family<r,e,f> for the variant kSchurEliminatorVariants[index] (the
// program's SchurEliminator, or the tests' copy of Ceres's own); index must be below 22.
template <template <int, int, int> class Family>
std::unique_ptr<ceres::internal::SchurEliminatorBase> makeSchurEliminatorVariant(
    std::size_t index, const ceres::internal::LinearSolver::Options& options) {
  using Maker = std::unique_ptr<ceres::internal::SchurEliminatorBase> (*)(const ceres::internal::LinearSolver::Options&);
  return [&]<std::size_t... kIndex>(std::index_sequence<kIndex...>) {
    constexpr std::array<Maker, sizeof...(kIndex)> kMakers = {
        +[](const ceres::internal::LinearSolver::Options& variant_options)
            -> std::unique_ptr<ceres::internal::SchurEliminatorBase> {
          constexpr SchurBlockSizes kSizes = kSchurEliminatorVariants[kIndex];
          return std::make_unique<Family<kSizes.row_block_size, kSizes.e_block_size, kSizes.f_block_size>>(
              variant_options);
        }...};
    return kMakers[index](options);
  }(std::make_index_sequence<kSchurEliminatorVariants.size()>());
}

// A small array of doubles whose length is fixed at construction: held in place up to 8 values, on
// the heap above that. Not initialised.
using InlineScratchArray = ceres::internal::FixedArray<double, 8>;

// One chunk: a maximal run of consecutive row blocks whose first cell is the same e block.
struct SchurChunk {
  int size = 0;       // row blocks in the chunk, at least 1
  int first_row = 0;  // index of the chunk's first row block
  // For every f block that a row block of the chunk references, the offset (in doubles) of its
  // e x f block E'F in the chunk buffer. Offsets follow the order in which the f blocks first occur;
  // the map is ordered by block id.
  std::map<int, int> buffer_offsets;
};

// The state and the operations that every block-size variant shares: construction, Init, the
// elimination pass around the per-chunk work, the retained diagonal, the rows without an e block and
// the back-substitution pass. The variants supply the per-chunk arithmetic.
class SchurEliminatorCommon : public ceres::internal::SchurEliminatorBase {
 public:
  // Takes the options' thread count and execution context (a null context is a fatal check).
  explicit SchurEliminatorCommon(const ceres::internal::LinearSolver::Options& options);
  ~SchurEliminatorCommon() override;
  SchurEliminatorCommon(const SchurEliminatorCommon&) = delete;
  SchurEliminatorCommon& operator=(const SchurEliminatorCommon&) = delete;

  // Groups the row blocks of bs into chunks and lays out the reduced system, the per-worker buffers
  // and the right-hand-side locks, then reads the two switches and selects the hot f blocks. A
  // non-positive num_eliminate_blocks, a row block that holds a second e block, an e block whose row
  // blocks are not consecutive and an e block in a row block after the chunks are fatal checks. A bad
  // switch value throws std::invalid_argument ("HALVESTRA_CERES_PRIVATE_RHS must be 0 or 1", checked
  // first, or "HALVESTRA_CERES_PRIVATE_HOT_LHS must be 0 or 1"); the layout then already describes bs,
  // and Eliminate must not run before a later Init succeeds.
  void Init(int num_eliminate_blocks, bool full_rank_e_blocks,
            const ceres::internal::CompressedRowBlockStructure* bs) final;
  // Fills lhs (and rhs when given) with the reduced system of A, b and D (D may be null). Throws
  // std::runtime_error when the reduced system changed size or cells within an epoch ("private Schur
  // base dimensions changed", "private Schur destination cell changed or is out of bounds",
  // "diagnostic private RHS topology changed without Init"), when a worker matrix met a request it
  // cannot resolve ("diagnostic hot Schur worker lookup invariant failed") or when the hot lookup cannot
  // be built (hot_schur_matrix.h); lhs and rhs then hold partial results.
  void Eliminate(const ceres::internal::BlockSparseMatrixData& A, const double* b, const double* D,
                 ceres::internal::BlockRandomAccessMatrix* lhs, double* rhs) final;
  // Writes into y the e-block solution that goes with the reduced solution z; the e-block slices of y
  // must be zero on entry. z may be the tail of y.
  void BackSubstitute(const ceres::internal::BlockSparseMatrixData& A, const double* b, const double* D,
                      const double* z, double* y) final;

  // The variant's block sizes, as instantiated.
  virtual SchurBlockSizes blockSizes() const = 0;

  // What Init laid out, for inspection.
  int numThreads() const { return num_threads_; }
  const std::vector<SchurChunk>& chunks() const { return chunks_; }
  const std::vector<int>& reducedOffsets() const { return reduced_offsets_; }
  int chunkBufferSize() const { return chunk_buffer_size_; }
  int firstRowWithoutEBlock() const { return first_row_without_e_block_; }
  bool privateRhsEnabled() const { return private_rhs_enabled_; }
  const std::vector<int>& hotBlocks() const { return hot_blocks_; }
  // The private stores of this epoch (empty or null until the first Eliminate that needs them).
  const PrivateSchurLookup* privateSchurLookup() const { return private_schur_lookup_.get(); }
  std::size_t hotWorkerMatrixCount() const { return hot_worker_matrices_.size(); }
  std::size_t privateRhsSize() const { return private_rhs_.size(); }
  // A bound was reached in this epoch: that store stays unused until the next Init.
  bool hotSharedForEpoch() const { return hot_shared_for_epoch_; }
  bool privateRhsSharedForEpoch() const { return private_rhs_shared_for_epoch_; }

 protected:
  // Eliminates chunk chunk_index into lhs and, when rhs is given, into rhs; runs as work item
  // thread_id, which owns slice thread_id of the per-worker buffers. lock_rhs: rhs is shared, so each
  // block row of it is updated under its lock.
  virtual void EliminateChunk(int thread_id, int chunk_index, const ceres::internal::BlockSparseMatrixData& A,
                              const double* b, const double* D, ceres::internal::BlockRandomAccessMatrix* lhs,
                              double* rhs, bool lock_rhs) = 0;
  // Writes the e-block slice of y of chunk chunk_index.
  virtual void BackSubstituteChunk(int chunk_index, const ceres::internal::BlockSparseMatrixData& A,
                                   const double* b, const double* D, const double* z, double* y) = 0;

  // Adds the squares of D's entries of retained column block i to its diagonal block of lhs.
  void AddDiagonalToRetainedBlock(int i, const ceres::internal::CompressedRowBlockStructure* bs, const double* D,
                                  ceres::internal::BlockRandomAccessMatrix* lhs) const;
  // Adds F'F (and F'b into rhs when given) of every row block from first_row on; these row blocks
  // have no e block, and every size is read from the block structure.
  void UpdateRowsWithoutEBlock(const ceres::internal::BlockSparseMatrixData& A, const double* b, int first_row,
                               ceres::internal::BlockRandomAccessMatrix* lhs, double* rhs) const;
  void AddRowOuterProductsWithoutEBlock(const ceres::internal::BlockSparseMatrixData& A, int row_block_index,
                                        ceres::internal::BlockRandomAccessMatrix* lhs) const;

  // Appends to hot_blocks_ every retained slot referenced by at least row_threshold row blocks (all
  // row blocks count, those without an e block too), and reports each on standard error.
  void SelectHotBlocks(const ceres::internal::CompressedRowBlockStructure* bs, std::uint64_t row_threshold);

  // Builds (first call of an epoch) or rebinds and zeroes the hot worker matrices; true when the chunk
  // pass is to use them.
  bool PrepareHotSchurWorkspace(const ceres::internal::CompressedRowBlockStructure* bs,
                                ceres::internal::BlockRandomAccessMatrix* lhs);
  // Sizes (first call of an epoch) and zeroes the private right-hand sides of `rows` doubles each;
  // their first value, or null when the chunk pass is to add into the shared rhs.
  double* PreparePrivateRhs(int rows, const double* rhs);
  // rhs += every private right-hand side, work item 0 first.
  void ReducePrivateRhs(int rows, double* rhs) const;

  // Worker thread_id's chunk buffer (E'F) and outer-product scratch, chunk_buffer_size_ doubles each.
  double* chunkBuffer(int thread_id) const {
    return chunk_buffers_.get() + static_cast<std::size_t>(thread_id) * chunk_buffer_size_;
  }
  double* outerProductBuffer(int thread_id) const {
    return outer_product_buffers_.get() + static_cast<std::size_t>(thread_id) * chunk_buffer_size_;
  }

  int num_threads_ = 1;                                  // workers of every parallel pass
  ceres::internal::ContextImpl* context_ = nullptr;      // Ceres's execution context (not owned)
  int num_eliminate_blocks_ = 0;                         // leading column blocks to eliminate
  bool full_rank_e_blocks_ = true;                       // invert every E'E without a rank test
  std::vector<int> reduced_offsets_;                     // per retained slot: its offset in the reduced system
  std::vector<SchurChunk> chunks_;                       // the chunks, in row order
  std::unique_ptr<double[]> chunk_buffers_;              // num_threads_ x chunk_buffer_size_ doubles
  std::unique_ptr<double[]> outer_product_buffers_;      // the same size and slicing
  int chunk_buffer_size_ = 1;                            // largest chunk buffer in doubles, at least 1
  int first_row_without_e_block_ = 0;                    // first row block after the last chunk
  std::vector<std::unique_ptr<std::mutex>> rhs_block_mutexes_;  // per retained slot: guards its rhs block
  bool private_rhs_enabled_ = false;  // the switch allows per-worker right-hand sides (2 or more threads)
  std::vector<double> private_rhs_;   // num_threads_ x rows doubles, work item t's from t x rows
  std::vector<int> hot_blocks_;       // retained slots of the hot f blocks, ascending
  std::unique_ptr<PrivateSchurLookup> private_schur_lookup_;  // built by the first Eliminate of an epoch
  std::vector<std::unique_ptr<DiagnosticHotSchurMatrix>> hot_worker_matrices_;  // one per work item
  bool hot_shared_for_epoch_ = false;          // a hot-workspace bound was reached: shared cells until Init
  bool private_rhs_shared_for_epoch_ = false;  // the private-rhs bound was reached: shared rhs until Init
};

// The block-size variant <kRowBlockSize, kEBlockSize, kFBlockSize> (-1 for a size read at run time).
// Its member functions are compiled once per variant (schur_eliminator_impl.h).
template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
class SchurEliminator final : public SchurEliminatorCommon {
 public:
  explicit SchurEliminator(const ceres::internal::LinearSolver::Options& options)
      : SchurEliminatorCommon(options) {}

  SchurBlockSizes blockSizes() const override { return {kRowBlockSize, kEBlockSize, kFBlockSize}; }

 private:
  void EliminateChunk(int thread_id, int chunk_index, const ceres::internal::BlockSparseMatrixData& A,
                      const double* b, const double* D, ceres::internal::BlockRandomAccessMatrix* lhs,
                      double* rhs, bool lock_rhs) override;
  void BackSubstituteChunk(int chunk_index, const ceres::internal::BlockSparseMatrixData& A, const double* b,
                           const double* D, const double* z, double* y) override;

  // ete += E'E, g += E'b (b may be null), the chunk buffer += E'F, lhs += the rows' F'F.
  void AccumulateChunkNormalBlocks(const SchurChunk& chunk, const ceres::internal::BlockSparseMatrixData& A,
                                   const double* b, double* ete, double* g, double* chunk_buffer,
                                   ceres::internal::BlockRandomAccessMatrix* lhs) const;
  // lhs += F_i'F_j of one row block's f cells, j at or after i.
  void AddRowFBlockOuterProducts(const ceres::internal::BlockSparseMatrixData& A, int row_block_index,
                                 ceres::internal::BlockRandomAccessMatrix* lhs) const;
  // rhs += F'(b - E y) over the chunk's row blocks, each f block under its lock when lock_rhs.
  void UpdateChunkRhs(const SchurChunk& chunk, const ceres::internal::BlockSparseMatrixData& A, const double* b,
                      const double* y, double* rhs, bool lock_rhs) const;
  // lhs(f1, f2) -= (E'F1)' M (E'F2) for every pair of the chunk's f blocks with f1 not after f2.
  void SubtractChunkOuterProducts(int thread_id, const ceres::internal::CompressedRowBlockStructure* bs,
                                  const double* inverse_ete, int e_block_size, const double* chunk_buffer,
                                  const std::map<int, int>& buffer_offsets,
                                  ceres::internal::BlockRandomAccessMatrix* lhs) const;
};

// A new eliminator of the variant that the options' block sizes select (Ceres's linear-solver
// options: row_block_size, e_block_size, f_block_size, num_threads, context). Logs
// "Template specializations not found for <r,e,f>" (glog severity 1) when it falls back to <-1,-1,-1>.
std::unique_ptr<ceres::internal::SchurEliminatorBase> CreateSchurEliminator(
    const ceres::internal::LinearSolver::Options& options);

// The block sizes of an eliminator of this family; nullopt for any other eliminator.
std::optional<SchurBlockSizes> schurEliminatorBlockSizes(const ceres::internal::SchurEliminatorBase& eliminator);

// The factory behind Ceres's SchurEliminatorBase::Create. Tests and benchmarks install another one to
// run Ceres's solvers on a different eliminator; null restores CreateSchurEliminator. Returns the
// factory installed before (null for CreateSchurEliminator). Not for use while Ceres is solving.
using CeresSchurEliminatorFactory = std::unique_ptr<ceres::internal::SchurEliminatorBase> (*)(
    const ceres::internal::LinearSolver::Options& options);
CeresSchurEliminatorFactory setCeresSchurEliminatorFactory(CeresSchurEliminatorFactory factory);

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
