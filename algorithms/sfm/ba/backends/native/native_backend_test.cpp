#include "algorithms/sfm/ba/backends/native/native_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "algorithms/sfm/ba/ba_solve.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/ba/reprojection_factor.h"
#include "algorithms/sfm/ba/testing/scene_problem.h"
#include "base/core/rassert.h"
#include "base/testing/captured_stderr.h"
#include "base/testing/command.h"
#include "base/testing/temp_dir.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

using halvestra::base::rassert::RuntimeAssertError;
using sfm::testing::SyntheticScene;

// A factor whose residuals (and, when given, exact Jacobians) come from functions of the parameters.
struct TestFactorModel {
  std::vector<BaParameterBlockType> types;  // one per slot
  int residuals = 1;                        // residual count
  // Residuals of the parameters; false when the factor cannot be evaluated there. with_jacobians tells
  // whether the caller asked for Jacobians.
  std::function<bool(double const* const*, double*, bool)> function;
  // Row-major residuals x block-size Jacobians into the non-null entries; absent: no exact Jacobians.
  std::function<void(double const* const*, double**)> jacobians;
  std::vector<double> invalid_residuals;  // residuals of a failed evaluation; empty: none
};

class TestFactor final : public Factor {
 public:
  explicit TestFactor(TestFactorModel model) : model_(std::move(model)) {}
  FactorKind kind() const override { return FactorKind::RigBaselinePrior; }
  std::vector<BaParameterBlockType> parameterTypes() const override { return model_.types; }
  int residualCount() const override { return model_.residuals; }
  bool evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    if (!model_.function(parameters, residuals, jacobians != nullptr)) {
      return false;
    }
    if (jacobians != nullptr && model_.jacobians) {
      model_.jacobians(parameters, jacobians);
    }
    return true;
  }
  bool hasExactJacobians() const override { return static_cast<bool>(model_.jacobians); }
  bool invalidProjectionResiduals(int count, double* residuals) const override {
    if (model_.invalid_residuals.empty() || count != static_cast<int>(model_.invalid_residuals.size())) {
      return false;
    }
    std::copy(model_.invalid_residuals.begin(), model_.invalid_residuals.end(), residuals);
    return true;
  }
  std::string name() const override { return "TestFactor"; }

 private:
  TestFactorModel model_;
};

// The frame-model reprojection without its exact Jacobians: the native solver differences it.
class DifferencedReprojection final : public Factor {
 public:
  explicit DifferencedReprojection(std::unique_ptr<Factor> inner) : inner_(std::move(inner)) {}
  FactorKind kind() const override { return inner_->kind(); }
  std::vector<BaParameterBlockType> parameterTypes() const override { return inner_->parameterTypes(); }
  int residualCount() const override { return inner_->residualCount(); }
  bool evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    return inner_->evaluate(parameters, residuals, jacobians);
  }
  std::string name() const override { return "DifferencedReprojection"; }

 private:
  std::unique_ptr<Factor> inner_;
};

// r_k = sum over slots s and values i of coefficient(s, k, i) x_s[i] + offset_k, exact Jacobians.
TestFactorModel linearModel(std::vector<BaParameterBlockType> types, int residuals,
                            std::vector<std::vector<double>> coefficients, std::vector<double> offsets) {
  TestFactorModel model;
  model.types = types;
  model.residuals = residuals;
  std::vector<int> sizes;
  for (const BaParameterBlockType type : types) {
    sizes.push_back(baParameterBlockTypeSize(type));
  }
  model.function = [=](double const* const* x, double* r, bool) {
    for (int k = 0; k < residuals; ++k) {
      r[k] = offsets[static_cast<std::size_t>(k)];
      for (std::size_t s = 0; s < sizes.size(); ++s) {
        for (int i = 0; i < sizes[s]; ++i) {
          r[k] += coefficients[s][static_cast<std::size_t>(k * sizes[s] + i)] * x[s][i];
        }
      }
    }
    return true;
  };
  model.jacobians = [=](double const* const*, double** jacobians) {
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      if (jacobians[s] != nullptr) {
        std::copy(coefficients[s].begin(), coefficients[s].end(), jacobians[s]);
      }
    }
  };
  return model;
}

// Deterministic pseudo-random values in [-1, 1).
std::vector<double> draws(std::size_t count, std::uint64_t seed) {
  sfm::testing::SceneRandom random(seed);
  std::vector<double> values(count);
  for (double& value : values) {
    value = random.uniform(-1.0, 1.0);
  }
  return values;
}

const std::array<double, 5> kPinholeStart{1.0, 0.5, -0.25, 0.125, 2.0};

ParameterBlockId addPinhole(BaProblem& problem, ManifoldId manifold, bool constant = false,
                            const std::array<double, 5>& values = kPinholeStart) {
  return problem.addParameterBlock(BaParameterBlockType::IntrinsicsPinhole, manifold, values.data(), 5, constant, "");
}

ParameterBlockId addPoint(BaProblem& problem, ManifoldId manifold, bool constant = false) {
  const double values[4] = {0.5, 0.5, 0.5, 0.5};
  return problem.addParameterBlock(BaParameterBlockType::PointHomogeneous3D, manifold, values, 4, constant, "");
}

std::unique_ptr<Factor> linearFactor(std::vector<BaParameterBlockType> types, int residuals, std::uint64_t seed) {
  std::vector<std::vector<double>> coefficients;
  for (const BaParameterBlockType type : types) {
    coefficients.push_back(draws(static_cast<std::size_t>(residuals * baParameterBlockTypeSize(type)), seed++));
  }
  return std::make_unique<TestFactor>(linearModel(std::move(types), residuals, std::move(coefficients),
                                                  draws(static_cast<std::size_t>(residuals), seed)));
}

// The dense symmetric matrix of a merged sparse normal.
Eigen::MatrixXd dense(const NativeSparseMatrix& matrix) { return Eigen::MatrixXd(matrix); }

// The dense symmetric normal matrix of a point-Schur normal, in tangent coordinates.
Eigen::MatrixXd dense(const std::vector<NativeBlockLayout>& layout, const PointSchurLayout& schur_layout,
                      const PointSchurNormal& normal) {
  const auto total = static_cast<Eigen::Index>(schur_layout.coordinates.size());
  std::vector<Eigen::Index> coordinate_of_retained(static_cast<std::size_t>(schur_layout.retained_dimension));
  for (Eigen::Index i = 0; i < total; ++i) {
    const std::int32_t k = schur_layout.coordinates[static_cast<std::size_t>(i)].retained_index;
    if (k >= 0) {
      coordinate_of_retained[static_cast<std::size_t>(k)] = i;
    }
  }
  Eigen::MatrixXd h = Eigen::MatrixXd::Zero(total, total);
  for (std::int32_t k = 0; k < schur_layout.retained_dimension; ++k) {
    for (std::int32_t l = 0; l <= k; ++l) {
      const double value = normal.retained_lower(k, l);
      h(coordinate_of_retained[static_cast<std::size_t>(k)], coordinate_of_retained[static_cast<std::size_t>(l)]) =
          value;
      h(coordinate_of_retained[static_cast<std::size_t>(l)], coordinate_of_retained[static_cast<std::size_t>(k)]) =
          value;
    }
  }
  for (std::size_t p = 0; p < schur_layout.point_blocks.size(); ++p) {
    const std::int32_t offset = layout[schur_layout.point_blocks[p]].offset;
    h.block<3, 3>(offset, offset) = normal.point_hessians[p];
    for (std::uint64_t j = normal.point_coupling_offsets[p]; j < normal.point_coupling_offsets[p + 1]; ++j) {
      const PointCoupling& coupling = normal.point_couplings[j];
      const Eigen::Index row = coordinate_of_retained[static_cast<std::size_t>(coupling.retained_row)];
      for (int c = 0; c < 3; ++c) {
        h(offset + c, row) = coupling.values[static_cast<std::size_t>(c)];
        h(row, offset + c) = coupling.values[static_cast<std::size_t>(c)];
      }
    }
  }
  return h;
}

NativeBlockValues valuesOf(const BaProblem& problem) {
  NativeBlockValues values;
  for (std::size_t id = 0; id < problem.parameterBlockCount(); ++id) {
    values.push_back(problem.parameterBlock(static_cast<ParameterBlockId>(id)).values);
  }
  return values;
}

SyntheticScene smallScene(std::uint64_t seed = 21) {
  sfm::testing::SyntheticSceneConfig config;
  config.camera_count = 6;
  config.point_count = 60;
  config.noise_sigma_pixels = 0.5;
  config.seed = seed;
  return sfm::testing::makeSyntheticScene(config);
}

testing::SceneProblem sceneProblem(const SyntheticScene& scene, std::vector<int> free_intrinsics,
                                   double huber_delta = 2.0) {
  sfm::testing::SyntheticPerturbation perturbation;
  perturbation.exact_cameras = {0};
  perturbation.focal_scale = 1.01;
  testing::SceneProblemConfig config;
  config.huber_delta = huber_delta;
  config.free_intrinsics = std::move(free_intrinsics);
  return testing::buildSceneProblem(scene, sfm::testing::perturbScene(scene, perturbation), config);
}

// The layout, point-Schur layout and pattern of a problem, as the solver builds them.
struct Prepared {
  std::vector<NativeBlockLayout> layout;
  std::int32_t total = 0;
  PointSchurLayout schur_layout;
  StructuredPointSchurPattern pattern;
};

Prepared prepare(const BaProblem& problem, std::int32_t workers) {
  Prepared prepared;
  prepared.layout = buildNativeBlockLayout(problem, &prepared.total);
  prepared.schur_layout = buildPointSchurLayout(problem, prepared.layout, prepared.total);
  prepared.pattern = buildStructuredPointSchurPattern(problem, prepared.layout, prepared.schur_layout, workers);
  return prepared;
}

template <class Call>
std::string assertionCondition(Call&& call) {
  try {
    call();
  } catch (const RuntimeAssertError& error) {
    return error.condition();
  }
  return "no assertion";
}

// ---------------------------------------------------------------------------------------------------
// Layouts and the pattern.

