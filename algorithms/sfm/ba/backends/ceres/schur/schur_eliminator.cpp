#include "algorithms/sfm/ba/backends/ceres/schur/schur_eliminator.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "algorithms/sfm/ba/backends/ceres/schur/schur_eliminator_switches.h"
#include "ceres/parallel_for.h"
#include "ceres/small_blas.h"
#include "glog/logging.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend {

namespace ci = ceres::internal;

namespace {

std::atomic<std::uint64_t> g_created{0};
std::atomic<std::uint64_t> g_inits{0};
std::atomic<std::uint64_t> g_eliminations{0};
std::atomic<std::uint64_t> g_back_substitutions{0};
std::atomic<CeresSchurEliminatorFactory> g_ceres_factory{nullptr};

void count(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// A hot f block is referenced by at least max(kHotMinRows, ceil(row blocks / 10)) row blocks.
constexpr std::uint64_t kHotMinRows = 256;

// The value of a switch: exactly "0" or "1", unset counting as "1"; anything else throws.
const char* readSwitch(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return "1";
  }
  const std::string text(value);
  if (text == "0") {
    return "0";
  }
  if (text == "1") {
    return "1";
  }
  throw std::invalid_argument(std::string(name) + " must be 0 or 1");
}

std::unique_ptr<ci::SchurEliminatorBase> createForCeres(const ci::LinearSolver::Options& options) {
  const CeresSchurEliminatorFactory factory = g_ceres_factory.load();
  return factory != nullptr ? factory(options) : CreateSchurEliminator(options);
}

}  // namespace

SchurEliminatorCommon::SchurEliminatorCommon(const ci::LinearSolver::Options& options)
    : num_threads_(options.num_threads), context_(options.context) {
  CHECK(context_ != nullptr);
  count(g_created);
}

SchurEliminatorCommon::~SchurEliminatorCommon() = default;

