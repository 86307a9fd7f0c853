#pragma once

// Residual factors of a bundle-adjustment problem. A factor reads up to four parameter blocks (one
// pointer per slot to the block's ambient values) and writes a few residuals and, when asked, their
// Jacobians with respect to each block's ambient coordinates: one row-major residualCount x block-size
// array per slot, a null entry for a block whose Jacobian is not wanted. Factors are immutable and
// evaluated concurrently.

#include <cstdint>
#include <string>
#include <vector>

namespace halvestra::algorithms::sfm::ba {

// Parameter block types and the number of values each holds.
enum class BaParameterBlockType : std::uint8_t {
  PoseSE3 = 0,                   // 7: [qw, qx, qy, qz, Cx, Cy, Cz]
  PointHomogeneous3D = 1,        // 4: [X, Y, Z, W]
  IntrinsicsPinhole = 2,         // 5: [f, cx, cy, k1, k2]
  IntrinsicsMetashapeFrame = 3,  // 13: the frame intrinsics of the camera model
};

// "PoseSE3", "PointHomogeneous3D", "IntrinsicsPinhole", "IntrinsicsMetashapeFrame", else "Unknown".
const char* baParameterBlockTypeName(BaParameterBlockType type);
// 7, 4, 5, 13, else 0.
int baParameterBlockTypeSize(BaParameterBlockType type);

enum class FactorKind : std::uint8_t {
  PinholeReprojection = 0,    // ReprojectionFactor
  FocalPrior = 1,             // FocalPriorFactor
  RadialPrior = 2,            // K1PriorFactor, K2PriorFactor
  RigBaselinePrior = 3,       // RigBaselinePriorFactor
  MetashapeReprojection = 4,  // MetashapeReprojectionFactor
  RigReprojection = 5,        // RigReprojectionFactor
};

// Kinds 0, 4 and 5.
bool isReprojectionKind(FactorKind kind);

class Factor {
 public:
  virtual ~Factor() = default;
  virtual FactorKind kind() const = 0;
  // The slot indices 0 .. n - 1, one per parameter block the factor reads.
  virtual std::vector<int> parameterSlots() const;
  // The block type each slot expects, in slot order.
  virtual std::vector<BaParameterBlockType> parameterTypes() const = 0;
  virtual int residualCount() const = 0;
  // False when the residual is undefined at these values; the outputs are then not to be used.
  virtual bool evaluate(double const* const* parameters, double* residuals, double** jacobians) const = 0;
  virtual bool isReprojection() const { return false; }
  // Writes the observed measurement when dimension matches it.
  virtual bool observation(int dimension, double* out) const;
  // Whether evaluate writes exact Jacobians (solvers may otherwise difference the residuals).
  virtual bool hasExactJacobians() const { return false; }
  // The constant residuals that stand for a projection that failed (the raw observation), when count
  // matches; false for factors without such a policy.
  virtual bool invalidProjectionResiduals(int count, double* residuals) const;
  virtual std::string name() const = 0;
};

}  // namespace halvestra::algorithms::sfm::ba