TEST(NativeLayout, NumbersActiveBlocksAndSplitsPoints) {
  BaProblem problem;
  const ManifoldId se3 = problem.registerManifold(std::make_unique<SE3Manifold>(), "pose");
  const ManifoldId homogeneous = problem.registerManifold(std::make_unique<HomogeneousPoint3DManifold>(), "point");
  const ManifoldId two = problem.registerManifold(
      std::make_unique<FreezeSubsetManifold>(std::make_unique<EuclideanManifold>(5), std::vector<int>{0, 3}), "f k1");
  const double pose[7] = {1, 0, 0, 0, 0, 0, 0};
  problem.addParameterBlock(BaParameterBlockType::PoseSE3, se3, pose, 7, false, "");  // 0: offset 0, 6
  problem.addParameterBlock(BaParameterBlockType::PoseSE3, se3, pose, 7, true, "");   // 1: constant
  addPoint(problem, homogeneous);                                                     // 2: offset 6, 3
  addPoint(problem, homogeneous, true);                                               // 3: constant
  addPinhole(problem, two);                                                           // 4: offset 9, 2
  addPinhole(problem, kNoManifold);                                                   // 5: offset 11, 5 (ambient)
  addPoint(problem, homogeneous);                                                     // 6: offset 16, 3
  std::int32_t total = -1;
  const std::vector<NativeBlockLayout> layout = buildNativeBlockLayout(problem, &total);
  EXPECT_EQ(total, 19);
  const std::vector<std::array<int, 3>> expected = {{0, 6, 7}, {-1, 0, 7}, {6, 3, 4}, {-1, 0, 4},
                                                    {9, 2, 5}, {11, 5, 5}, {16, 3, 4}};
  ASSERT_EQ(layout.size(), expected.size());
  for (std::size_t id = 0; id < layout.size(); ++id) {
    EXPECT_EQ(layout[id].offset, expected[id][0]) << id;
    EXPECT_EQ(layout[id].local_size, expected[id][1]) << id;
    EXPECT_EQ(layout[id].global_size, expected[id][2]) << id;
  }
  const PointSchurLayout schur = buildPointSchurLayout(problem, layout, total);
  EXPECT_EQ(schur.point_blocks, (std::vector<std::uint32_t>{2, 6}));
  EXPECT_EQ(schur.retained_dimension, 13);
  std::vector<int> retained;
  std::vector<int> slots;
  for (const PointSchurCoordinate& c : schur.coordinates) {
    retained.push_back(c.retained_index);
    slots.push_back(c.point_slot);
    EXPECT_EQ(c.point_coordinate >= 0, c.point_slot >= 0);
  }
  EXPECT_EQ(retained, (std::vector<int>{0, 1, 2, 3, 4, 5, -1, -1, -1, 6, 7, 8, 9, 10, 11, 12, -1, -1, -1}));
  EXPECT_EQ(slots, (std::vector<int>{-1, -1, -1, -1, -1, -1, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, 1, 1, 1}));
  EXPECT_EQ(pointSlotForParameterBlock(6, layout, schur), 1);
  EXPECT_EQ(pointSlotForParameterBlock(3, layout, schur), -1);  // constant point
  EXPECT_EQ(pointSlotForParameterBlock(0, layout, schur), -1);  // pose
  EXPECT_EQ(assertionCondition([&] { pointSlotForParameterBlock(7, layout, schur); }),
            "static_cast<std::size_t>(block_id) < layout.size()");

  // A homogeneous point stepped in four coordinates cannot be eliminated as a 3 x 3 block.
  const ManifoldId four = problem.registerManifold(std::make_unique<EuclideanManifold>(4), "xyzw");
  problem.parameterBlock(6).manifold = four;
  const std::vector<NativeBlockLayout> wide = buildNativeBlockLayout(problem, &total);
  EXPECT_EQ(
      assertionCondition([&] { buildPointSchurLayout(problem, wide, total); }).rfind("block_layout.local_size == 3", 0),
      0U);
}

// Ten factors on four workers: ranges [0, 2), [2, 5), [5, 7), [7, 10); slots follow first appearance;
// a block key used in two ranges has a block in each.
TEST(StructuredPattern, WorkerRangesSlotsAndBlocks) {
  BaProblem problem;
  const ManifoldId homogeneous = problem.registerManifold(std::make_unique<HomogeneousPoint3DManifold>(), "point");
  const ParameterBlockId shared = addPinhole(problem, kNoManifold);
  std::vector<ParameterBlockId> points;
  for (int i = 0; i < 10; ++i) {
    points.push_back(addPoint(problem, homogeneous));
  }
  const ParameterBlockId last = addPinhole(problem, kNoManifold);
  const std::vector<BaParameterBlockType> types = {BaParameterBlockType::PointHomogeneous3D,
                                                   BaParameterBlockType::IntrinsicsPinhole};
  for (int f = 0; f < 10; ++f) {
    // Factors 0 and 5 also tie the two retained blocks; the others see a point and the shared block.
    if (f == 0 || f == 5) {
      problem.addFactor(linearFactor({BaParameterBlockType::IntrinsicsPinhole, BaParameterBlockType::PointHomogeneous3D,
                                      BaParameterBlockType::IntrinsicsPinhole},
                                     2, 100 + f),
                        {last, points[static_cast<std::size_t>(f)], shared}, "");
    } else {
      problem.addFactor(linearFactor(types, 2, 100 + f), {points[static_cast<std::size_t>(f)], shared}, "");
    }
  }
  const Prepared prepared = prepare(problem, 4);
  const StructuredPointSchurPattern& pattern = prepared.pattern;
  ASSERT_EQ(pattern.workers.size(), 4U);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {{0, 2}, {2, 5}, {5, 7}, {7, 10}};
  for (std::size_t w = 0; w < 4; ++w) {
    const StructuredWorkerPattern& worker = pattern.workers[w];
    EXPECT_EQ(worker.factor_begin, ranges[w].first);
    EXPECT_EQ(worker.factor_end, ranges[w].second);
    // Walk the enumeration: each pair's slot is its key's first slot, new keys numbered in order.
    std::vector<std::uint64_t> keys;
    std::size_t cursor = 0;
    for (std::uint64_t f = worker.factor_begin; f < worker.factor_end; ++f) {
      const BaFactor& factor = problem.factor(static_cast<FactorId>(f));
      for (std::size_t i = 0; i < factor.parameter_blocks.size(); ++i) {
        for (std::size_t j = 0; j < factor.parameter_blocks.size(); ++j) {
          const NativeBlockLayout& lhs = prepared.layout[factor.parameter_blocks[i]];
          const NativeBlockLayout& rhs = prepared.layout[factor.parameter_blocks[j]];
          if (rhs.offset > lhs.offset) {
            continue;
          }
          const std::uint64_t key = (std::uint64_t{factor.parameter_blocks[i]} << 32U) | factor.parameter_blocks[j];
          auto found = std::find(keys.begin(), keys.end(), key);
          if (found == keys.end()) {
            keys.push_back(key);
            found = keys.end() - 1;
          }
          ASSERT_LT(cursor, worker.factor_pair_block_slots.size());
          EXPECT_EQ(worker.factor_pair_block_slots[cursor++], static_cast<std::uint32_t>(found - keys.begin()));
        }
      }
    }
    EXPECT_EQ(cursor, worker.factor_pair_block_slots.size());
    ASSERT_EQ(worker.blocks.size(), keys.size());
    std::uint64_t offset = 0;
    for (std::size_t slot = 0; slot < keys.size(); ++slot) {
      const StructuredBlock& block = worker.blocks[slot];
      EXPECT_EQ((std::uint64_t{block.lhs_id} << 32U) | block.rhs_id, keys[slot]);
      EXPECT_EQ(block.value_offset, offset);
      offset += static_cast<std::uint64_t>(prepared.layout[block.lhs_id].local_size *
                                           prepared.layout[block.rhs_id].local_size);
    }
    EXPECT_EQ(worker.value_count, offset);
  }
  // The shared block's diagonal key lives in every worker.
  for (const StructuredWorkerPattern& worker : pattern.workers) {
    EXPECT_EQ(std::count_if(worker.blocks.begin(), worker.blocks.end(),
                            [&](const StructuredBlock& b) { return b.lhs_id == shared && b.rhs_id == shared; }),
              1);
  }
  std::uint64_t values = 0;
  for (const StructuredWorkerPattern& worker : pattern.workers) {
    values += worker.value_count;
  }
  EXPECT_EQ(pattern.structured_worker_value_bytes, 8U * values);
  // Points 0 and 5 couple to both retained blocks (10 rows), the others to the shared one (5 rows).
  EXPECT_EQ(pattern.point_coupling_retained_rows.size(), 2U * 10U + 8U * 5U);
  EXPECT_EQ(pattern.point_coupling_rows_maximum, 10U);
  EXPECT_EQ(pattern.point_coupling_rows_p50, 5U);

  BaProblem empty;
  const ManifoldId euclidean = empty.registerManifold(std::make_unique<EuclideanManifold>(5), "");
  addPinhole(empty, euclidean);
  const Prepared none = prepare(empty, 4);
  ASSERT_EQ(none.pattern.workers.size(), 1U);
  EXPECT_EQ(none.pattern.workers[0].factor_end, 0U);
  EXPECT_EQ(none.pattern.workers[0].value_count, 0U);
  EXPECT_EQ(none.pattern.point_coupling_offsets, std::vector<std::uint64_t>{0});
  EXPECT_EQ(none.pattern.point_coupling_rows_p50, 0U);
}