void SchurEliminatorCommon::Init(int num_eliminate_blocks, bool full_rank_e_blocks,
                                 const ci::CompressedRowBlockStructure* bs) {
  CHECK(num_eliminate_blocks > 0) << "SchurComplementSolver cannot be initialized with "
                                  << "num_eliminate_blocks = 0.";
  count(g_inits);
  num_eliminate_blocks_ = num_eliminate_blocks;
  full_rank_e_blocks_ = full_rank_e_blocks;

  const int num_col_blocks = static_cast<int>(bs->cols.size());
  const int num_row_blocks = static_cast<int>(bs->rows.size());

  chunk_buffer_size_ = 1;
  chunks_.clear();

  // The retained blocks in id order, each at the running sum of the sizes before it. More e blocks
  // than column blocks make the size negative, which the vector refuses (std::length_error).
  reduced_offsets_.clear();
  reduced_offsets_.resize(static_cast<std::size_t>(num_col_blocks - num_eliminate_blocks_));
  int reduced_size = 0;
  for (int i = num_eliminate_blocks_; i < num_col_blocks; ++i) {
    reduced_offsets_[i - num_eliminate_blocks_] = reduced_size;
    reduced_size += bs->cols[i].size;
  }

  // Chunks: consecutive row blocks whose first cell is the same e block. Row blocks of one e block
  // must be consecutive and come before every row block without an e block (Ceres orders them so);
  // a row block holding a second e block would address a retained slot below 0. Both are checked,
  // since they would otherwise write outside the reduced system.
  std::vector<bool> e_block_seen(static_cast<std::size_t>(std::min(num_eliminate_blocks_, num_col_blocks)), false);
  const auto firstBlock = [bs](int row) {
    const std::vector<ci::Cell>& cells = bs->rows[row].cells;
    return cells.empty() ? INT_MAX : cells.front().block_id;
  };
  int r = 0;
  while (r < num_row_blocks) {
    const int e_block_id = firstBlock(r);
    if (e_block_id >= num_eliminate_blocks_) {
      break;
    }
    CHECK(!e_block_seen[e_block_id]) << "the row blocks of e block " << e_block_id << " are not consecutive";
    e_block_seen[e_block_id] = true;

    SchurChunk& chunk = chunks_.emplace_back();
    chunk.first_row = r;
    const std::int64_t e_block_size = bs->cols[e_block_id].size;
    std::int64_t buffer_size = 0;
    while (r + chunk.size < num_row_blocks) {
      const ci::CompressedRow& row = bs->rows[r + chunk.size];
      if (firstBlock(r + chunk.size) != e_block_id) {
        break;
      }
      for (std::size_t c = 1; c < row.cells.size(); ++c) {
        const int f_block_id = row.cells[c].block_id;
        CHECK(f_block_id >= num_eliminate_blocks_)
            << "row block " << r + chunk.size << " holds a second e block (" << f_block_id << ")";
        if (chunk.buffer_offsets.emplace(f_block_id, static_cast<int>(buffer_size)).second) {
          buffer_size += e_block_size * bs->cols[f_block_id].size;
          CHECK(buffer_size <= INT_MAX) << "the chunk of e block " << e_block_id << " is too large";
        }
      }
      chunk_buffer_size_ = std::max(chunk_buffer_size_, static_cast<int>(buffer_size));
      ++chunk.size;
    }
    CHECK(chunk.size > 0);
    r += chunk.size;
  }
  // Without any chunk every row block is one without an e block.
  first_row_without_e_block_ = chunks_.empty() ? 0 : chunks_.back().first_row + chunks_.back().size;
  for (int row = first_row_without_e_block_; row < num_row_blocks; ++row) {
    for (const ci::Cell& cell : bs->rows[row].cells) {
      CHECK(cell.block_id >= num_eliminate_blocks_)
          << "row block " << row << " of e block " << cell.block_id << " follows the row blocks without one";
    }
  }

  const std::size_t buffer_doubles = static_cast<std::size_t>(chunk_buffer_size_) * num_threads_;
  chunk_buffers_ = std::make_unique_for_overwrite<double[]>(buffer_doubles);
  outer_product_buffers_ = std::make_unique_for_overwrite<double[]>(buffer_doubles);

  rhs_block_mutexes_.clear();
  rhs_block_mutexes_.resize(reduced_offsets_.size());
  for (std::unique_ptr<std::mutex>& mutex : rhs_block_mutexes_) {
    mutex = std::make_unique<std::mutex>();
  }

  // The right-hand-side switch first: when it is bad, nothing below has changed and nothing is printed.
  const char* rhs_flag = readSwitch(kPrivateRhsVariable);
  private_rhs_enabled_ = rhs_flag[0] == '1' && num_threads_ >= 2;
  private_rhs_.clear();
  private_rhs_shared_for_epoch_ = false;
  std::fprintf(stderr,
               "[ceres-private-rhs] flag=%s threads=%d enabled=%d serial_mode=original_arithmetic seed=2391 "
               "production_default=1\n",
               rhs_flag, num_threads_, private_rhs_enabled_ ? 1 : 0);

  // The worker matrices refer to the lookup: they go first.
  hot_worker_matrices_.clear();
  private_schur_lookup_.reset();
  hot_shared_for_epoch_ = false;
  hot_blocks_.clear();
  const char* hot_flag = readSwitch(kPrivateHotLhsVariable);
  const std::uint64_t row_threshold =
      std::max<std::uint64_t>(kHotMinRows, (static_cast<std::uint64_t>(num_row_blocks) + 9) / 10);
  if (hot_flag[0] == '1' && num_threads_ >= 2) {
    SelectHotBlocks(bs, row_threshold);
  }
  std::fprintf(stderr,
               "[ceres-hot-schur] flag=%s seed=2391 threads=%d retained_blocks=%zu hot_blocks=%zu "
               "row_threshold=%zu min_rows=256 row_fraction=0.1 rhs_policy=%s serial_mode=original_arithmetic "
               "production_default=1\n",
               hot_flag, num_threads_, reduced_offsets_.size(), hot_blocks_.size(),
               static_cast<std::size_t>(row_threshold),
               private_rhs_enabled_ ? "private_when_present" : "original_shared");
}

void SchurEliminatorCommon::SelectHotBlocks(const ci::CompressedRowBlockStructure* bs, std::uint64_t row_threshold) {
  // A row block holds at most one cell per column block, so a counter is the number of row blocks
  // that reference its f block.
  std::vector<std::uint64_t> row_counts(reduced_offsets_.size(), 0);
  for (const ci::CompressedRow& row : bs->rows) {
    for (const ci::Cell& cell : row.cells) {
      if (cell.block_id >= num_eliminate_blocks_) {
        ++row_counts[static_cast<std::size_t>(cell.block_id - num_eliminate_blocks_)];
      }
    }
  }
  for (std::size_t slot = 0; slot < row_counts.size(); ++slot) {
    if (row_counts[slot] < row_threshold) {
      continue;
    }
    hot_blocks_.push_back(static_cast<int>(slot));
    std::fprintf(stderr, "[ceres-hot-schur] retained_slot=%zu size=%d rows=%zu threshold=%zu\n", slot,
                 bs->cols[static_cast<std::size_t>(num_eliminate_blocks_) + slot].size,
                 static_cast<std::size_t>(row_counts[slot]), static_cast<std::size_t>(row_threshold));
  }
}

