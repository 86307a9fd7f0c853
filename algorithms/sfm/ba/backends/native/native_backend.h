#pragma once

// The program's own bundle-adjustment back end "HalvestraNativeLM": a Levenberg-Marquardt trust-region
// solver over the tangent spaces of a BaProblem's active blocks. Each full linearization evaluates the
// factors over W contiguous factor ranges in parallel (exact Jacobians where a factor offers them,
// tangent-space central differences otherwise) and combines the per-range pieces in range order. A
// step is solved either by a sparse LDLT of the whole damped normal matrix (no point blocks, or nothing
// but points active) or by eliminating every 3D point block in closed form and solving the reduced
// system over poses and intrinsics densely. Candidate steps are judged by a cost-only evaluation.
//
//   BaSolveOptions options;
//   options.backend = BaBackendKind::Native;
//   options.num_threads = 4;                      // W: ranges, and so the grouping of every sum
//   const BaSolveResult result = solveBaProblem(problem, options);
//
// Results depend on the problem, the values and num_threads only, never on thread timing or on how
// many threads the OpenMP runtime grants. Expected failures are results (status 4, or a false success
// flag with an UPPER_SNAKE code and key=value fields); broken invariants raise RuntimeAssertError.
//
// The building blocks below are public so that tests and diagnostics can drive them one by one.

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/sfm/ba/ba_backend.h"

