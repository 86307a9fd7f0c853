#pragma once

// Manifolds of bundle-adjustment parameter blocks: a block is stored in its ambient ("global")
// coordinates and stepped in a smaller tangent ("local") space. A manifold gives both sizes, the update
// x [+] delta and the Jacobian of that update at delta = 0 (row-major, global rows by local columns).
// Manifolds are immutable and are called concurrently from solver threads.
//
//   problem.registerManifold(std::make_unique<SE3Manifold>(), "pose");
//   problem.registerManifold(std::make_unique<FreezeSubsetManifold>(
//       std::make_unique<EuclideanManifold>(13), std::vector<int>{0, 5, 6}), "f_k1_k2");

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace halvestra::algorithms::sfm::ba {

class Manifold {
 public:
  virtual ~Manifold() = default;
  virtual int GlobalSize() const = 0;
  virtual int LocalSize() const = 0;
  // out = x [+] delta; x and out hold GlobalSize values, delta LocalSize values.
  virtual void Plus(const double* x, const double* delta, double* out) const = 0;
  // The GlobalSize x LocalSize Jacobian of Plus at delta = 0, row-major. The default uses central
  // differences with a step of 1e-6.
  virtual void PlusJacobian(const double* x_global, double* J_global_by_local) const;
  virtual std::string name() const = 0;
};

class EuclideanManifold final : public Manifold {
 public:
  explicit EuclideanManifold(int dimension);
  int GlobalSize() const override { return dimension_; }
  int LocalSize() const override { return dimension_; }
  void Plus(const double* x, const double* delta, double* out) const override;
  std::string name() const override;

 private:
  int dimension_;
};

// Pose [qw, qx, qy, qz, Tx, Ty, Tz]: the quaternion is multiplied on the right by the rotation of
// delta[0..2] and renormalised; T moves by delta[3..5].
class SE3Manifold final : public Manifold {
 public:
  int GlobalSize() const override { return 7; }
  int LocalSize() const override { return 6; }
  void Plus(const double* x, const double* delta, double* out) const override;
  std::string name() const override;
};

// The pose manifold with |T| held: the rotation steps as in SE3Manifold, T moves in the plane tangent
// to the sphere of radius |T| around the origin (delta[3..4]) and is scaled back to its old length.
class SE3FixedTranslationNormManifold final : public Manifold {
 public:
  int GlobalSize() const override { return 7; }
  int LocalSize() const override { return 5; }
  void Plus(const double* x, const double* delta, double* out) const override;
  std::string name() const override;
};

// A new SE3FixedTranslationNormManifold, for callers that hold manifolds by base pointer.
std::unique_ptr<Manifold> makeFixedTranslationNormManifold();

// Homogeneous point [X, Y, Z, W] kept on the unit sphere: steps along an orthonormal basis of the
// tangent space (from a Householder reflection) and renormalises.
class HomogeneousPoint3DManifold final : public Manifold {
 public:
  int GlobalSize() const override { return 4; }
  int LocalSize() const override { return 3; }
  void Plus(const double* x, const double* delta, double* out) const override;
  void PlusJacobian(const double* x_global, double* J_global_by_local) const override;
  std::string name() const override;
};

// A parent whose local size equals its global size (in practice a EuclideanManifold) with only the
// listed coordinates free, in the order of the list; the others stay fixed.
class FreezeSubsetManifold final : public Manifold {
 public:
  FreezeSubsetManifold(std::unique_ptr<Manifold> parent, std::vector<int> free_indices);
  int GlobalSize() const override { return parent_->GlobalSize(); }
  int LocalSize() const override { return static_cast<int>(free_.size()); }
  void Plus(const double* x, const double* delta, double* out) const override;
  void PlusJacobian(const double* x_global, double* J_global_by_local) const override;
  std::string name() const override;
  const std::vector<int>& freeIndices() const { return free_; }

 private:
  std::unique_ptr<Manifold> parent_;
  std::vector<int> free_;
};

// The 4 x 3 tangent basis of a homogeneous point at x (row-major): columns 1 to 3 of the Householder
// matrix that maps x's direction onto the first axis; the identity's columns when x is (nearly) zero.
std::array<double, 12> TangentBasis(const double* x_normalized);

}  // namespace halvestra::algorithms::sfm::ba
