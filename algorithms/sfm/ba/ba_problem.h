#pragma once

// The back-end-independent description of one bundle adjustment: typed parameter blocks with their
// values, the manifolds they move on and the residual factors with their robust losses. Ids are
// positions in their lists (entries are only appended). The problem owns its factors and manifolds and
// shares losses with whoever else holds them; it validates its own structure and never solves.
//
//   BaProblem problem;
//   const ManifoldId se3 = problem.registerManifold(std::make_unique<SE3Manifold>(), "pose");
//   const ParameterBlockId pose = problem.addParameterBlock(BaParameterBlockType::PoseSE3, se3,
//                                                           values, 7, false, "camera 0");
//   problem.addFactor(std::make_unique<MetashapeReprojectionFactor>(...), {pose, point, intrinsics},
//                     huber, "obs 0");

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/sfm/ba/factor.h"
#include "algorithms/sfm/ba/loss_function.h"
#include "algorithms/sfm/ba/manifold.h"

namespace halvestra::algorithms::sfm::ba {

using ParameterBlockId = std::uint32_t;
using FactorId = std::uint32_t;
using ManifoldId = std::uint32_t;

// The manifold id of a block that moves in its ambient coordinates.
inline constexpr ManifoldId kNoManifold = 0xffffffffU;

// Up to four parameter block ids stored inline, in the order of a factor's slots.
class InlineParameterIds {
 public:
  static constexpr std::size_t kInlineCapacity = 4;
  InlineParameterIds() = default;
  void assign(const std::vector<ParameterBlockId>& values);
  ParameterBlockId operator[](std::size_t index) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const ParameterBlockId* begin() const { return ids_.data(); }
  const ParameterBlockId* end() const { return ids_.data() + size_; }

 private:
  std::array<ParameterBlockId, kInlineCapacity> ids_{};
  std::uint8_t size_ = 0;
};

struct BaParameterBlock {
  ParameterBlockId id = 0;                                    // position in the problem
  BaParameterBlockType type = BaParameterBlockType::PoseSE3;  // what the values mean
  ManifoldId manifold = kNoManifold;                          // kNoManifold: ambient coordinates
  bool constant = false;                                      // held fixed by the solver
  std::string name;                                           // free text for diagnostics
  std::vector<double> values;                                 // exactly the type's size
};

struct BaFactor {
  FactorId id = 0;                                    // position in the problem
  FactorKind kind = FactorKind::PinholeReprojection;  // the implementation's kind
  std::unique_ptr<Factor> implementation;             // owned
  InlineParameterIds parameter_blocks;                // in the order of the factor's slots
  std::string name;                                   // free text for diagnostics
  std::shared_ptr<const LossFunction> loss;           // null: plain squared norm
};

struct BaManifold {
  ManifoldId id = 0;                   // position in the problem
  std::unique_ptr<Manifold> manifold;  // owned
  std::string name;                    // free text for diagnostics
};

struct BaProblemSummary {
  std::uint64_t pose_blocks = 0;           // PoseSE3 blocks
  std::uint64_t point_blocks = 0;          // PointHomogeneous3D blocks
  std::uint64_t intrinsics_blocks = 0;     // IntrinsicsPinhole and IntrinsicsMetashapeFrame blocks
  std::uint64_t constant_blocks = 0;       // blocks flagged constant
  std::uint64_t factors = 0;               // all factors
  std::uint64_t reprojection_factors = 0;  // kinds 0, 4 and 5
  std::uint64_t prior_factors = 0;         // every other kind
  std::uint64_t residuals = 0;             // sum of the factors' residual counts
  std::vector<std::string> issues;         // non-empty validate and Schur texts, in that order
};

class BaProblem {
 public:
  BaProblem() = default;
  BaProblem(const BaProblem&) = delete;
  BaProblem& operator=(const BaProblem&) = delete;
  BaProblem(BaProblem&&) = default;
  BaProblem& operator=(BaProblem&&) = default;

  ManifoldId registerManifold(std::unique_ptr<Manifold> manifold, std::string name);
  // Copies data_size values, which must be the type's size.
  ParameterBlockId addParameterBlock(BaParameterBlockType type, ManifoldId manifold, const double* values,
                                     std::size_t data_size, bool constant, std::string name);
  // Parameter ids are checked by validate, not here.
  FactorId addFactor(std::unique_ptr<Factor> implementation, const std::vector<ParameterBlockId>& parameter_blocks,
                     std::shared_ptr<const LossFunction> loss, std::string name);
  FactorId addFactor(std::unique_ptr<Factor> implementation, const std::vector<ParameterBlockId>& parameter_blocks,
                     std::string name);

  const BaParameterBlock& parameterBlock(ParameterBlockId id) const;
  BaParameterBlock& parameterBlock(ParameterBlockId id);
  const BaFactor& factor(FactorId id) const;
  BaFactor& factor(FactorId id);
  const Manifold& manifold(ManifoldId id) const;

  std::size_t parameterBlockCount() const { return param_blocks_.size(); }
  std::size_t factorCount() const { return factors_.size(); }
  std::size_t manifoldCount() const { return manifolds_.size(); }

  void reserve(std::size_t parameter_blocks, std::size_t factors, std::size_t manifolds);
  // The room reserved (at least the counts of the last reserve).
  std::size_t parameterBlockCapacity() const { return param_blocks_.capacity(); }
  std::size_t factorCapacity() const { return factors_.capacity(); }
  std::size_t manifoldCapacity() const { return manifolds_.capacity(); }
  void clear();

  // Every structural issue as one text (dangling parameter ids, block lengths that differ from their
  // type's size); empty for a sound problem.
  std::string validate() const;
  // The text of factors that couple two point blocks (a point-Schur elimination cannot take them);
  // empty when there are none.
  std::string schurCompatibilityIssue() const;
  BaProblemSummary summary() const;

 private:
  std::vector<BaParameterBlock> param_blocks_;
  std::vector<BaFactor> factors_;
  std::vector<BaManifold> manifolds_;
};

}  // namespace halvestra::algorithms::sfm::ba