void SchurEliminatorCommon::Eliminate(const ci::BlockSparseMatrixData& A, const double* b, const double* D,
                                      ci::BlockRandomAccessMatrix* lhs, double* rhs) {
  count(g_eliminations);
  const int rows = lhs->num_rows();
  if (rows > 0) {
    lhs->SetZero();
    if (rhs != nullptr) {
      std::fill_n(rhs, rows, 0.0);
    }
  }

  const ci::CompressedRowBlockStructure* bs = A.block_structure();
  const int num_col_blocks = static_cast<int>(bs->cols.size());
  const bool hot_workers = PrepareHotSchurWorkspace(bs, lhs);
  double* private_rhs = rhs != nullptr ? PreparePrivateRhs(rows, rhs) : nullptr;

  if (D != nullptr) {
    ci::ParallelFor(context_, num_eliminate_blocks_, num_col_blocks, num_threads_,
                    [&](int i) { AddDiagonalToRetainedBlock(i, bs, D, lhs); });
  }

  // Work item k takes chunks k, k + W, k + 2W, ... in order and owns slice k of every per-worker store,
  // whichever thread runs it.
  const int num_chunks = static_cast<int>(chunks_.size());
  const int work_items = std::min(num_threads_, num_chunks);
  ci::ParallelFor(context_, 0, work_items, num_threads_, [&](int item) {
    ci::BlockRandomAccessMatrix* target = hot_workers ? hot_worker_matrices_[item].get() : lhs;
    double* rhs_target = rhs;
    if (private_rhs != nullptr) {
      rhs_target = private_rhs + static_cast<std::size_t>(item) * rows;
    }
    for (int chunk = item; chunk < num_chunks; chunk += work_items) {
      EliminateChunk(item, chunk, A, b, D, target, rhs_target, private_rhs == nullptr);
    }
  });

  if (hot_workers) {
    if (private_schur_lookup_->invariant_failed.load(std::memory_order_relaxed)) {
      throw std::runtime_error("diagnostic hot Schur worker lookup invariant failed");
    }
    mergeHotSchurCells(*private_schur_lookup_, hot_worker_matrices_);
  }
  if (private_rhs != nullptr) {
    ReducePrivateRhs(rows, rhs);
  }

  UpdateRowsWithoutEBlock(A, b, first_row_without_e_block_, lhs, rhs);
}

bool SchurEliminatorCommon::PrepareHotSchurWorkspace(const ci::CompressedRowBlockStructure* bs,
                                                     ci::BlockRandomAccessMatrix* lhs) {
  if (hot_blocks_.empty() || hot_shared_for_epoch_) {
    return false;
  }
  if (private_schur_lookup_ == nullptr) {
    std::vector<int> sizes;
    sizes.reserve(reduced_offsets_.size());
    for (std::size_t i = static_cast<std::size_t>(num_eliminate_blocks_); i < bs->cols.size(); ++i) {
      sizes.push_back(bs->cols[i].size);
    }
    // Everything is built before any of it is kept, so a failure leaves no lookup and no worker matrix.
    std::unique_ptr<PrivateSchurLookup> lookup;
    std::vector<std::unique_ptr<DiagnosticHotSchurMatrix>> workers;
    try {
      lookup = std::make_unique<PrivateSchurLookup>(lhs, sizes, hot_blocks_);
      checkHotSchurWorkspaceCaps(lookup->private_cells.size(), lookup->scalars_per_worker, num_threads_);
    } catch (const SchurWorkspaceCapError& cap) {
      hot_shared_for_epoch_ = true;
      std::fprintf(stderr,
                   "[ceres-hot-schur] cap_reached reason=\"%s\" hot_blocks=%zu workers=%d "
                   "fallback=original_shared until_next_init=1\n",
                   cap.what(), hot_blocks_.size(), num_threads_);
      return false;
    }
    workers.reserve(static_cast<std::size_t>(num_threads_));
    for (int t = 0; t < num_threads_; ++t) {
      workers.push_back(std::make_unique<DiagnosticHotSchurMatrix>(lookup.get()));
    }
    const std::size_t cells = lookup->private_cells.size();
    const std::uint64_t scalars = lookup->scalars_per_worker;
    private_schur_lookup_ = std::move(lookup);
    hot_worker_matrices_ = std::move(workers);
    std::fprintf(stderr,
                 "[ceres-hot-schur] preallocate cells=%zu scalars_per_worker=%zu workers=%d "
                 "numeric_and_cell_bytes=%zu allocation_before_first_parallel_elimination=1 "
                 "later_iterations_reuse=1\n",
                 cells, static_cast<std::size_t>(scalars), num_threads_,
                 static_cast<std::size_t>(static_cast<std::uint64_t>(num_threads_) *
                                          hotSchurWorkspaceBytes(cells, scalars)));
  }
  private_schur_lookup_->bind(lhs);
  for (const std::unique_ptr<DiagnosticHotSchurMatrix>& worker : hot_worker_matrices_) {
    worker->SetZero();
  }
  return true;
}

