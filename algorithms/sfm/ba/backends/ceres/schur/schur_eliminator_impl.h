#pragma once

// The member functions of the block-size variants of the Schur eliminator (schur_eliminator.h). Only
// the translation units that instantiate a variant include this header, before anything else.
//
// Arithmetic. Every block product goes through Ceres's small dense products (ceres/small_blas.h),
// exactly as Ceres's own eliminator calls them: each output entry is one inner sum, completed before
// it is added to, subtracted from or stored over its target entry. A product whose sizes are all
// compile-time constants is Eigen's fixed-size coefficient-based product; any other, and every
// matrix-vector product, sums its terms one at a time in increasing order from +0.0.
//
// Per chunk of row blocks k with e cell E_k, f cells F_kj and right-hand side b_k:
//   ete = D_e^2 + sum E_k'E_k,  g = sum E_k'b_k,  buffer(j) = sum E_k'F_kj,  M = ete^-1,
//   lhs(j, l) += F_kj'F_kl of every row block (j at or before l), then
//   lhs(j, l) -= buffer(j)' M buffer(l) of every pair of the chunk's f blocks (j at or before l),
//   rhs(j)    += F_kj'(b_k - E_k M g).

// Eigen switches fixed-size products with a dimension of at least this many to its blocked product;
// with Ceres's own eliminator's value every fixed block size up to 9 takes the coefficient-based
// product, so that both round alike.
#ifdef EIGEN_CORE_H
#error "schur_eliminator_impl.h must be included before any Eigen header"
#endif
#define EIGEN_CACHEFRIENDLY_PRODUCT_THRESHOLD 10

#include <algorithm>
#include <mutex>