namespace halvestra::algorithms::sfm::ba {

class NativeBackend final : public BaBackend {
 public:
  BaSolveResult solve(const BaProblem& problem, const BaSolveOptions& options) override;
  std::string name() const override { return "HalvestraNativeLM"; }
};

// Compressed column-major sparse matrix with 32-bit indices.
using NativeSparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
// Dense row-major matrix (the retained block of the point-Schur normal).
using NativeRowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
// One value vector per parameter block, by block id.
using NativeBlockValues = std::vector<std::vector<double>>;

// ---------------------------------------------------------------------------------------------------
// Layouts and the structured point-Schur pattern.

// The tangent coordinates of one parameter block. Active blocks take consecutive coordinate ranges in
// increasing block-id order.
struct NativeBlockLayout {
  std::int32_t offset = -1;            // first tangent coordinate; -1 for a constant block
  std::int32_t local_size = 0;         // tangent coordinates; 0 for a constant block
  std::int32_t global_size = 0;        // stored values
  const Manifold* manifold = nullptr;  // how the block steps (ambient coordinates without a manifold)
};

// The role of one tangent coordinate.
struct PointSchurCoordinate {
  std::int32_t retained_index = -1;    // index among the retained coordinates; -1 for a point coordinate
  std::int32_t point_slot = -1;        // point slot of a point coordinate; -1 for a retained one
  std::int32_t point_coordinate = -1;  // 0, 1 or 2 within the point; -1 for a retained one
};

// The split of the coordinates into eliminated point coordinates and retained ones.
struct PointSchurLayout {
  std::vector<PointSchurCoordinate> coordinates;  // one per tangent coordinate
  std::vector<std::uint32_t> point_blocks;        // active point blocks in block-id order; index = point slot
  std::int32_t retained_dimension = 0;            // number of retained coordinates
};

// One normal-matrix block of a worker's value array: rows of lhs_id, columns of rhs_id (whose offset is
// at most lhs_id's), local_size(lhs) x local_size(rhs) values row-major from value_offset.
struct StructuredBlock {
  std::uint32_t lhs_id = 0;                       // row parameter block
  std::uint32_t rhs_id = 0;                       // column parameter block
  std::uint64_t value_offset = 0;                 // first value in the worker's array
  std::uint64_t coupling_destination_offset = 0;  // point/retained blocks: first entry of coupling_destination_slots
};

// The fixed structure of one linearization worker's normal values.
struct StructuredWorkerPattern {
  std::uint64_t factor_begin = 0;                      // first factor of the range
  std::uint64_t factor_end = 0;                        // one past the last factor
  std::vector<std::uint32_t> factor_pair_block_slots;  // block slot of every factor pair, in enumeration order
  std::vector<StructuredBlock> blocks;                 // distinct (lhs, rhs) keys in order of first appearance
  std::uint64_t value_count = 0;                       // length of the worker's value array
};

// The structure of the normal equations for point elimination, built once per solve.
struct StructuredPointSchurPattern {
  std::vector<StructuredWorkerPattern> workers;            // one per linearization worker
  std::vector<std::uint64_t> point_coupling_offsets;       // P + 1 offsets into point_coupling_retained_rows
  std::vector<std::int32_t> point_coupling_retained_rows;  // per point, its coupled retained rows, increasing
  std::vector<std::uint32_t> coupling_destination_slots;   // per coupling-block coordinate, its coupling entry
  std::uint64_t structured_pattern_bytes = 0;              // bytes of the pattern's arrays
  std::uint64_t structured_worker_value_bytes = 0;         // 8 x the workers' value counts
  std::uint64_t point_clique_pair_product_count = 0;       // sum over points of r (r + 1) / 2
  std::uint64_t point_coupling_rows_p50 = 0;               // median coupling-row count; 0 without points
  std::uint64_t point_coupling_rows_p95 = 0;               // 95th percentile; 0 without points
  std::uint64_t point_coupling_rows_maximum = 0;           // largest coupling-row count; 0 without points
};

// The normal-matrix entries between a point's three coordinates and one retained coordinate.
struct PointCoupling {
  std::int32_t retained_row = -1;         // the retained coordinate
  std::array<double, 3> values{0, 0, 0};  // entries for point coordinates 0, 1, 2
};

// The normal equations in the point-Schur representation.
struct PointSchurNormal {
  NativeRowMajorMatrix retained_lower;                // R x R, lower triangle and diagonal filled
  std::vector<Eigen::Matrix3d> point_hessians;        // one symmetric block per point slot
  std::vector<std::uint64_t> point_coupling_offsets;  // copy of the pattern's
  std::vector<PointCoupling> point_couplings;         // per point, sorted by retained row
};

// Numbers the tangent coordinates block by block; sets total_local_size.
std::vector<NativeBlockLayout> buildNativeBlockLayout(const BaProblem& problem, std::int32_t* total_local_size);

PointSchurLayout buildPointSchurLayout(const BaProblem& problem, const std::vector<NativeBlockLayout>& layout,
                                       std::int32_t total_local_size);

// -1 for a constant block and for a retained block; else the block's point slot.
std::int32_t pointSlotForParameterBlock(std::int32_t block_id, const std::vector<NativeBlockLayout>& layout,
                                        const PointSchurLayout& schur_layout);

// Built with the same maximum_workers as every linearize call that uses it.
StructuredPointSchurPattern buildStructuredPointSchurPattern(const BaProblem& problem,
                                                             const std::vector<NativeBlockLayout>& layout,
                                                             const PointSchurLayout& schur_layout,
                                                             std::int32_t maximum_workers);

// total += count x element_size, with every product and sum checked against wrap-around.
void addCheckedBytes(std::uint64_t count, std::uint64_t element_size, const char* category, std::uint64_t* total);

// Durations (seconds) of the slot-order merge, or of the structured reduction (then only the second).
struct SparseMergeTiming {
  double sparse_merge_kway_seconds = 0.0;             // k-way merge, parallel region included
  double sparse_merge_distribution_seconds = 0.0;     // counting and distribution into columns
  double sparse_merge_materialization_seconds = 0.0;  // checks and the compressed result
};

// Adds the workers' value arrays (worker order, block-slot order) into the point-Schur normal.
PointSchurNormal reduceStructuredPointSchurNormalInSlotOrder(const std::vector<std::vector<double>>& partial,
                                                             const StructuredPointSchurPattern& pattern,
                                                             const std::vector<NativeBlockLayout>& layout,
                                                             const PointSchurLayout& schur_layout,
                                                             SparseMergeTiming* timing);

// ---------------------------------------------------------------------------------------------------
// The slot-order merge of per-worker lower triangles.

// Per column slice of the dimension, the merged lower entries (column, then row order); every entry
// summed from +0.0 in slot order. Resets every partial to 0 x 0 on success.
std::vector<std::vector<Eigen::Triplet<double, int>>> mergeLowerHessianEntriesInSlotOrder(
    std::vector<NativeSparseMatrix>* partial, std::int32_t dimension, SparseMergeTiming* timing);

// The full symmetric matrix (both triangles) of the partial lower triangles.
NativeSparseMatrix mergeSparseHessiansInSlotOrder(std::vector<NativeSparseMatrix>* partial, std::int32_t dimension,
                                                  SparseMergeTiming* timing);

// ---------------------------------------------------------------------------------------------------
// Linearization.

// One evaluation of the problem (or of one factor range of it).
struct NativeLinearization {
  bool success = false;                                  // the linearization is usable
  std::string message;                                   // failure text; empty otherwise
  double cost = 0.0;                                     // 0.5 x sum of rho0
  std::int32_t residual_count = 0;                       // residuals evaluated
  std::int32_t one_sided_derivatives = 0;                // finite-difference columns taken one-sided
  std::int32_t invalid_projection_factors = 0;           // factors on their invalid-projection residuals
  std::int32_t exact_jacobian_factors = 0;               // factors on their own Jacobians
  std::int32_t finite_difference_factors = 0;            // factors on finite differences
  std::int64_t pose_manifold_jacobian_cache_hits = 0;    // pose PlusJacobians taken from the range's cache
  std::int64_t pose_manifold_jacobian_cache_misses = 0;  // pose PlusJacobians computed into it
  std::int32_t robust_loss_factors = 0;                  // factors with a loss
  std::int32_t robust_downweighted_factors = 0;          // of those, rho1 < 1
  std::int32_t robust_nonzero_curvature_factors = 0;     // of those, finite rho2 != 0
  std::int32_t robust_nonpositive_radial_factors = 0;    // of those, 2 s rho2 + rho1 <= 0
  std::int32_t robust_nonfinite_curvature_factors = 0;   // of those, rho2 not finite
  double minimum_robust_rho1 = std::numeric_limits<double>::infinity();              // smallest rho1
  double minimum_robust_radial_curvature = std::numeric_limits<double>::infinity();  // smallest 2 s rho2 + rho1
  std::int32_t linearization_workers = 1;                                            // team size that ran the ranges
  double factor_parallel_seconds = 0.0;                                              // wall time of the parallel phase
  double factor_reduction_seconds = 0.0;               // wall time of the ordered combination
  SparseMergeTiming merge_timing;                      // merge or structured reduction
  Eigen::VectorXd gradient;                            // full linearization: total_local_size entries
  NativeSparseMatrix hessian;                          // sparse representation (worker: lower triangle)
  std::optional<PointSchurNormal> point_schur_normal;  // structured representation, linearize only
  std::vector<double> structured_normal_values;        // structured representation, one worker's values
};

// Evaluates the problem at values: the cost only, or with build_normal the gradient and the normal
// matrix (sparse without a point-Schur layout, structured with one; the pattern comes with the layout).
NativeLinearization linearize(const BaProblem& problem, const NativeBlockValues& values,
                              const std::vector<NativeBlockLayout>& layout, std::int32_t total_local_size,
                              bool build_normal, std::int32_t maximum_workers,
                              const PointSchurLayout* point_schur_layout,
                              const StructuredPointSchurPattern* structured_pattern);

// One worker's range of factors [factor_begin, factor_end).
NativeLinearization linearizeRange(const BaProblem& problem, const NativeBlockValues& values,
                                   const std::vector<NativeBlockLayout>& layout, std::int32_t total_local_size,
                                   bool build_normal, bool add_diagonal, std::uint64_t factor_begin,
                                   std::uint64_t factor_end, const StructuredWorkerPattern* worker_pattern);

// ---------------------------------------------------------------------------------------------------
// The point-Schur step.

struct PointSchurStep {
  bool success = false;                     // the step is usable
  Eigen::VectorXd step;                     // full tangent step; empty when unsuccessful
  std::int32_t retained_dimension = 0;      // R on success
  std::int32_t eliminated_points = 0;       // P on success
  std::int32_t point_workers = 1;           // workers of the point elimination
  std::uint64_t scratch_bytes = 0;          // private reduced matrices: R x R x W x 8 for W > 1
  bool retained_solved_sparse = false;      // always false: the reduced system is solved densely
  double setup_seconds = 0.0;               // copy, right-hand side and damping of the retained block
  double allocation_seconds = 0.0;          // point inverses and private buffers
  double point_accumulation_seconds = 0.0;  // point elimination
  double reduction_seconds = 0.0;           // ordered addition of the private buffers
  double retained_solve_seconds = 0.0;      // dense factorization and solve
  double back_substitution_seconds = 0.0;   // scatter and point back substitution
};

// Solves (H + D / radius) s = -g, D = clamp(|diag H|, 1e-6, 1e32), by eliminating the points.
PointSchurStep solvePointSchur(const std::vector<NativeBlockLayout>& layout, const PointSchurLayout& schur_layout,
                               const PointSchurNormal& normal, const Eigen::VectorXd& gradient,
                               double trust_region_radius, std::int32_t maximum_workers);

// s^T H s for the undamped normal H.
double pointSchurNormalQuadratic(const std::vector<NativeBlockLayout>& layout, const PointSchurLayout& schur_layout,
                                 const PointSchurNormal& normal, const Eigen::VectorXd& step);

}  // namespace halvestra::algorithms::sfm::ba