double* SchurEliminatorCommon::PreparePrivateRhs(int rows, const double* rhs) {
  if (!private_rhs_enabled_ || private_rhs_shared_for_epoch_ || rhs == nullptr || rows <= 0) {
    return nullptr;
  }
  const std::size_t doubles = static_cast<std::size_t>(num_threads_) * static_cast<std::size_t>(rows);
  try {
    checkPrivateRhsCap(static_cast<std::uint64_t>(rows), num_threads_);
  } catch (const SchurWorkspaceCapError& cap) {
    private_rhs_shared_for_epoch_ = true;
    std::fprintf(stderr,
                 "[ceres-private-rhs] cap_reached reason=\"%s\" rows=%d workers=%d bytes=%zu "
                 "fallback=original_shared until_next_init=1\n",
                 cap.what(), rows, num_threads_, 8 * doubles);
    return nullptr;
  }
  if (private_rhs_.empty()) {
    private_rhs_.resize(doubles);
    std::fprintf(stderr, "[ceres-private-rhs] preallocate rows=%zu workers=%d bytes=%zu later_iterations_reuse=1\n",
                 static_cast<std::size_t>(rows), num_threads_, 8 * doubles);
  }
  if (private_rhs_.size() != doubles) {
    throw std::runtime_error("diagnostic private RHS topology changed without Init");
  }
  std::fill(private_rhs_.begin(), private_rhs_.end(), 0.0);
  return private_rhs_.data();
}

void SchurEliminatorCommon::ReducePrivateRhs(int rows, double* rhs) const {
  for (int t = 0; t < num_threads_; ++t) {
    const double* slice = private_rhs_.data() + static_cast<std::size_t>(t) * rows;
    for (int j = 0; j < rows; ++j) {
      rhs[j] = slice[j] + rhs[j];
    }
  }
}

void SchurEliminatorCommon::BackSubstitute(const ci::BlockSparseMatrixData& A, const double* b, const double* D,
                                           const double* z, double* y) {
  count(g_back_substitutions);
  ci::ParallelFor(context_, 0, static_cast<int>(chunks_.size()), num_threads_,
                  [&](int i) { BackSubstituteChunk(i, A, b, D, z, y); });
}

void SchurEliminatorCommon::AddDiagonalToRetainedBlock(int i, const ci::CompressedRowBlockStructure* bs,
                                                       const double* D, ci::BlockRandomAccessMatrix* lhs) const {
  const int slot = i - num_eliminate_blocks_;
  int row = 0;
  int col = 0;
  int row_stride = 0;
  int col_stride = 0;
  ci::CellInfo* cell = lhs->GetCell(slot, slot, &row, &col, &row_stride, &col_stride);
  if (cell == nullptr) {
    return;
  }
  const int size = bs->cols[i].size;
  const double* d = D + bs->cols[i].position;
  const std::lock_guard<std::mutex> lock(cell->m);
  for (int k = 0; k < size; ++k) {
    const double square = d[k] * d[k];
    cell->values[static_cast<std::size_t>(row + k) * col_stride + col + k] += square;
  }
}