// Coupling-row counts {1, 1, 2, 4, 9}: p50 2, p95 4, maximum 9, 60 clique pair products.
TEST(StructuredPattern, CouplingRowStatistics) {
  BaProblem problem;
  const ManifoldId homogeneous = problem.registerManifold(std::make_unique<HomogeneousPoint3DManifold>(), "point");
  std::vector<ParameterBlockId> retained;
  for (const std::vector<int>& free : std::vector<std::vector<int>>{{0}, {1}, {0, 1}, {0, 1, 2, 3}}) {
    const ManifoldId subset = problem.registerManifold(
        std::make_unique<FreezeSubsetManifold>(std::make_unique<EuclideanManifold>(5), free), "");
    retained.push_back(addPinhole(problem, subset));
  }
  const ManifoldId nine =
      problem.registerManifold(std::make_unique<FreezeSubsetManifold>(std::make_unique<EuclideanManifold>(13),
                                                                      std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}),
                               "");
  const std::vector<double> frame(13, 0.25);
  retained.push_back(
      problem.addParameterBlock(BaParameterBlockType::IntrinsicsMetashapeFrame, nine, frame.data(), 13, false, ""));
  for (std::size_t p = 0; p < retained.size(); ++p) {
    const ParameterBlockId point = addPoint(problem, homogeneous);
    const BaParameterBlockType type = p + 1 == retained.size() ? BaParameterBlockType::IntrinsicsMetashapeFrame
                                                               : BaParameterBlockType::IntrinsicsPinhole;
    problem.addFactor(linearFactor({BaParameterBlockType::PointHomogeneous3D, type}, 2, p), {point, retained[p]}, "");
  }
  const Prepared prepared = prepare(problem, 2);
  EXPECT_EQ(prepared.pattern.point_coupling_rows_p50, 2U);
  EXPECT_EQ(prepared.pattern.point_coupling_rows_p95, 4U);
  EXPECT_EQ(prepared.pattern.point_coupling_rows_maximum, 9U);
  EXPECT_EQ(prepared.pattern.point_clique_pair_product_count, 60U);
  EXPECT_EQ(prepared.pattern.point_coupling_offsets, (std::vector<std::uint64_t>{0, 1, 2, 4, 8, 17}));
  EXPECT_EQ(prepared.pattern.coupling_destination_slots.size(), 17U);
}

TEST(StructuredPattern, RefusesWhatPointEliminationCannotHold) {
  BaProblem problem;
  const ManifoldId homogeneous = problem.registerManifold(std::make_unique<HomogeneousPoint3DManifold>(), "point");
  const ParameterBlockId a = addPoint(problem, homogeneous);
  const ParameterBlockId b = addPoint(problem, homogeneous);
  problem.addFactor(
      linearFactor({BaParameterBlockType::PointHomogeneous3D, BaParameterBlockType::PointHomogeneous3D}, 1, 3), {a, b},
      "");
  std::int32_t total = 0;
  const std::vector<NativeBlockLayout> layout = buildNativeBlockLayout(problem, &total);
  const PointSchurLayout schur = buildPointSchurLayout(problem, layout, total);
  // No retained coordinate.
  EXPECT_EQ(assertionCondition([&] {
              buildStructuredPointSchurPattern(problem, layout, schur, 1);
            }).rfind("maximum_workers >= 1 && schur_layout.retained_dimension > 0", 0),
            0U);
  // Two different points in one factor.
  addPinhole(problem, kNoManifold);
  const std::vector<NativeBlockLayout> with_retained = buildNativeBlockLayout(problem, &total);
  const PointSchurLayout schur_with_retained = buildPointSchurLayout(problem, with_retained, total);
  EXPECT_EQ(
      assertionCondition([&] { buildStructuredPointSchurPattern(problem, with_retained, schur_with_retained, 1); }),
      "!(lhs_is_point && rhs_is_point) || block.lhs_id == block.rhs_id");
  EXPECT_EQ(assertionCondition([] {
              std::uint64_t total_bytes = std::numeric_limits<std::uint64_t>::max() - 3U;
              addCheckedBytes(1, 4, "x", &total_bytes);
            }).rfind("category != nullptr", 0),
            0U);
}

// ---------------------------------------------------------------------------------------------------
// The slot-order merge.

NativeSparseMatrix lowerPartial(int dimension, const std::vector<Eigen::Triplet<double, int>>& entries) {
  NativeSparseMatrix matrix(dimension, dimension);
  matrix.setFromTriplets(entries.begin(), entries.end());
  matrix.makeCompressed();
  return matrix;
}

TEST(SlotOrderMerge, SumsEachPositionInSlotOrderAndMirrors) {
  // Slots 0, 2 and 3 hold (2, 1): ((0 + 1e16) + 1) + (-1e16) is 0 in that order (1 in most others).
  std::vector<NativeSparseMatrix> partial = {
      lowerPartial(3, {{2, 1, 1e16}, {0, 0, 1.0}}), lowerPartial(3, {{2, 2, 5.0}}),
      lowerPartial(3, {{2, 1, 1.0}, {1, 0, -0.0}}), lowerPartial(3, {{2, 1, -1e16}})};
  SparseMergeTiming timing;
  timing.sparse_merge_kway_seconds = -7.0;
  const NativeSparseMatrix merged = mergeSparseHessiansInSlotOrder(&partial, 3, &timing);
  for (const NativeSparseMatrix& p : partial) {
    EXPECT_EQ(p.rows(), 0);
    EXPECT_EQ(p.cols(), 0);
  }
  EXPECT_GE(timing.sparse_merge_kway_seconds, 0.0);
  EXPECT_TRUE(merged.isCompressed());
  EXPECT_EQ(merged.nonZeros(), 6);
  EXPECT_EQ(merged.coeff(2, 1), 0.0);
  EXPECT_EQ(merged.coeff(1, 2), 0.0);
  EXPECT_EQ(merged.coeff(0, 0), 1.0);
  EXPECT_EQ(merged.coeff(2, 2), 5.0);
  // -0.0 held by one slot comes out as +0.0, and stays stored.
  EXPECT_FALSE(std::signbit(merged.coeff(1, 0)));
  EXPECT_FALSE(std::signbit(merged.coeff(0, 1)));

  // More partials than columns, one column empty everywhere, and dimension 0.
  std::vector<NativeSparseMatrix> many(5, lowerPartial(2, {{1, 1, 2.0}}));
  const NativeSparseMatrix two = mergeSparseHessiansInSlotOrder(&many, 2, &timing);
  EXPECT_EQ(two.nonZeros(), 1);
  EXPECT_EQ(two.coeff(1, 1), 10.0);
  EXPECT_EQ(two.outerIndexPtr()[1], 0);
  std::vector<NativeSparseMatrix> nothing(2, NativeSparseMatrix(0, 0));
  for (NativeSparseMatrix& m : nothing) {
    m.makeCompressed();
  }
  const NativeSparseMatrix zero = mergeSparseHessiansInSlotOrder(&nothing, 0, &timing);
  EXPECT_EQ(zero.rows(), 0);
  EXPECT_EQ(zero.nonZeros(), 0);
}

TEST(SlotOrderMerge, RefusesPartialsThatBreakTheConventions) {
  SparseMergeTiming timing;
  // A partial of the wrong size: the job's check reaches the caller and nothing is reset.
  std::vector<NativeSparseMatrix> partial = {lowerPartial(3, {{0, 0, 1.0}}), lowerPartial(4, {{0, 0, 1.0}})};
  EXPECT_EQ(assertionCondition([&] { mergeSparseHessiansInSlotOrder(&partial, 3, &timing); }),
            "hessian.isCompressed() && hessian.cols() == dimension && hessian.rows() == dimension");
  EXPECT_EQ(partial[0].rows(), 3);
  // Not compressed.
  std::vector<NativeSparseMatrix> loose = {NativeSparseMatrix(3, 3)};
  loose[0].insert(1, 1) = 1.0;
  ASSERT_FALSE(loose[0].isCompressed());
  EXPECT_EQ(assertionCondition([&] { mergeSparseHessiansInSlotOrder(&loose, 3, &timing); }),
            "hessian.isCompressed() && hessian.cols() == dimension && hessian.rows() == dimension");
  // Both (r, c) and (c, r): two entries with one row in a column.
  std::vector<NativeSparseMatrix> both = {lowerPartial(3, {{2, 0, 1.0}, {0, 2, 1.0}})};
  EXPECT_EQ(
      assertionCondition([&] { mergeSparseHessiansInSlotOrder(&both, 3, &timing); }).rfind("entries.size() <=", 0), 0U);
  EXPECT_EQ(assertionCondition([&] { mergeSparseHessiansInSlotOrder(nullptr, 3, &timing); }),
            "partial != nullptr && !partial->empty() && dimension >= 0 && timing != nullptr");
}

// ---------------------------------------------------------------------------------------------------
// Linearization.

// A frame-model scene problem: the structured and the sparse representation hold the same normal
// equations, with the same cost and gradient bit for bit, and the gradient is the slope of the cost.
TEST(NativeLinearize, RepresentationsAgreeAndTheGradientIsTheCostSlope) {
  const SyntheticScene scene = smallScene();
  const testing::SceneProblem built = sceneProblem(scene, {0, 5});
  const Prepared prepared = prepare(built.problem, 3);
  const NativeBlockValues values = valuesOf(built.problem);
  const NativeLinearization sparse =
      linearize(built.problem, values, prepared.layout, prepared.total, true, 3, nullptr, nullptr);
  const NativeLinearization structured = linearize(built.problem, values, prepared.layout, prepared.total, true, 3,
                                                   &prepared.schur_layout, &prepared.pattern);
  ASSERT_TRUE(sparse.success) << sparse.message;
  ASSERT_TRUE(structured.success) << structured.message;
  EXPECT_EQ(sparse.cost, structured.cost);
  EXPECT_EQ(sparse.gradient, structured.gradient);
  EXPECT_EQ(sparse.exact_jacobian_factors, static_cast<int>(scene.observations.size()));
  EXPECT_EQ(sparse.residual_count, 2 * static_cast<int>(scene.observations.size()));
  EXPECT_EQ(sparse.robust_loss_factors, static_cast<int>(scene.observations.size()));
  EXPECT_EQ(structured.hessian.rows(), 0);
  ASSERT_TRUE(structured.point_schur_normal.has_value());
  const Eigen::MatrixXd h_sparse = dense(sparse.hessian);
  const Eigen::MatrixXd h_structured = dense(prepared.layout, prepared.schur_layout, *structured.point_schur_normal);
  EXPECT_LE((h_sparse - h_structured).cwiseAbs().maxCoeff(), 1e-12 * h_sparse.cwiseAbs().maxCoeff());
  EXPECT_LE((h_sparse - h_sparse.transpose()).cwiseAbs().maxCoeff(), 0.0);

  // The cost along each of a few tangent coordinates, by central differences of cost-only evaluations.
  for (const std::int32_t coordinate : {0, 7, prepared.total / 2, prepared.total - 1}) {
    double costs[2] = {};
    for (int side = 0; side < 2; ++side) {
      NativeBlockValues moved = values;
      for (std::size_t id = 0; id < prepared.layout.size(); ++id) {
        const NativeBlockLayout& block = prepared.layout[id];
        if (block.offset >= 0 && coordinate >= block.offset && coordinate < block.offset + block.local_size) {
          std::vector<double> delta(static_cast<std::size_t>(block.local_size), 0.0);
          delta[static_cast<std::size_t>(coordinate - block.offset)] = side == 0 ? 1e-6 : -1e-6;
          block.manifold->Plus(values[id].data(), delta.data(), moved[id].data());
        }
      }
      const NativeLinearization cost_only =
          linearize(built.problem, moved, prepared.layout, prepared.total, false, 3, nullptr, nullptr);
      ASSERT_TRUE(cost_only.success);
      EXPECT_EQ(cost_only.gradient.size(), 0);
      EXPECT_EQ(cost_only.hessian.rows(), 0);
      EXPECT_EQ(cost_only.exact_jacobian_factors, 0);
      costs[side] = cost_only.cost;
    }
    const double slope = (costs[0] - costs[1]) / 2e-6;
    EXPECT_NEAR(sparse.gradient[coordinate], slope, 1e-4 * std::max(1.0, std::abs(slope))) << coordinate;
  }
}