#include "algorithms/sfm/ba/backends/ceres/schur/invert_psd_block.h"
#include "algorithms/sfm/ba/backends/ceres/schur/schur_eliminator.h"
#include "ceres/internal/eigen.h"
#include "ceres/map_util.h"
#include "ceres/small_blas.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend {

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
void SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::EliminateChunk(
    int thread_id, int chunk_index, const ceres::internal::BlockSparseMatrixData& A, const double* b,
    const double* D, ceres::internal::BlockRandomAccessMatrix* lhs, double* rhs, bool lock_rhs) {
  using EBlockMatrix = typename ceres::EigenTypes<kEBlockSize, kEBlockSize>::Matrix;
  const ceres::internal::CompressedRowBlockStructure* bs = A.block_structure();
  const SchurChunk& chunk = chunks_[chunk_index];
  const int e_block_id = bs->rows[chunk.first_row].cells.front().block_id;
  const int e_block_size = bs->cols[e_block_id].size;

  double* chunk_buffer = chunkBuffer(thread_id);
  std::fill_n(chunk_buffer, chunk_buffer_size_, 0.0);

  EBlockMatrix ete(e_block_size, e_block_size);
  if (D != nullptr) {
    const typename ceres::EigenTypes<kEBlockSize>::ConstVectorRef diagonal(D + bs->cols[e_block_id].position,
                                                                           e_block_size);
    ete = diagonal.array().square().matrix().asDiagonal();
  } else {
    ete.setZero();
  }
  InlineScratchArray g(e_block_size);
  std::fill_n(g.data(), e_block_size, 0.0);

  AccumulateChunkNormalBlocks(chunk, A, b, ete.data(), g.data(), chunk_buffer, lhs);

  const EBlockMatrix inverse_ete = InvertPsdBlock<kEBlockSize>(full_rank_e_blocks_, ete);

  if (rhs != nullptr) {
    InlineScratchArray y(e_block_size);
    ceres::internal::MatrixVectorMultiply<kEBlockSize, kEBlockSize, 0>(inverse_ete.data(), e_block_size,
                                                                       e_block_size, g.data(), y.data());
    UpdateChunkRhs(chunk, A, b, y.data(), rhs, lock_rhs);
  }

  SubtractChunkOuterProducts(thread_id, bs, inverse_ete.data(), e_block_size, chunk_buffer, chunk.buffer_offsets,
                             lhs);
}

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
void SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::AccumulateChunkNormalBlocks(
    const SchurChunk& chunk, const ceres::internal::BlockSparseMatrixData& A, const double* b, double* ete,
    double* g, double* chunk_buffer, ceres::internal::BlockRandomAccessMatrix* lhs) const {
  const ceres::internal::CompressedRowBlockStructure* bs = A.block_structure();
  const double* values = A.values();
  const int e_block_size = bs->cols[bs->rows[chunk.first_row].cells.front().block_id].size;

  int b_position = bs->rows[chunk.first_row].block.position;
  for (int k = 0; k < chunk.size; ++k) {
    const int row_index = chunk.first_row + k;
    const ceres::internal::CompressedRow& row = bs->rows[row_index];
    if (row.cells.size() > 1) {
      AddRowFBlockOuterProducts(A, row_index, lhs);
    }

    const ceres::internal::Cell& e_cell = row.cells.front();
    ceres::internal::MatrixTransposeMatrixMultiply<kRowBlockSize, kEBlockSize, kRowBlockSize, kEBlockSize, 1>(
        values + e_cell.position, row.block.size, e_block_size, values + e_cell.position, row.block.size,
        e_block_size, ete, 0, 0, e_block_size, e_block_size);

    if (b != nullptr) {
      ceres::internal::MatrixTransposeVectorMultiply<kRowBlockSize, kEBlockSize, 1>(
          values + e_cell.position, row.block.size, e_block_size, b + b_position, g);
    }

    for (std::size_t c = 1; c < row.cells.size(); ++c) {
      const ceres::internal::Cell& f_cell = row.cells[c];
      const int f_block_size = bs->cols[f_cell.block_id].size;
      double* target = chunk_buffer + ceres::FindOrDie(chunk.buffer_offsets, f_cell.block_id);
      ceres::internal::MatrixTransposeMatrixMultiply<kRowBlockSize, kEBlockSize, kRowBlockSize, kFBlockSize, 1>(
          values + e_cell.position, row.block.size, e_block_size, values + f_cell.position, row.block.size,
          f_block_size, target, 0, 0, e_block_size, f_block_size);
    }
    b_position += row.block.size;
  }
}

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
void SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::AddRowFBlockOuterProducts(
    const ceres::internal::BlockSparseMatrixData& A, int row_block_index,
    ceres::internal::BlockRandomAccessMatrix* lhs) const {
  const ceres::internal::CompressedRowBlockStructure* bs = A.block_structure();
  const double* values = A.values();
  const ceres::internal::CompressedRow& row = bs->rows[row_block_index];
  const int cell_count = static_cast<int>(row.cells.size());
  for (int i = 1; i < cell_count; ++i) {
    const ceres::internal::Cell& cell_i = row.cells[i];
    const int slot_i = cell_i.block_id - num_eliminate_blocks_;
    const int size_i = bs->cols[cell_i.block_id].size;
    for (int j = i; j < cell_count; ++j) {
      const ceres::internal::Cell& cell_j = row.cells[j];
      int r = 0;
      int c = 0;
      int row_stride = 0;
      int col_stride = 0;
      ceres::internal::CellInfo* cell =
          lhs->GetCell(slot_i, cell_j.block_id - num_eliminate_blocks_, &r, &c, &row_stride, &col_stride);
      if (cell == nullptr) {
        continue;
      }
      const std::lock_guard<std::mutex> lock(cell->m);
      ceres::internal::MatrixTransposeMatrixMultiply<kRowBlockSize, kFBlockSize, kRowBlockSize, kFBlockSize, 1>(
          values + cell_i.position, row.block.size, size_i, values + cell_j.position, row.block.size,
          bs->cols[cell_j.block_id].size, cell->values, r, c, row_stride, col_stride);
    }
  }
}

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
void SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::UpdateChunkRhs(
    const SchurChunk& chunk, const ceres::internal::BlockSparseMatrixData& A, const double* b, const double* y,
    double* rhs, bool lock_rhs) const {
  const ceres::internal::CompressedRowBlockStructure* bs = A.block_structure();
  const double* values = A.values();
  const int e_block_size = bs->cols[bs->rows[chunk.first_row].cells.front().block_id].size;

  int b_position = bs->rows[chunk.first_row].block.position;
  for (int k = 0; k < chunk.size; ++k) {
    const ceres::internal::CompressedRow& row = bs->rows[chunk.first_row + k];
    // s = b_k - E_k y
    InlineScratchArray s(row.block.size);
    std::copy_n(b + b_position, row.block.size, s.data());
    ceres::internal::MatrixVectorMultiply<kRowBlockSize, kEBlockSize, -1>(
        values + row.cells.front().position, row.block.size, e_block_size, y, s.data());

    for (std::size_t c = 1; c < row.cells.size(); ++c) {
      const ceres::internal::Cell& f_cell = row.cells[c];
      const int slot = f_cell.block_id - num_eliminate_blocks_;
      std::unique_lock<std::mutex> lock(*rhs_block_mutexes_[slot], std::defer_lock);
      if (lock_rhs) {
        lock.lock();
      }
      ceres::internal::MatrixTransposeVectorMultiply<kRowBlockSize, kFBlockSize, 1>(
          values + f_cell.position, row.block.size, bs->cols[f_cell.block_id].size, s.data(),
          rhs + reduced_offsets_[slot]);
    }
    b_position += row.block.size;
  }
}

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
void SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::SubtractChunkOuterProducts(
    int thread_id, const ceres::internal::CompressedRowBlockStructure* bs, const double* inverse_ete,
    int e_block_size, const double* chunk_buffer, const std::map<int, int>& buffer_offsets,
    ceres::internal::BlockRandomAccessMatrix* lhs) const {
  // X = (E'F_1)' M, formed once per f block and paired with every f block from itself on.
  double* x = outerProductBuffer(thread_id);
  for (auto first = buffer_offsets.begin(); first != buffer_offsets.end(); ++first) {
    const int slot_1 = first->first - num_eliminate_blocks_;
    const int size_1 = bs->cols[first->first].size;
    ceres::internal::MatrixTransposeMatrixMultiply<kEBlockSize, kFBlockSize, kEBlockSize, kEBlockSize, 0>(
        chunk_buffer + first->second, e_block_size, size_1, inverse_ete, e_block_size, e_block_size, x, 0, 0,
        size_1, e_block_size);

    for (auto second = first; second != buffer_offsets.end(); ++second) {
      int r = 0;
      int c = 0;
      int row_stride = 0;
      int col_stride = 0;
      ceres::internal::CellInfo* cell =
          lhs->GetCell(slot_1, second->first - num_eliminate_blocks_, &r, &c, &row_stride, &col_stride);
      if (cell == nullptr) {
        continue;
      }
      const std::lock_guard<std::mutex> lock(cell->m);
      ceres::internal::MatrixMatrixMultiply<kFBlockSize, kEBlockSize, kEBlockSize, kFBlockSize, -1>(
          x, size_1, e_block_size, chunk_buffer + second->second, e_block_size, bs->cols[second->first].size,
          cell->values, r, c, row_stride, col_stride);
    }
  }
}

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
void SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::BackSubstituteChunk(
    int chunk_index, const ceres::internal::BlockSparseMatrixData& A, const double* b, const double* D,
    const double* z, double* y) {
  using EBlockMatrix = typename ceres::EigenTypes<kEBlockSize, kEBlockSize>::Matrix;
  const ceres::internal::CompressedRowBlockStructure* bs = A.block_structure();
  const double* values = A.values();
  const SchurChunk& chunk = chunks_[chunk_index];
  const int e_block_id = bs->rows[chunk.first_row].cells.front().block_id;
  const int e_block_size = bs->cols[e_block_id].size;

  double* y_e = y + bs->cols[e_block_id].position;
  typename ceres::EigenTypes<kEBlockSize>::VectorRef y_block(y_e, e_block_size);

  EBlockMatrix ete(e_block_size, e_block_size);
  if (D != nullptr) {
    const typename ceres::EigenTypes<kEBlockSize>::ConstVectorRef diagonal(D + bs->cols[e_block_id].position,
                                                                           e_block_size);
    ete = diagonal.array().square().matrix().asDiagonal();
  } else {
    ete.setZero();
  }

  for (int k = 0; k < chunk.size; ++k) {
    const ceres::internal::CompressedRow& row = bs->rows[chunk.first_row + k];
    const ceres::internal::Cell& e_cell = row.cells.front();

    // s = b_k - sum F_kj z_j
    InlineScratchArray s(row.block.size);
    std::copy_n(b + row.block.position, row.block.size, s.data());
    for (std::size_t c = 1; c < row.cells.size(); ++c) {
      const ceres::internal::Cell& f_cell = row.cells[c];
      ceres::internal::MatrixVectorMultiply<kRowBlockSize, kFBlockSize, -1>(
          values + f_cell.position, row.block.size, bs->cols[f_cell.block_id].size,
          z + reduced_offsets_[f_cell.block_id - num_eliminate_blocks_], s.data());
    }

    ceres::internal::MatrixTransposeVectorMultiply<kRowBlockSize, kEBlockSize, 1>(
        values + e_cell.position, row.block.size, e_block_size, s.data(), y_e);
    ceres::internal::MatrixTransposeMatrixMultiply<kRowBlockSize, kEBlockSize, kRowBlockSize, kEBlockSize, 1>(
        values + e_cell.position, row.block.size, e_block_size, values + e_cell.position, row.block.size,
        e_block_size, ete.data(), 0, 0, e_block_size, e_block_size);
  }

  // Every entry of the product is formed from the accumulated y_e before any is stored.
  y_block = InvertPsdBlock<kEBlockSize>(full_rank_e_blocks_, ete) * y_block;
}

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