void SchurEliminatorCommon::UpdateRowsWithoutEBlock(const ci::BlockSparseMatrixData& A, const double* b,
                                                    int first_row, ci::BlockRandomAccessMatrix* lhs,
                                                    double* rhs) const {
  const ci::CompressedRowBlockStructure* bs = A.block_structure();
  const double* values = A.values();
  const int num_row_blocks = static_cast<int>(bs->rows.size());
  for (int row_index = first_row; row_index < num_row_blocks; ++row_index) {
    AddRowOuterProductsWithoutEBlock(A, row_index, lhs);
    if (rhs == nullptr) {
      continue;
    }
    const ci::CompressedRow& row = bs->rows[row_index];
    for (const ci::Cell& cell : row.cells) {
      const int slot = cell.block_id - num_eliminate_blocks_;
      ci::MatrixTransposeVectorMultiply<Eigen::Dynamic, Eigen::Dynamic, 1>(
          values + cell.position, row.block.size, bs->cols[cell.block_id].size, b + row.block.position,
          rhs + reduced_offsets_[slot]);
    }
  }
}

void SchurEliminatorCommon::AddRowOuterProductsWithoutEBlock(const ci::BlockSparseMatrixData& A,
                                                             int row_block_index,
                                                             ci::BlockRandomAccessMatrix* lhs) const {
  const ci::CompressedRowBlockStructure* bs = A.block_structure();
  const double* values = A.values();
  const ci::CompressedRow& row = bs->rows[row_block_index];
  const int cell_count = static_cast<int>(row.cells.size());
  for (int i = 0; i < cell_count; ++i) {
    const ci::Cell& cell_i = row.cells[i];
    const int slot_i = cell_i.block_id - num_eliminate_blocks_;
    const int size_i = bs->cols[cell_i.block_id].size;
    for (int j = i; j < cell_count; ++j) {
      const ci::Cell& cell_j = row.cells[j];
      int r = 0;
      int c = 0;
      int row_stride = 0;
      int col_stride = 0;
      ci::CellInfo* cell =
          lhs->GetCell(slot_i, cell_j.block_id - num_eliminate_blocks_, &r, &c, &row_stride, &col_stride);
      if (cell == nullptr) {
        continue;
      }
      const std::lock_guard<std::mutex> lock(cell->m);
      ci::MatrixTransposeMatrixMultiply<Eigen::Dynamic, Eigen::Dynamic, Eigen::Dynamic, Eigen::Dynamic, 1>(
          values + cell_i.position, row.block.size, size_i, values + cell_j.position, row.block.size,
          bs->cols[cell_j.block_id].size, cell->values, r, c, row_stride, col_stride);
    }
  }
}

std::unique_ptr<ci::SchurEliminatorBase> CreateSchurEliminator(const ci::LinearSolver::Options& options) {
  const SchurBlockSizes requested{options.row_block_size, options.e_block_size, options.f_block_size};
  const std::size_t index = selectSchurEliminatorVariant(requested);
  if (isSchurEliminatorFallback(requested)) {
    LOG(WARNING) << "Template specializations not found for <" << options.row_block_size << ","
                 << options.e_block_size << "," << options.f_block_size << ">";
  }
  return makeSchurEliminatorVariant<SchurEliminator>(index, options);
}

std::optional<SchurBlockSizes> schurEliminatorBlockSizes(const ci::SchurEliminatorBase& eliminator) {
  const auto* ours = dynamic_cast<const SchurEliminatorCommon*>(&eliminator);
  if (ours == nullptr) {
    return std::nullopt;
  }
  return ours->blockSizes();
}

SchurEliminatorCounters schurEliminatorCounters() {
  SchurEliminatorCounters counters;
  counters.created = g_created.load(std::memory_order_relaxed);
  counters.inits = g_inits.load(std::memory_order_relaxed);
  counters.eliminations = g_eliminations.load(std::memory_order_relaxed);
  counters.back_substitutions = g_back_substitutions.load(std::memory_order_relaxed);
  return counters;
}

std::string schurEliminatorSwitchError() {
  try {
    readSwitch(kPrivateRhsVariable);
    readSwitch(kPrivateHotLhsVariable);
  } catch (const std::invalid_argument& bad) {
    return bad.what();
  }
  return {};
}

CeresSchurEliminatorFactory setCeresSchurEliminatorFactory(CeresSchurEliminatorFactory factory) {
  return g_ceres_factory.exchange(factory);
}

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend

// Ceres's factory, in place of the one in Ceres's schur_eliminator.cc (which the build leaves out).
namespace ceres::internal {

SchurEliminatorBase::~SchurEliminatorBase() = default;

std::unique_ptr<SchurEliminatorBase> SchurEliminatorBase::Create(const LinearSolver::Options& options) {
  return halvestra::algorithms::sfm::ba::ceres_backend::createForCeres(options);
}

}  // namespace ceres::internal