// Without exact Jacobians every factor is differenced in its tangent spaces; the normal equations
// match the exact ones to the accuracy of central differences.
TEST(NativeLinearize, FiniteDifferencesMatchExactJacobians) {
  const SyntheticScene scene = smallScene();
  testing::SceneProblem exact = sceneProblem(scene, {0});
  testing::SceneProblem differenced = sceneProblem(scene, {0});
  for (std::size_t f = 0; f < differenced.problem.factorCount(); ++f) {
    BaFactor& factor = differenced.problem.factor(static_cast<FactorId>(f));
    factor.implementation = std::make_unique<DifferencedReprojection>(std::move(factor.implementation));
  }
  std::int32_t total = 0;
  const std::vector<NativeBlockLayout> layout = buildNativeBlockLayout(exact.problem, &total);
  const NativeLinearization a =
      linearize(exact.problem, valuesOf(exact.problem), layout, total, true, 2, nullptr, nullptr);
  const NativeLinearization b =
      linearize(differenced.problem, valuesOf(differenced.problem), layout, total, true, 2, nullptr, nullptr);
  ASSERT_TRUE(a.success && b.success);
  EXPECT_EQ(b.finite_difference_factors, static_cast<int>(scene.observations.size()));
  EXPECT_EQ(b.exact_jacobian_factors, 0);
  EXPECT_EQ(b.pose_manifold_jacobian_cache_misses + b.pose_manifold_jacobian_cache_hits, 0);
  EXPECT_NEAR(a.cost, b.cost, 1e-12 * a.cost);  // dual-number and plain evaluations may differ in the last bit
  EXPECT_LE((a.gradient - b.gradient).cwiseAbs().maxCoeff(), 1e-5 * a.gradient.cwiseAbs().maxCoeff());
  const Eigen::MatrixXd ha = dense(a.hessian);
  EXPECT_LE((ha - dense(b.hessian)).cwiseAbs().maxCoeff(), 1e-5 * ha.cwiseAbs().maxCoeff());
}

// One retained pinhole block in ambient coordinates and factors built from test models.
struct SmallProblem {
  BaProblem problem;
  ParameterBlockId block = 0;
  std::vector<NativeBlockLayout> layout;
  std::int32_t total = 0;

  void lay() { layout = buildNativeBlockLayout(problem, &total); }
  NativeLinearization linearizeAll(std::int32_t workers, bool build_normal = true) const {
    return linearize(problem, valuesOf(problem), layout, total, build_normal, workers, nullptr, nullptr);
  }
};

TestFactorModel scalarModel(std::function<bool(const double*, double*)> residual) {
  TestFactorModel model;
  model.types = {BaParameterBlockType::IntrinsicsPinhole};
  model.function = [residual](double const* const* x, double* r, bool) { return residual(x[0], r); };
  return model;
}

TEST(NativeLinearize, NoFactorsGiveTheZeroDiagonal) {
  SmallProblem small;
  small.block = addPinhole(small.problem, kNoManifold);
  small.lay();
  const NativeLinearization l = small.linearizeAll(4);
  ASSERT_TRUE(l.success);
  EXPECT_EQ(l.cost, 0.0);
  EXPECT_EQ(l.linearization_workers, 1);
  EXPECT_EQ(l.gradient, Eigen::VectorXd::Zero(5));
  EXPECT_EQ(l.hessian.nonZeros(), 5);
  EXPECT_EQ(dense(l.hessian), Eigen::MatrixXd::Zero(5, 5));
}

