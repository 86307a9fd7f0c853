#include "algorithms/sfm/ba/backends/ceres/schur/hot_schur_matrix.h"

#include <algorithm>
#include <climits>
#include <limits>

namespace halvestra::algorithms::sfm::ba::ceres_backend {

namespace ci = ceres::internal;

void checkPrivateRhsCap(std::uint64_t rows, int workers) {
  if (workers > 0 && rows > kPrivateRhsCapDoubles / static_cast<std::uint64_t>(workers)) {
    throw SchurWorkspaceCapError("diagnostic private RHS exceeds 64 MiB scope");
  }
}

void checkHotSchurWorkspaceCaps(std::uint64_t cells, std::uint64_t scalars_per_worker, int workers) {
  if (scalars_per_worker > kHotWorkspaceCapScalars || cells > kHotWorkspaceCapCells) {
    throw SchurWorkspaceCapError("diagnostic hot Schur workspace exceeds 256 MiB scope");
  }
  if (workers > 0 &&
      hotSchurWorkspaceBytes(cells, scalars_per_worker) > kHotWorkspacesCapBytes / static_cast<std::uint64_t>(workers)) {
    throw SchurWorkspaceCapError("diagnostic hot Schur workers exceed 256 MiB scope");
  }
}

PrivateSchurLookup::PrivateSchurLookup(ci::BlockRandomAccessMatrix* base_matrix, const std::vector<int>& sizes,
                                       const std::vector<int>& hot_blocks)
    : base(base_matrix), dimension(base_matrix != nullptr ? base_matrix->num_rows() : -1), block_sizes(sizes) {
  const std::uint64_t R = block_sizes.size();
  hot_position.assign(block_sizes.size(), -1);
  if (base == nullptr || dimension < 0 || base->num_cols() != dimension ||
      R > static_cast<std::uint64_t>(INT_MAX)) {
    throw std::runtime_error("invalid private Schur base matrix");
  }
  std::int64_t sum = 0;
  for (const int size : block_sizes) {
    if (size < 1 || sum + size > INT_MAX) {
      throw std::runtime_error("invalid private Schur block dimensions");
    }
    sum += size;
  }
  if (sum != dimension) {
    throw std::runtime_error("private Schur dimension mismatch");
  }
  const std::uint64_t H = hot_blocks.size();
  for (std::size_t p = 0; p < hot_blocks.size(); ++p) {
    const int slot = hot_blocks[p];
    if (slot < 0 || static_cast<std::uint64_t>(slot) >= R || hot_position[static_cast<std::size_t>(slot)] != -1) {
      throw std::runtime_error("invalid or duplicate private Schur block ID");
    }
    hot_position[static_cast<std::size_t>(slot)] = static_cast<int>(p);
  }
  if (H > 0 && R > std::numeric_limits<std::uint64_t>::max() / H) {
    throw std::runtime_error("private Schur lookup size overflow");
  }
  if (H * R > kHotLookupCapEntries) {
    throw SchurWorkspaceCapError("diagnostic hot Schur lookup exceeds 16 MiB scope");
  }
  cell_index.assign(static_cast<std::size_t>(H * R), -1);

  // Every pair with a hot member once: a pair of two hot blocks belongs to the smaller one.
  for (const int n : hot_blocks) {
    for (int j = 0; j < static_cast<int>(R); ++j) {
      const int a = std::min(j, n);
      const int b = std::max(j, n);
      if (a != n && hot_position[static_cast<std::size_t>(a)] >= 0) {
        continue;
      }
      PrivateSchurCell cell;
      cell.base_cell = base->GetCell(a, b, &cell.row, &cell.col, &cell.row_stride, &cell.col_stride);
      if (cell.base_cell == nullptr) {
        continue;
      }
      cell.row_block = a;
      cell.col_block = b;
      cell.row_size = block_sizes[static_cast<std::size_t>(a)];
      cell.col_size = block_sizes[static_cast<std::size_t>(b)];
      const std::uint64_t cell_scalars = static_cast<std::uint64_t>(cell.row_size) * cell.col_size;
      if (cell_scalars > std::numeric_limits<std::uint64_t>::max() - scalars_per_worker ||
          private_cells.size() >= static_cast<std::size_t>(INT_MAX)) {
        throw std::runtime_error("private Schur scalar count overflow");
      }
      cell.offset = scalars_per_worker;
      scalars_per_worker += cell_scalars;
      const std::size_t key = hot_position[static_cast<std::size_t>(a)] >= 0
                                  ? static_cast<std::size_t>(hot_position[static_cast<std::size_t>(a)]) * R + b
                                  : static_cast<std::size_t>(hot_position[static_cast<std::size_t>(b)]) * R + a;
      cell_index[key] = static_cast<int>(private_cells.size());
      private_cells.push_back(cell);
    }
  }
}

void PrivateSchurLookup::bind(ci::BlockRandomAccessMatrix* base_matrix) {
  if (base_matrix == nullptr || base_matrix->num_rows() != dimension || base_matrix->num_cols() != dimension) {
    throw std::runtime_error("private Schur base dimensions changed");
  }
  base = base_matrix;
  invariant_failed.store(false, std::memory_order_relaxed);
  for (PrivateSchurCell& cell : private_cells) {
    cell.base_cell =
        base->GetCell(cell.row_block, cell.col_block, &cell.row, &cell.col, &cell.row_stride, &cell.col_stride);
    const bool whole = cell.base_cell != nullptr && cell.base_cell->values != nullptr && cell.row >= 0 &&
                       cell.col >= 0 && cell.row_stride >= cell.row_size && cell.col_stride >= cell.col_size &&
                       cell.row <= cell.row_stride - cell.row_size && cell.col <= cell.col_stride - cell.col_size;
    if (!whole) {
      throw std::runtime_error("private Schur destination cell changed or is out of bounds");
    }
  }
}

int PrivateSchurLookup::cellIndexOf(int r, int c) const {
  const std::size_t R = block_sizes.size();
  std::size_t key = 0;
  if (hot_position[static_cast<std::size_t>(r)] >= 0) {
    key = static_cast<std::size_t>(hot_position[static_cast<std::size_t>(r)]) * R + static_cast<std::size_t>(c);
  } else if (hot_position[static_cast<std::size_t>(c)] >= 0) {
    key = static_cast<std::size_t>(hot_position[static_cast<std::size_t>(c)]) * R + static_cast<std::size_t>(r);
  } else {
    return -1;
  }
  if (key >= cell_index.size()) {
    return -2;
  }
  const int k = cell_index[key];
  if (k < -1 || k >= static_cast<int>(private_cells.size())) {
    return -2;
  }
  return k;
}

DiagnosticHotSchurMatrix::DiagnosticHotSchurMatrix(PrivateSchurLookup* lookup)
    : lookup_(lookup),
      values_(static_cast<std::size_t>(lookup->scalars_per_worker), 0.0),
      cells_(std::make_unique<ci::CellInfo[]>(lookup->private_cells.size())) {
  for (std::size_t k = 0; k < lookup->private_cells.size(); ++k) {
    cells_[k].values = values_.data() + lookup->private_cells[k].offset;
  }
}

ci::CellInfo* DiagnosticHotSchurMatrix::GetCell(int row_block_id, int col_block_id, int* row, int* col,
                                                int* row_stride, int* col_stride) {
  const int R = static_cast<int>(lookup_->numBlocks());
  if (row_block_id < 0 || col_block_id < 0 || row_block_id >= R || col_block_id >= R) {
    lookup_->invariant_failed.store(true, std::memory_order_relaxed);
    return nullptr;
  }
  // The lower triangle is never private.
  const int k = row_block_id > col_block_id ? -1 : lookup_->cellIndexOf(row_block_id, col_block_id);
  if (k == -1) {
    return lookup_->base->GetCell(row_block_id, col_block_id, row, col, row_stride, col_stride);
  }
  if (k < 0) {
    lookup_->invariant_failed.store(true, std::memory_order_relaxed);
    return nullptr;
  }
  const PrivateSchurCell& cell = lookup_->private_cells[static_cast<std::size_t>(k)];
  *row = 0;
  *col = 0;
  *row_stride = cell.row_size;
  *col_stride = cell.col_size;
  return &cells_[static_cast<std::size_t>(k)];
}

void DiagnosticHotSchurMatrix::SetZero() { std::fill(values_.begin(), values_.end(), 0.0); }

int DiagnosticHotSchurMatrix::num_rows() const { return lookup_->base->num_rows(); }

int DiagnosticHotSchurMatrix::num_cols() const { return lookup_->base->num_cols(); }

void mergeHotSchurCells(const PrivateSchurLookup& lookup,
                        const std::vector<std::unique_ptr<DiagnosticHotSchurMatrix>>& workers) {
  for (const std::unique_ptr<DiagnosticHotSchurMatrix>& worker : workers) {
    const double* values = worker->values();
    for (const PrivateSchurCell& cell : lookup.private_cells) {
      const double* source = values + cell.offset;
      for (int i = 0; i < cell.row_size; ++i) {
        double* target = cell.base_cell->values + static_cast<std::size_t>(cell.row + i) * cell.col_stride + cell.col;
        for (int j = 0; j < cell.col_size; ++j) {
          target[j] = source[static_cast<std::size_t>(i) * cell.col_size + j] + target[j];
        }
      }
    }
  }
}

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