TEST(NativeLinearize, FactorOutcomes) {
  struct Case {
    const char* what;
    std::function<void(SmallProblem&)> build;
    std::function<void(const NativeLinearization&)> check;
  };
  const auto add = [](SmallProblem& s, TestFactorModel model, std::shared_ptr<const LossFunction> loss = nullptr,
                      std::string name = "") {
    s.problem.addFactor(std::make_unique<TestFactor>(std::move(model)), {s.block}, std::move(loss), std::move(name));
  };
  const auto plain = [](const double* x, double* r) {
    r[0] = x[0] - 2.0;
    return true;
  };
  class ZeroSlopeLoss final : public LossFunction {
   public:
    std::array<double, 3> evaluate(double s) const override { return {s, slope, 0.0}; }
    std::string name() const override { return "slope"; }
    double slope = 0.0;
  };
  const std::vector<Case> cases = {
      {"a factor on a constant block adds its cost only",
       [&](SmallProblem& s) {
         s.block = addPinhole(s.problem, kNoManifold, true);
         add(s, scalarModel(plain));
       },
       [](const NativeLinearization& l) {
         EXPECT_TRUE(l.success);
         EXPECT_EQ(l.cost, 0.5);
         EXPECT_EQ(l.exact_jacobian_factors + l.finite_difference_factors, 0);
         EXPECT_EQ(l.gradient, Eigen::VectorXd::Zero(5));
       }},
      {"invalid projection: substitute residuals, zero Jacobians",
       [&](SmallProblem& s) {
         TestFactorModel model = scalarModel([](const double*, double*) { return false; });
         model.residuals = 2;
         model.invalid_residuals = {3.0, 4.0};
         add(s, model);
       },
       [](const NativeLinearization& l) {
         EXPECT_TRUE(l.success);
         EXPECT_EQ(l.invalid_projection_factors, 1);
         EXPECT_EQ(l.cost, 12.5);
         EXPECT_EQ(l.exact_jacobian_factors + l.finite_difference_factors, 0);
         EXPECT_EQ(l.gradient, Eigen::VectorXd::Zero(5));
       }},
      {"base evaluation failure",
       [&](SmallProblem& s) {
         add(s, scalarModel(plain));
         add(s, scalarModel([](const double*, double*) { return false; }), nullptr, "broken");
       },
       [](const NativeLinearization& l) {
         EXPECT_FALSE(l.success);
         EXPECT_EQ(l.message, "FACTOR_BASE_EVALUATION_FAILED:factor=1:name=broken");
       }},
      {"one-sided differences where the plus side fails",
       [&](SmallProblem& s) {
         add(s, scalarModel([](const double* x, double* r) {
               if (x[1] > 0.5) {
                 return false;
               }
               r[0] = x[1] * x[1];
               return true;
             }));
       },
       [](const NativeLinearization& l) {
         EXPECT_TRUE(l.success);
         EXPECT_EQ(l.one_sided_derivatives, 1);
         EXPECT_EQ(l.finite_difference_factors, 1);
         // (r - r-) / 1e-7 at x = 0.5: the derivative 2 x - 1e-7, times r = 0.25.
         EXPECT_NEAR(l.gradient[1], 0.25 * (1.0 - 1e-7), 1e-8);
         EXPECT_NEAR(l.gradient[0], 0.0, 1e-12);
       }},
      {"rho1 = 0 keeps the cost and drops the derivatives",
       [&](SmallProblem& s) { add(s, scalarModel(plain), std::make_shared<ZeroSlopeLoss>()); },
       [](const NativeLinearization& l) {
         EXPECT_TRUE(l.success);
         EXPECT_EQ(l.cost, 0.5);
         EXPECT_EQ(l.robust_loss_factors, 1);
         EXPECT_EQ(l.robust_downweighted_factors, 1);
         EXPECT_EQ(l.minimum_robust_rho1, 0.0);
         EXPECT_EQ(l.gradient, Eigen::VectorXd::Zero(5));
       }},
      {"a non-finite residual fails without a message",
       [&](SmallProblem& s) {
         add(s, scalarModel([](const double*, double* r) {
               r[0] = std::nan("");
               return true;
             }));
       },
       [](const NativeLinearization& l) {
         EXPECT_FALSE(l.success);
         EXPECT_TRUE(l.message.empty());
       }},
      {"a negative rho1 fails without a message",
       [&](SmallProblem& s) {
         auto loss = std::make_shared<ZeroSlopeLoss>();
         loss->slope = -0.5;
         add(s, scalarModel(plain), loss);
       },
       [](const NativeLinearization& l) {
         EXPECT_FALSE(l.success);
         EXPECT_TRUE(l.message.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmallProblem s;
    s.block = addPinhole(s.problem, kNoManifold);
    c.build(s);
    s.lay();
    c.check(s.linearizeAll(1));
  }
}

// Both perturbed evaluations of factor 12 ("obs"), block 3, column 1 fail.
TEST(NativeLinearize, PerturbationFailureNamesFactorBlockAndColumn) {
  SmallProblem s;
  for (int i = 0; i < 4; ++i) {
    s.block = addPinhole(s.problem, kNoManifold);
  }
  for (int f = 0; f < 12; ++f) {
    s.problem.addFactor(std::make_unique<TestFactor>(scalarModel([](const double* x, double* r) {
                          r[0] = x[0];
                          return true;
                        })),
                        {static_cast<ParameterBlockId>(f % 3)}, "");
  }
  s.problem.addFactor(std::make_unique<TestFactor>(scalarModel([](const double* x, double* r) {
                        r[0] = x[0];
                        return x[1] == kPinholeStart[1];
                      })),
                      {3}, "obs");
  s.lay();
  for (const std::int32_t workers : {1, 3}) {
    const NativeLinearization l = s.linearizeAll(workers);
    EXPECT_FALSE(l.success);
    EXPECT_EQ(l.message,
              "FACTOR_PERTURBATION_EVALUATION_FAILED:factor=12:name=obs:block=3:column=1:plus_valid=0:minus_valid=0");
  }
}

// Workers 1 and 3 of 4 fail: worker 1's message is reported.
TEST(NativeLinearize, TheLowestFailingWorkerSpeaks) {
  SmallProblem s;
  s.block = addPinhole(s.problem, kNoManifold);
  for (int f = 0; f < 8; ++f) {
    const bool fails = f == 2 || f == 7;  // ranges [0, 2), [2, 4), [4, 6), [6, 8)
    s.problem.addFactor(std::make_unique<TestFactor>(scalarModel([fails](const double* x, double* r) {
                          r[0] = x[0];
                          return !fails;
                        })),
                        {s.block}, "f" + std::to_string(f));
  }
  s.lay();
  const NativeLinearization l = s.linearizeAll(4);
  EXPECT_FALSE(l.success);
  EXPECT_EQ(l.message, "FACTOR_BASE_EVALUATION_FAILED:factor=2:name=f2");
  EXPECT_EQ(l.cost, 2.0 * 0.5);  // the factors of worker 0 only
}

// A pose used by five exactly differentiated factors of one range: one PlusJacobian computed, four
// reused; another range computes its own.
TEST(NativeLinearize, PoseManifoldJacobiansAreCachedPerRange) {
  const SyntheticScene scene = smallScene();
  testing::SceneProblem built = sceneProblem(scene, {});
  BaProblem problem;
  const ManifoldId se3 = problem.registerManifold(std::make_unique<SE3Manifold>(), "pose");
  const ManifoldId homogeneous = problem.registerManifold(std::make_unique<HomogeneousPoint3DManifold>(), "point");
  const ParameterBlockId pose = problem.addParameterBlock(
      BaParameterBlockType::PoseSE3, se3, built.problem.parameterBlock(built.poses[2]).values.data(), 7, false, "");
  const ParameterBlockId intrinsics =
      problem.addParameterBlock(BaParameterBlockType::IntrinsicsMetashapeFrame, kNoManifold,
                                built.problem.parameterBlock(built.intrinsics).values.data(), 13, true, "");
  int added = 0;
  for (std::size_t o = 0; o < scene.observations.size() && added < 5; ++o) {
    const auto& observation = scene.observations[o];
    if (observation.camera != 2) {
      continue;
    }
    const ParameterBlockId point = problem.addParameterBlock(
        BaParameterBlockType::PointHomogeneous3D, homogeneous,
        built.problem.parameterBlock(built.points[observation.point]).values.data(), 4, false, "");
    problem.addFactor(
        std::make_unique<MetashapeReprojectionFactor>(observation.u, observation.v, 1.0, scene.calibration.width,
                                                      scene.calibration.height, scene.calibration.projection),
        {pose, point, intrinsics}, "");
    ++added;
  }
  ASSERT_EQ(added, 5);
  std::int32_t total = 0;
  const std::vector<NativeBlockLayout> layout = buildNativeBlockLayout(problem, &total);
  const NativeLinearization one = linearize(problem, valuesOf(problem), layout, total, true, 1, nullptr, nullptr);
  EXPECT_EQ(one.pose_manifold_jacobian_cache_misses, 1);
  EXPECT_EQ(one.pose_manifold_jacobian_cache_hits, 4);
  const NativeLinearization two = linearize(problem, valuesOf(problem), layout, total, true, 2, nullptr, nullptr);
  EXPECT_EQ(two.pose_manifold_jacobian_cache_misses, 2);
  EXPECT_EQ(two.pose_manifold_jacobian_cache_hits, 3);
  EXPECT_EQ(two.exact_jacobian_factors, 5);
}

// ---------------------------------------------------------------------------------------------------
// The point-Schur step.

// On a scene problem the point-Schur step solves the whole damped system, and the quadratic form is
// s^T H s.
TEST(PointSchurStep, SolvesTheDampedNormalEquations) {
  const SyntheticScene scene = smallScene();
  const testing::SceneProblem built = sceneProblem(scene, {0, 5});
  const Prepared prepared = prepare(built.problem, 2);
  const NativeBlockValues values = valuesOf(built.problem);
  const NativeLinearization l = linearize(built.problem, values, prepared.layout, prepared.total, true, 2,
                                          &prepared.schur_layout, &prepared.pattern);
  ASSERT_TRUE(l.success);
  const Eigen::MatrixXd h = dense(prepared.layout, prepared.schur_layout, *l.point_schur_normal);
  for (const double radius : {1e4, 1.0, 1e-3}) {
    const PointSchurStep step =
        solvePointSchur(prepared.layout, prepared.schur_layout, *l.point_schur_normal, l.gradient, radius, 8);
    ASSERT_TRUE(step.success);
    EXPECT_EQ(step.point_workers, 1);
    EXPECT_EQ(step.scratch_bytes, 0U);
    EXPECT_EQ(step.reduction_seconds, 0.0);
    EXPECT_EQ(step.eliminated_points, static_cast<int>(scene.points.size()));
    EXPECT_EQ(step.retained_dimension, prepared.schur_layout.retained_dimension);
    Eigen::MatrixXd damped = h;
    for (Eigen::Index i = 0; i < h.rows(); ++i) {
      damped(i, i) += std::clamp(std::abs(h(i, i)), 1e-6, 1e32) / radius;
    }
    const Eigen::VectorXd expected = damped.ldlt().solve(-l.gradient);
    EXPECT_LE((step.step - expected).norm(), 1e-6 * expected.norm()) << radius;
    const double quadratic =
        pointSchurNormalQuadratic(prepared.layout, prepared.schur_layout, *l.point_schur_normal, step.step);
    const double reference = step.step.dot(h * step.step);
    EXPECT_NEAR(quadratic, reference, 1e-9 * std::abs(reference));
  }
  EXPECT_EQ(pointSchurNormalQuadratic(prepared.layout, prepared.schur_layout, *l.point_schur_normal,
                                      Eigen::VectorXd::Zero(prepared.total)),
            0.0);
}

// A hand-made normal: one retained block of R coordinates and P points, each coupled to three rows.
struct SyntheticNormal {
  std::vector<NativeBlockLayout> layout;
  PointSchurLayout schur_layout;
  PointSchurNormal normal;
  Eigen::VectorXd gradient;
};

SyntheticNormal syntheticNormal(std::size_t points, std::int32_t retained) {
  SyntheticNormal s;
  NativeBlockLayout retained_block;
  retained_block.offset = 0;
  retained_block.local_size = retained;
  s.layout.push_back(retained_block);
  const auto total = static_cast<std::size_t>(retained) + 3U * points;
  s.schur_layout.coordinates.resize(total);
  for (std::int32_t k = 0; k < retained; ++k) {
    s.schur_layout.coordinates[static_cast<std::size_t>(k)].retained_index = k;
  }
  s.schur_layout.retained_dimension = retained;
  sfm::testing::SceneRandom random(5);
  s.normal.retained_lower = NativeRowMajorMatrix::Zero(retained, retained);
  for (std::int32_t k = 0; k < retained; ++k) {
    s.normal.retained_lower(k, k) = 4.0 + random.uniform();
    if (k > 0) {
      s.normal.retained_lower(k, k - 1) = 0.5 * random.uniform();
    }
  }
  s.normal.point_coupling_offsets.push_back(0);
  for (std::size_t p = 0; p < points; ++p) {
    NativeBlockLayout point;
    point.offset = static_cast<std::int32_t>(static_cast<std::size_t>(retained) + 3U * p);
    point.local_size = 3;
    s.layout.push_back(point);
    s.schur_layout.point_blocks.push_back(static_cast<std::uint32_t>(p + 1U));
    for (int c = 0; c < 3; ++c) {
      PointSchurCoordinate& coordinate = s.schur_layout.coordinates[static_cast<std::size_t>(point.offset + c)];
      coordinate.point_slot = static_cast<std::int32_t>(p);
      coordinate.point_coordinate = c;
    }
    Eigen::Matrix3d a = Eigen::Matrix3d::Identity() * 3.0;
    a(1, 0) = a(0, 1) = 0.25 * random.uniform();
    s.normal.point_hessians.push_back(a);
    std::vector<std::int32_t> rows = {static_cast<std::int32_t>(p % static_cast<std::size_t>(retained)),
                                      static_cast<std::int32_t>((7U * p + 3U) % static_cast<std::size_t>(retained)),
                                      static_cast<std::int32_t>((13U * p + 5U) % static_cast<std::size_t>(retained))};
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (const std::int32_t row : rows) {
      PointCoupling coupling;
      coupling.retained_row = row;
      coupling.values = {0.1 * random.uniform(), 0.1 * random.uniform(), 0.1 * random.uniform()};
      s.normal.point_couplings.push_back(coupling);
    }
    s.normal.point_coupling_offsets.push_back(s.normal.point_couplings.size());
  }
  s.gradient.resize(static_cast<Eigen::Index>(total));
  for (Eigen::Index i = 0; i < s.gradient.size(); ++i) {
    s.gradient[i] = random.uniform(-1.0, 1.0);
  }
  return s;
}

// Four point workers from 20000 points and 512 retained coordinates, fewer below either threshold or
// with fewer threads; the step is the one-worker step up to summation order, and bit for bit
// repeatable for a fixed worker count.
TEST(PointSchurStep, PointWorkersAndTheirReduction) {
  struct Case {
    std::size_t points;
    std::int32_t retained;
    std::int32_t maximum_workers;
    std::int32_t workers;
  };
  for (const Case c :
       {Case{19999, 512, 16, 1}, Case{20000, 511, 16, 1}, Case{20000, 512, 16, 4}, Case{20000, 512, 2, 2}}) {
    SCOPED_TRACE(std::to_string(c.points) + " points, " + std::to_string(c.retained) + " retained");
    const SyntheticNormal s = syntheticNormal(c.points, c.retained);
    const PointSchurStep step =
        solvePointSchur(s.layout, s.schur_layout, s.normal, s.gradient, 10.0, c.maximum_workers);
    ASSERT_TRUE(step.success);
    EXPECT_EQ(step.point_workers, c.workers);
    EXPECT_EQ(step.scratch_bytes, c.workers == 1 ? 0U : 512U * 512U * 8U * static_cast<std::uint64_t>(c.workers));
    if (c.workers == 1) {
      EXPECT_EQ(step.reduction_seconds, 0.0);
      continue;
    }
    const PointSchurStep again =
        solvePointSchur(s.layout, s.schur_layout, s.normal, s.gradient, 10.0, c.maximum_workers);
    EXPECT_EQ(again.step, step.step);
    const PointSchurStep single = solvePointSchur(s.layout, s.schur_layout, s.normal, s.gradient, 10.0, 1);
    EXPECT_EQ(single.point_workers, 1);
    EXPECT_LE((single.step - step.step).cwiseAbs().maxCoeff(), 1e-12 * step.step.cwiseAbs().maxCoeff());
  }
}

TEST(PointSchurStep, NumericalFailuresAreUnsuccessfulSteps) {
  // A point coupled to nothing steps by -M g.
  SyntheticNormal s = syntheticNormal(3, 4);
  s.normal.point_couplings.erase(
      s.normal.point_couplings.begin() + static_cast<std::ptrdiff_t>(s.normal.point_coupling_offsets[1]),
      s.normal.point_couplings.begin() + static_cast<std::ptrdiff_t>(s.normal.point_coupling_offsets[2]));
  const std::uint64_t removed = s.normal.point_coupling_offsets[2] - s.normal.point_coupling_offsets[1];
  s.normal.point_coupling_offsets[2] -= removed;
  s.normal.point_coupling_offsets[3] -= removed;
  const PointSchurStep lonely = solvePointSchur(s.layout, s.schur_layout, s.normal, s.gradient, 100.0, 1);
  ASSERT_TRUE(lonely.success);
  Eigen::Matrix3d damped = s.normal.point_hessians[1];
  for (int i = 0; i < 3; ++i) {
    damped(i, i) += std::abs(damped(i, i)) / 100.0;
  }
  const Eigen::Vector3d expected = -(damped.inverse() * s.gradient.segment<3>(s.layout[2].offset));
  EXPECT_LE((lonely.step.segment<3>(s.layout[2].offset) - expected).norm(), 1e-14);

  // A NaN in a point block, an infinite point block, a NaN in the retained block.
  for (const int which : {0, 1, 2}) {
    SyntheticNormal broken = syntheticNormal(3, 4);
    if (which == 0) {
      broken.normal.point_hessians[2](1, 1) = std::nan("");
    } else if (which == 1) {
      broken.normal.point_hessians[0](0, 0) = std::numeric_limits<double>::infinity();
    } else {
      broken.normal.retained_lower(3, 2) = std::nan("");
    }
    const PointSchurStep step =
        solvePointSchur(broken.layout, broken.schur_layout, broken.normal, broken.gradient, 1.0, 4);
    EXPECT_FALSE(step.success) << which;
    EXPECT_EQ(step.step.size(), 0) << which;
  }
  EXPECT_EQ(assertionCondition([&] {
              solvePointSchur(s.layout, s.schur_layout, s.normal, s.gradient, 0.0, 1);
            }).rfind("std::isfinite(trust_region_radius)", 0),
            0U);
}

// ---------------------------------------------------------------------------------------------------
// The solver.

BaSolveOptions nativeOptions() {
  BaSolveOptions options;
  options.backend = BaBackendKind::Native;
  return options;
}

TEST(NativeBackend, RefusalsComeBackAsResults) {
  const SyntheticScene scene = smallScene();
  struct Case {
    const char* what;
    std::function<void(testing::SceneProblem&, BaSolveOptions&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"every block constant",
       [](testing::SceneProblem& b, BaSolveOptions&) {
         for (std::size_t id = 0; id < b.problem.parameterBlockCount(); ++id) {
           b.problem.parameterBlock(static_cast<ParameterBlockId>(id)).constant = true;
         }
       },
       "Native BA has no active parameters"},
      {"no iterations", [](testing::SceneProblem&, BaSolveOptions& o) { o.max_iterations = 0; },
       "Unsupported native BA options"},
      {"no threads", [](testing::SceneProblem&, BaSolveOptions& o) { o.num_threads = 0; },
       "Unsupported native BA options"},
      {"dogleg", [](testing::SceneProblem&, BaSolveOptions& o) { o.trust_region_strategy = 1; },
       "Unsupported native BA options"},
      {"dense Schur before the other options",
       [](testing::SceneProblem&, BaSolveOptions& o) {
         o.linear_solver = BaLinearSolverKind::DenseSchur;
         o.max_iterations = 0;
       },
       "Native BA supports sparse_schur only"},
      {"two points in one factor",
       [](testing::SceneProblem& b, BaSolveOptions& o) {
         o.linear_solver = BaLinearSolverKind::DenseSchur;
         b.problem.addFactor(
             linearFactor({BaParameterBlockType::PointHomogeneous3D, BaParameterBlockType::PointHomogeneous3D}, 1, 9),
             {b.points[0], b.points[1]}, "");
       },
       "Schur violation: 1 factor(s) couple two point blocks (not Schur-compatible). "},
      {"a dangling block id",
       [](testing::SceneProblem& b, BaSolveOptions&) {
         b.problem.addFactor(std::make_unique<FocalPriorFactor>(1.0, 1.0), {9999}, "");
       },
       "Factor $ references invalid param 9999; "},
      {"a manifold that does not fit its block",
       [](testing::SceneProblem& b, BaSolveOptions&) {
         b.problem.parameterBlock(b.poses[2]).manifold =
             b.problem.registerManifold(std::make_unique<EuclideanManifold>(3), "");
       },
       "Param 2 manifold global size 3 does not match data size 7"},
      {"a factor whose slots expect other blocks",
       [](testing::SceneProblem& b, BaSolveOptions&) {
         b.problem.addFactor(std::make_unique<FocalPriorFactor>(1.0, 1.0), {b.intrinsics}, "");
       },
       "Factor $ parameter blocks do not match its slots"},
  };
  for (const Case& c : cases) {
    testing::SceneProblem built = sceneProblem(scene, {0});
    BaSolveOptions options = nativeOptions();
    options.num_threads = 3;
    c.change(built, options);
    std::string expected = c.message;
    if (expected.find('$') != std::string::npos) {
      expected.replace(expected.find('$'), 1, std::to_string(built.problem.factorCount() - 1));
    }
    const BaSolveResult result = solveBaProblem(built.problem, options);
    EXPECT_EQ(result.status, BaSolveStatus::Rejected) << c.what;
    EXPECT_EQ(result.message, expected) << c.what;
    EXPECT_FALSE(result.solution_usable);
    EXPECT_EQ(result.total_seconds, -1.0);
    EXPECT_EQ(result.reprojection_squared_sum, -1.0);
    EXPECT_EQ(result.threads_given, options.num_threads);
    EXPECT_EQ(result.threads_used, 1);
    EXPECT_EQ(result.linear_solver_used, "NATIVE_SPARSE_NORMAL_LDLT");
    EXPECT_EQ(result.linear_solver_given, baLinearSolverKindName(options.linear_solver));
    ASSERT_EQ(result.parameter_values.size(), built.problem.parameterBlockCount());
    EXPECT_EQ(result.parameter_values[built.poses[3]], built.problem.parameterBlock(built.poses[3]).values);
  }
  EXPECT_EQ(NativeBackend().name(), "HalvestraNativeLM");
}

// The keys of the diagnostics, in their order.
const std::vector<std::string> kDiagnosticKeys = {"; one_sided_derivatives=",
                                                  "; invalid_projection_factors=",
                                                  "; exact_jacobian_factors=",
                                                  "; finite_difference_factors=",
                                                  "; pose_manifold_jacobian_cache_hits=",
                                                  "; pose_manifold_jacobian_cache_misses=",
                                                  "; full_linearizations=",
                                                  "; cost_only_evaluations=",
                                                  "; accepted_steps=",
                                                  "; rejected_steps=",
                                                  "; rejected_linear_solve=",
                                                  "; rejected_invalid_candidate=",
                                                  "; rejected_nonpositive_actual_decrease=",
                                                  "; rejected_nonpositive_predicted_decrease=",
                                                  "; rejected_insufficient_quality=",
                                                  "; minimum_evaluated_trust_region_radius=",
                                                  "; maximum_evaluated_trust_region_radius=",
                                                  "; final_trust_region_radius=",
                                                  "; minimum_finite_step_quality=",
                                                  "; maximum_finite_step_quality=",
                                                  "; robust_loss_factors_final=",
                                                  "; robust_downweighted_factors_final=",
                                                  "; robust_nonzero_curvature_factors_final=",
                                                  "; robust_nonpositive_radial_factors_final=",
                                                  "; robust_nonfinite_curvature_factors_final=",
                                                  "; maximum_robust_loss_factors=",
                                                  "; maximum_robust_downweighted_factors=",
                                                  "; maximum_robust_nonzero_curvature_factors=",
                                                  "; maximum_robust_nonpositive_radial_factors=",
                                                  "; maximum_robust_nonfinite_curvature_factors=",
                                                  "; minimum_robust_rho1=",
                                                  "; minimum_robust_radial_curvature=",
                                                  "; robust_curvature_policy=rho1_only_diagnostic",
                                                  "; point_schur_solves=",
                                                  "; sparse_retained_solves=",
                                                  "; sparse_fallback_solves=0",
                                                  "; maximum_retained_dimension=",
                                                  "; maximum_eliminated_points=",
                                                  "; maximum_point_schur_workers=",
                                                  "; maximum_point_schur_scratch_bytes=",
                                                  "; maximum_linearization_workers=",
                                                  "; direct_worker_structured_normal=",
                                                  "; structured_pattern_memory_rejected=0",
                                                  "; structured_pattern_bytes=",
                                                  "; structured_worker_value_bytes=",
                                                  "; point_coupling_rows=",
                                                  "; point_clique_pair_products=",
                                                  "; point_coupling_rows_p50=",
                                                  "; point_coupling_rows_p95=",
                                                  "; point_coupling_rows_maximum=",
                                                  "; point_clique_pair_products_per_factor=",
                                                  "; structured_memory_cap_bytes=0",
                                                  "; structured_topology_exact_sized=1",
                                                  "; point_bearing_representation=mandatory_structured_point_schur",
                                                  "; allocation_failure_policy=rassert_no_representation_fallback",
                                                  "; structured_pattern_build_seconds=",
                                                  "; factor_parallel_seconds=",
                                                  "; factor_reduction_seconds=",
                                                  "; sparse_merge_kway_seconds=",
                                                  "; sparse_merge_distribution_seconds=",
                                                  "; sparse_merge_materialization_seconds=",
                                                  "; damping_seconds=",
                                                  "; schur_setup_seconds=",
                                                  "; schur_allocation_seconds=",
                                                  "; schur_point_accumulation_seconds=",
                                                  "; schur_reduction_seconds=",
                                                  "; schur_retained_solve_seconds=",
                                                  "; schur_back_substitution_seconds="};

// The value text after a key of the message.
std::string diagnostic(const std::string& message, const std::string& key) {
  const std::size_t at = message.find(key);
  if (at == std::string::npos) {
    return "missing";
  }
  const std::size_t begin = at + key.size();
  return message.substr(begin, message.find(';', begin) - begin);
}

long diagnosticInteger(const std::string& message, const std::string& key) {
  return std::stol(diagnostic(message, key));
}

void expectDiagnosticsInOrder(const BaSolveResult& result) {
  std::size_t position = 0;
  for (const std::string& key : kDiagnosticKeys) {
    const std::size_t at = result.message.find(key, position);
    ASSERT_NE(at, std::string::npos) << key << " in " << result.message;
    position = at + key.size();
  }
  // The step counters add up.
  const std::string& m = result.message;
  EXPECT_EQ(diagnosticInteger(m, "; accepted_steps=") + diagnosticInteger(m, "; rejected_steps="),
            diagnosticInteger(m, "; cost_only_evaluations=") + diagnosticInteger(m, "; rejected_linear_solve="));
  EXPECT_EQ(result.iterations, static_cast<int>(result.iteration_log.size()));
  EXPECT_EQ(result.iterations, diagnosticInteger(m, "; cost_only_evaluations="));
}

// Scenes with points solve in the point-Schur mode; without points, or with nothing but points
// active, in the sparse mode.
TEST(NativeBackend, ModesAndDiagnostics) {
  const SyntheticScene scene = smallScene();
  {
    const testing::SceneProblem built = sceneProblem(scene, {0});
    BaSolveOptions options = nativeOptions();
    options.num_threads = 2;
    const BaSolveResult result = solveBaProblem(built.problem, options);
    EXPECT_EQ(result.status, BaSolveStatus::Converged) << result.message;
    EXPECT_TRUE(result.solution_usable);
    EXPECT_EQ(result.message.rfind("Native LM convergence criteria reached; one_sided_derivatives=0", 0), 0U);
    EXPECT_EQ(result.linear_solver_used, "NATIVE_DENSE_POINT_SCHUR");
    EXPECT_EQ(result.linear_solver_given, "sparse_schur");
    EXPECT_EQ(result.threads_given, 2);
    EXPECT_EQ(result.active_local_size, 4U * 6U + 5U + 60U * 3U + 1U);
    EXPECT_EQ(result.residual_count, 2U * scene.observations.size());
    EXPECT_LT(result.final_cost, result.initial_cost);
    EXPECT_EQ(result.terminal_gradient_inf >= 0.0, true);
    EXPECT_GE(result.total_seconds, 0.0);
    EXPECT_EQ(result.postprocess_seconds, -1.0);
    EXPECT_EQ(result.inlier_observations + result.downweighted_observations,
              static_cast<int>(scene.observations.size()));
    expectDiagnosticsInOrder(result);
    EXPECT_EQ(diagnostic(result.message, "; direct_worker_structured_normal="), "1");
    EXPECT_EQ(diagnostic(result.message, "; maximum_linearization_workers="), std::to_string(result.threads_used));
    EXPECT_EQ(diagnostic(result.message, "; maximum_eliminated_points="), "60");
    EXPECT_EQ(diagnostic(result.message, "; maximum_retained_dimension="), "30");
    EXPECT_EQ(diagnosticInteger(result.message, "; robust_loss_factors_final="),
              static_cast<long>(scene.observations.size()));
    EXPECT_EQ(diagnostic(result.message, "; sparse_merge_kway_seconds="), "0.000000");
    EXPECT_EQ(diagnosticInteger(result.message, "; full_linearizations="),
              1 + diagnosticInteger(result.message, "; accepted_steps="));
    // Every record: the cost before the step, accepted steps lower it.
    for (std::size_t i = 0; i + 1 < result.iteration_log.size(); ++i) {
      const BaIterationRecord& record = result.iteration_log[i];
      if (record.step_is_successful) {
        EXPECT_NEAR(result.iteration_log[i + 1].cost, record.cost - record.cost_change, 1e-12 * record.cost);
      }
    }
  }
  {
    // Nothing but points active: the sparse normal mode.
    testing::SceneProblem built = sceneProblem(scene, {}, 0.0);
    for (const ParameterBlockId pose : built.poses) {
      built.problem.parameterBlock(pose).constant = true;
    }
    const BaSolveResult result = solveBaProblem(built.problem, nativeOptions());
    EXPECT_TRUE(result.solution_usable) << result.message;
    EXPECT_EQ(result.linear_solver_used, "NATIVE_SPARSE_NORMAL_LDLT");
    expectDiagnosticsInOrder(result);
    for (const char* key :
         {"; point_schur_solves=", "; direct_worker_structured_normal=", "; structured_pattern_bytes=",
          "; point_coupling_rows=", "; point_clique_pair_products=", "; point_coupling_rows_maximum="}) {
      EXPECT_EQ(diagnostic(result.message, key), "0") << key;
    }
    EXPECT_EQ(diagnostic(result.message, "; minimum_robust_rho1="), "-1.000000");
    EXPECT_EQ(diagnostic(result.message, "; point_clique_pair_products_per_factor="), "0.000000");
  }
  {
    // No points at all: a linear least-squares problem. The first step models the cost exactly
    // (quality 1), so the radius triples.
    BaProblem problem;
    const ParameterBlockId a = addPinhole(problem, kNoManifold);
    const ParameterBlockId b = addPinhole(problem, kNoManifold);
    problem.addFactor(linearFactor({BaParameterBlockType::IntrinsicsPinhole}, 6, 1), {a}, "");
    problem.addFactor(
        linearFactor({BaParameterBlockType::IntrinsicsPinhole, BaParameterBlockType::IntrinsicsPinhole}, 7, 2), {a, b},
        "");
    BaSolveOptions options = nativeOptions();
    options.gradient_tolerance = 1e-14;
    options.function_tolerance = 1e-14;
    const BaSolveResult result = solveBaProblem(problem, options);
    EXPECT_TRUE(result.solution_usable) << result.message;
    EXPECT_EQ(result.linear_solver_used, "NATIVE_SPARSE_NORMAL_LDLT");
    ASSERT_GE(result.iteration_log.size(), 2U);
    EXPECT_TRUE(result.iteration_log[0].step_is_successful);
    EXPECT_NEAR(result.iteration_log[1].trust_region_radius, 30000.0, 1e-6);
    expectDiagnosticsInOrder(result);
  }
}

// A point whose Jacobian is so large that its normal block overflows (while gradient and cost stay
// finite): every step solve fails numerically. The steps are rejected one by one, the radius falling
// by 2, 4, 8, ..., in either mode; the solve ends at the iteration limit with the input values.
TEST(NativeBackend, NumericallyFailedStepsAreRejectedSteps) {
  for (const bool points_only : {false, true}) {
    SCOPED_TRACE(points_only ? "sparse mode" : "point-Schur mode");
    BaProblem problem;
    const ManifoldId homogeneous = problem.registerManifold(std::make_unique<HomogeneousPoint3DManifold>(), "point");
    const ParameterBlockId point = addPoint(problem, homogeneous);
    const ParameterBlockId retained = addPinhole(problem, kNoManifold, points_only);
    TestFactorModel model;
    model.types = {BaParameterBlockType::PointHomogeneous3D, BaParameterBlockType::IntrinsicsPinhole};
    model.function = [](double const* const* x, double* r, bool) {
      r[0] = 1e155 * (x[0][0] - 0.5) + 1.0 + 1e-3 * x[1][0];
      return true;
    };
    model.jacobians = [](double const* const*, double** j) {
      if (j[0] != nullptr) {
        std::fill(j[0], j[0] + 4, 0.0);
        j[0][0] = 1e155;
      }
      if (j[1] != nullptr) {
        std::fill(j[1], j[1] + 5, 0.0);
        j[1][0] = 1e-3;
      }
    };
    problem.addFactor(std::make_unique<TestFactor>(model), {point, retained}, "");
    BaSolveOptions options = nativeOptions();
    options.max_iterations = 5;
    const BaSolveResult result = solveBaProblem(problem, options);
    EXPECT_EQ(result.status, BaSolveStatus::NoConvergence) << result.message;
    EXPECT_EQ(result.message.rfind("Native LM iteration limit reached;", 0), 0U) << result.message;
    EXPECT_TRUE(result.solution_usable);
    EXPECT_EQ(result.final_cost, result.initial_cost);
    EXPECT_TRUE(result.iteration_log.empty());
    EXPECT_EQ(result.parameter_values[point], problem.parameterBlock(point).values);
    EXPECT_EQ(diagnostic(result.message, "; rejected_linear_solve="), "5");
    EXPECT_EQ(diagnostic(result.message, "; rejected_steps="), "5");
    // 1e4 / 2 / 4 / 8 / 16 / 32 = 0.30517578125; the last evaluated radius was 1e4 / 2^10.
    EXPECT_EQ(diagnostic(result.message, "; final_trust_region_radius="), "0.305176");
    EXPECT_EQ(diagnostic(result.message, "; minimum_evaluated_trust_region_radius="), "9.765625");
    EXPECT_EQ(diagnostic(result.message, "; minimum_finite_step_quality="), "-1.000000");
    EXPECT_EQ(result.linear_solver_used, points_only ? "NATIVE_SPARSE_NORMAL_LDLT" : "NATIVE_DENSE_POINT_SCHUR");
    EXPECT_EQ(diagnostic(result.message, "; point_schur_solves="), points_only ? "0" : "5");
  }
}

// A factor that cannot give Jacobians once its block has moved: the first step is accepted on its
// measured cost, the relinearization fails, and the accepted values are kept with that cost.
TEST(NativeBackend, FailedRelinearizationKeepsTheAcceptedStep) {
  BaProblem problem;
  const ParameterBlockId block = addPinhole(problem, kNoManifold);
  TestFactorModel model;
  model.types = {BaParameterBlockType::IntrinsicsPinhole};
  model.residuals = 2;
  model.function = [](double const* const* x, double* r, bool with_jacobians) {
    if (with_jacobians && std::abs(x[0][0] - kPinholeStart[0]) > 1e-9) {
      return false;
    }
    r[0] = x[0][0] - 3.0;
    r[1] = 2.0 * (x[0][1] + 1.0);
    return true;
  };
  model.jacobians = [](double const* const*, double** j) {
    std::fill(j[0], j[0] + 10, 0.0);
    j[0][0] = 1.0;
    j[0][6] = 2.0;
  };
  problem.addFactor(std::make_unique<TestFactor>(model), {block}, "moving");
  const BaSolveResult result = solveBaProblem(problem, nativeOptions());
  EXPECT_EQ(result.status, BaSolveStatus::NoConvergence);
  EXPECT_EQ(result.message.rfind("Native LM relinearization failed after an accepted step: "
                                 "FACTOR_BASE_EVALUATION_FAILED:factor=0:name=moving;",
                                 0),
            0U)
      << result.message;
  ASSERT_EQ(result.iteration_log.size(), 1U);
  EXPECT_TRUE(result.iteration_log[0].step_is_successful);
  EXPECT_NEAR(result.parameter_values[block][0], 3.0, 1e-3);
  EXPECT_NEAR(result.parameter_values[block][1], -1.0, 1e-3);
  EXPECT_LT(result.final_cost, 1e-6);
  EXPECT_NEAR(result.final_cost, result.initial_cost - result.iteration_log[0].cost_change, 1e-15);
  EXPECT_TRUE(result.solution_usable);
  EXPECT_TRUE(std::isnan(result.terminal_gradient_inf));
  EXPECT_EQ(diagnostic(result.message, "; accepted_steps="), "1");
  EXPECT_EQ(diagnostic(result.message, "; full_linearizations="), "2");
  EXPECT_EQ(result.prior_squared_sum, 2.0 * result.final_cost);
}

// ---------------------------------------------------------------------------------------------------
// Against Ceres.

struct CeresComparison {
  const char* name;
  SyntheticScene scene;
  testing::SceneProblemConfig config;
  sfm::testing::SyntheticPerturbation perturbation;
};

void expectSameFinalCost(const CeresComparison& c, std::int32_t threads) {
  const testing::SceneProblem built =
      testing::buildSceneProblem(c.scene, sfm::testing::perturbScene(c.scene, c.perturbation), c.config);
  BaSolveOptions options;
  options.max_iterations = 200;
  options.num_threads = threads;
  options.function_tolerance = 1e-14;
  options.gradient_tolerance = 1e-12;
  options.parameter_tolerance = 1e-14;
  BaSolveResult ceres;
  {
    const halvestra::testing::CapturedStderr quiet;  // Ceres's configuration lines
    ceres = solveBaProblem(built.problem, options);
  }
  options.backend = BaBackendKind::Native;
  const BaSolveResult native = solveBaProblem(built.problem, options);
  ASSERT_TRUE(ceres.solution_usable) << ceres.message;
  ASSERT_TRUE(native.solution_usable) << native.message;
  EXPECT_EQ(native.linear_solver_used, "NATIVE_DENSE_POINT_SCHUR");
  std::printf("[ %s ] initial=%.9g ceres=%.12g (%d iterations, %.3f s) native=%.12g (%d iterations, %.3f s)\n", c.name,
              ceres.initial_cost, ceres.final_cost, ceres.iterations, ceres.total_seconds, native.final_cost,
              native.iterations, native.total_seconds);
  EXPECT_NEAR(native.initial_cost, ceres.initial_cost, 1e-12 * ceres.initial_cost);
  EXPECT_NEAR(native.final_cost, ceres.final_cost, 1e-6 * ceres.final_cost);
}

// The scenes of the Ceres back end's own tests: the small one of its unit tests and the thirty-camera
// scenes of the end-to-end tests (1 px noise, 5 % outliers, Huber, all five intrinsics free).
TEST(NativeBackendAgainstCeres, SameFinalCostOnTheSmallScene) {
  CeresComparison c;
  c.name = "small";
  c.scene = smallScene();
  c.config.huber_delta = 2.0;
  c.config.free_intrinsics = {0};
  c.perturbation.exact_cameras = {0};
  expectSameFinalCost(c, 1);
  c.config.free_intrinsics = {kFrameF, kFrameCx, kFrameCy, kFrameK1, kFrameK2};
  expectSameFinalCost(c, 3);
}

struct LensCase {
  const char* name;
  CentralCameraProjection projection;
  double fov;
  sfm::testing::SyntheticPointLayout points;
};

class NativeBackendAgainstCeresScenes : public ::testing::TestWithParam<LensCase> {};

TEST_P(NativeBackendAgainstCeresScenes, SameFinalCostOnThirtyCameras) {
  const LensCase lens = GetParam();
  sfm::testing::SyntheticSceneConfig config;
  config.camera_count = 30;
  config.point_count = 1500;
  config.projection = lens.projection;
  config.field_of_view_degrees = lens.fov;
  config.point_layout = lens.points;
  config.noise_sigma_pixels = 1.0;
  config.outlier_fraction = 0.05;
  config.seed = 2391;
  CeresComparison c;
  c.name = lens.name;
  c.scene = sfm::testing::makeSyntheticScene(config);
  c.config.huber_delta = 2.0;
  c.config.free_intrinsics = {kFrameF, kFrameCx, kFrameCy, kFrameK1, kFrameK2};
  c.perturbation.rotation_degrees = 0.3;
  c.perturbation.centre_sigma = 0.05;
  c.perturbation.point_sigma = 0.05;
  c.perturbation.focal_scale = 1.02;
  c.perturbation.exact_cameras = {0, 1};
  c.perturbation.seed = 77;
  expectSameFinalCost(c, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Lenses, NativeBackendAgainstCeresScenes,
    ::testing::Values(LensCase{"frame", CentralCameraProjection::Frame, 60.0, sfm::testing::SyntheticPointLayout::Ball},
                      LensCase{"equidistant_190", CentralCameraProjection::Equidistant, 190.0,
                               sfm::testing::SyntheticPointLayout::Shell},
                      LensCase{"equisolid_150", CentralCameraProjection::Equisolid, 150.0,
                               sfm::testing::SyntheticPointLayout::Shell}),
    [](const ::testing::TestParamInfo<LensCase>& lens_info) { return std::string(lens_info.param.name); });

// ---------------------------------------------------------------------------------------------------
// Independence from the OpenMP team size.

// The solves whose values are compared across team sizes: a point-Schur scene and its points-only
// (sparse-mode) variant, on four solver threads.
std::vector<BaSolveResult> teamSizeSolves(const SyntheticScene& scene) {
  std::vector<BaSolveResult> results;
  testing::SceneProblem point_schur = sceneProblem(scene, {0, 5});
  testing::SceneProblem points_only = sceneProblem(scene, {}, 0.0);
  for (const ParameterBlockId pose : points_only.poses) {
    points_only.problem.parameterBlock(pose).constant = true;
  }
  BaSolveOptions options = nativeOptions();
  options.num_threads = 4;
  options.max_iterations = 20;
  results.push_back(solveBaProblem(point_schur.problem, options));
  results.push_back(solveBaProblem(points_only.problem, options));
  return results;
}

// The solved values as bytes, then the point-Schur step of a normal large enough for four point
// workers; the team sizes (threads_used) as text beside them.
void writeValues(const std::string& path, const std::vector<BaSolveResult>& results) {
  std::ofstream out(path, std::ios::binary);
  std::ofstream threads(path + ".threads");
  for (const BaSolveResult& result : results) {
    threads << result.threads_used << ' ';
    for (const std::vector<double>& block : result.parameter_values) {
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * sizeof(double)));
    }
  }
  const SyntheticNormal s = syntheticNormal(20000, 512);
  const PointSchurStep step = solvePointSchur(s.layout, s.schur_layout, s.normal, s.gradient, 10.0, 4);
  threads << step.point_workers;
  out.write(reinterpret_cast<const char*>(step.step.data()),
            static_cast<std::streamsize>(step.step.size() * sizeof(double)));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// With num_threads 4 the solved values (and a point-Schur step on four point workers) are the same bits
// whether the OpenMP runtime grants four threads, two or one (OMP_THREAD_LIMIT in a rerun of this test
// binary).
TEST(NativeBackendDeterminism, SolvedValuesDoNotDependOnTheTeamSize) {
  const SyntheticScene scene = smallScene(33);
  if (const char* output = std::getenv("HALVESTRA_NATIVE_TEAM_OUTPUT")) {
    writeValues(output, teamSizeSolves(scene));
    return;
  }
  const std::vector<BaSolveResult> results = teamSizeSolves(scene);
  ASSERT_EQ(results.size(), 2U);
  for (const BaSolveResult& result : results) {
    ASSERT_TRUE(result.solution_usable) << result.message;
  }
  EXPECT_EQ(results[0].linear_solver_used, "NATIVE_DENSE_POINT_SCHUR");
  EXPECT_EQ(results[1].linear_solver_used, "NATIVE_SPARSE_NORMAL_LDLT");
  const halvestra::testing::ScopedTempDir work;
  const std::string reference = (work.path() / "in_process").string();
  writeValues(reference, results);
  const std::string expected = readFile(reference);
  ASSERT_FALSE(expected.empty());
  for (const int limit : {1, 2}) {
    const std::string output = (work.path() / ("limit_" + std::to_string(limit))).string();
    const halvestra::testing::CommandResult child = halvestra::testing::runCommand(
        "OMP_THREAD_LIMIT=" + std::to_string(limit) + " HALVESTRA_NATIVE_TEAM_OUTPUT=" +
        halvestra::testing::shellQuote(output) + " /proc/" + std::to_string(getpid()) +
        "/exe --gtest_filter=NativeBackendDeterminism.SolvedValuesDoNotDependOnTheTeamSize 2>&1");
    ASSERT_EQ(child.status, 0) << child.output;
    // The limit took effect: the child's teams were no larger.
    std::istringstream threads(readFile(output + ".threads"));
    for (const BaSolveResult& result : results) {
      int used = 0;
      ASSERT_TRUE(threads >> used);
      EXPECT_EQ(used, std::min(limit, result.threads_used)) << "limit " << limit;
    }
    int point_workers = 0;
    ASSERT_TRUE(threads >> point_workers);
    EXPECT_EQ(point_workers, 4);
    EXPECT_TRUE(readFile(output) == expected) << "the values differ under OMP_THREAD_LIMIT=" << limit;
  }
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba
