#include "algorithms/sfm/ba/manifold.h"

#include <cmath>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {

namespace {

constexpr int kStackScratchLimit = 16;

// q [x] dq with dq the unit quaternion of the rotation vector omega; renormalised unless (nearly) zero.
void quaternionUpdate(const double* q, const double* omega, double* out) {
  const double qw = q[0];
  const double qx = q[1];
  const double qy = q[2];
  const double qz = q[3];
  RASSERT(std::isfinite(qw) && std::isfinite(qx) && std::isfinite(qy) && std::isfinite(qz), 0x59237a4641066071ULL);
  const double theta = std::sqrt(omega[0] * omega[0] + omega[1] * omega[1] + omega[2] * omega[2]);
  double dw = 0.0;
  double dx = 0.0;
  double dy = 0.0;
  double dz = 0.0;
  if (theta < 1e-15) {
    const double hx = omega[0] * 0.5;
    const double hy = omega[1] * 0.5;
    const double hz = omega[2] * 0.5;
    const double scale = 1.0 / std::sqrt(1.0 + hx * hx + hy * hy + hz * hz);
    dw = scale;
    dx = hx * scale;
    dy = hy * scale;
    dz = hz * scale;
  } else {
    const double s = std::sin(theta * 0.5) / theta;
    dw = std::cos(theta * 0.5);
    dx = omega[0] * s;
    dy = omega[1] * s;
    dz = omega[2] * s;
  }
  double w = qw * dw - qx * dx - qy * dy - qz * dz;
  double x = qw * dx + qx * dw + qy * dz - qz * dy;
  double y = qw * dy - qx * dz + qy * dw + qz * dx;
  double z = qw * dz + qx * dy - qy * dx + qz * dw;
  const double n2 = w * w + x * x + y * y + z * z;
  if (n2 > 1e-30) {
    const double n = std::sqrt(n2);
    w /= n;
    x /= n;
    y /= n;
    z /= n;
  }
  out[0] = w;
  out[1] = x;
  out[2] = y;
  out[3] = z;
}

}  // namespace

void Manifold::PlusJacobian(const double* x_global, double* J_global_by_local) const {
  const int gs = GlobalSize();
  const int ls = LocalSize();
  RASSERT(gs > 0 && ls > 0, 0xd84f2a91400a2510ULL, gs, ls);
  RASSERT(x_global != nullptr, 0xcf7c7f2108094d5aULL);
  RASSERT(J_global_by_local != nullptr, 0xd77262219740456fULL);
  double stack_scratch[3 * kStackScratchLimit + kStackScratchLimit];
  std::unique_ptr<double[]> heap_scratch;
  double* scratch = stack_scratch;
  if (gs > kStackScratchLimit || ls > kStackScratchLimit) {
    heap_scratch = std::make_unique<double[]>(static_cast<std::size_t>(3 * gs + ls));
    scratch = heap_scratch.get();
  }
  double* x = scratch;
  double* plus = x + gs;
  double* minus = plus + gs;
  double* delta = minus + gs;
  for (int j = 0; j < gs; ++j) {
    x[j] = x_global[j];
  }
  for (int i = 0; i < ls; ++i) {
    delta[i] = 0.0;
  }
  for (int i = 0; i < ls; ++i) {
    delta[i] = 1e-6;
    Plus(x, delta, plus);
    delta[i] = -1e-6;
    Plus(x, delta, minus);
    delta[i] = 0.0;
    for (int j = 0; j < gs; ++j) {
      J_global_by_local[j * ls + i] = (plus[j] - minus[j]) * 500000.0;
    }
  }
}

EuclideanManifold::EuclideanManifold(int dimension) : dimension_(dimension) {
  RASSERT(dimension > 0, 0x9639163b9bb84a06ULL, dimension);
}

void EuclideanManifold::Plus(const double* x, const double* delta, double* out) const {
  for (int i = 0; i < dimension_; ++i) {
    out[i] = x[i] + delta[i];
  }
}

std::string EuclideanManifold::name() const { return "Euclidean<" + std::to_string(dimension_) + ">"; }

void SE3Manifold::Plus(const double* x, const double* delta, double* out) const {
  quaternionUpdate(x, delta, out);
  out[4] = x[4] + delta[3];
  out[5] = x[5] + delta[4];
  out[6] = x[6] + delta[5];
}

std::string SE3Manifold::name() const { return "SE3(quat-right-mult + euclidean T)"; }

void SE3FixedTranslationNormManifold::Plus(const double* x, const double* delta, double* out) const {
  quaternionUpdate(x, delta, out);
  const double tx = x[4];
  const double ty = x[5];
  const double tz = x[6];
  const double radius = std::sqrt(tx * tx + ty * ty + tz * tz);
  RASSERT(std::isfinite(radius) && radius > 1e-12, 0x124537895ea685f0ULL, tx, ty, tz, radius);
  const double nx = tx / radius;
  const double ny = ty / radius;
  const double nz = tz / radius;
  double ax = 1.0;
  double ay = 0.0;
  if (!(std::abs(nx) < 0.9)) {
    ax = 0.0;
    ay = 1.0;
  }
  const double a_dot_n = ax * nx + ay * ny;
  double b1x = ax - a_dot_n * nx;
  double b1y = ay - a_dot_n * ny;
  double b1z = -a_dot_n * nz;
  const double b1_norm = std::sqrt(b1x * b1x + b1y * b1y + b1z * b1z);
  RASSERT(std::isfinite(b1_norm) && b1_norm > 1e-12, 0xd3013dc075a64868ULL, tx, ty, tz, radius, b1_norm);
  b1x /= b1_norm;
  b1y /= b1_norm;
  b1z /= b1_norm;
  const double b2x = ny * b1z - nz * b1y;
  const double b2y = nz * b1x - nx * b1z;
  const double b2z = nx * b1y - ny * b1x;
  const double ux = tx + delta[3] * b1x + delta[4] * b2x;
  const double uy = ty + delta[3] * b1y + delta[4] * b2y;
  const double uz = tz + delta[3] * b1z + delta[4] * b2z;
  const double updated_norm = std::sqrt(ux * ux + uy * uy + uz * uz);
  RASSERT(std::isfinite(updated_norm) && updated_norm > 1e-12, 0x198ad774c4a5d25eULL, tx, ty, tz, radius, b1_norm,
          updated_norm);
  const double scale = radius / updated_norm;
  out[4] = ux * scale;
  out[5] = uy * scale;
  out[6] = uz * scale;
}

std::string SE3FixedTranslationNormManifold::name() const { return "SE3(quat-right-mult + fixed-|T| sphere)"; }

std::unique_ptr<Manifold> makeFixedTranslationNormManifold() {
  return std::make_unique<SE3FixedTranslationNormManifold>();
}

std::array<double, 12> TangentBasis(const double* x_normalized) {
  RASSERT(x_normalized != nullptr, 0x36fc46989cd089c6ULL);
  const double* x = x_normalized;
  double h[4][4] = {{1.0, 0.0, 0.0, 0.0}, {0.0, 1.0, 0.0, 0.0}, {0.0, 0.0, 1.0, 0.0}, {0.0, 0.0, 0.0, 1.0}};
  const double s = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + x[3] * x[3]);
  if (!(s < 1e-15)) {
    const double v[4] = {x[0] > 0.0 ? x[0] + s : x[0] - s, x[1], x[2], x[3]};
    const double g = v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3];
    if (!(g < 1e-30)) {
      for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
          h[r][c] -= (2.0 / g) * v[r] * v[c];
        }
      }
    }
  }
  std::array<double, 12> basis{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 3; ++c) {
      basis[static_cast<std::size_t>(r * 3 + c)] = h[r][c + 1];
    }
  }
  return basis;
}

void HomogeneousPoint3DManifold::Plus(const double* x, const double* delta, double* out) const {
  const std::array<double, 12> basis = TangentBasis(x);
  double y[4];
  for (int r = 0; r < 4; ++r) {
    y[r] = x[r] + basis[static_cast<std::size_t>(r * 3)] * delta[0] +
           basis[static_cast<std::size_t>(r * 3 + 1)] * delta[1] +
           basis[static_cast<std::size_t>(r * 3 + 2)] * delta[2];
  }
  const double n2 = y[0] * y[0] + y[1] * y[1] + y[2] * y[2] + y[3] * y[3];
  RASSERT(n2 > 1e-30, 0xbb0aeb91a9c29582ULL, n2);
  const double n = std::sqrt(n2);
  for (int r = 0; r < 4; ++r) {
    out[r] = y[r] / n;
  }
}

void HomogeneousPoint3DManifold::PlusJacobian(const double* x_global, double* J_global_by_local) const {
  const std::array<double, 12> basis = TangentBasis(x_global);
  for (std::size_t i = 0; i < basis.size(); ++i) {
    J_global_by_local[i] = basis[i];
  }
}

std::string HomogeneousPoint3DManifold::name() const { return "HomogeneousPoint3D(Householder B.2)"; }

FreezeSubsetManifold::FreezeSubsetManifold(std::unique_ptr<Manifold> parent, std::vector<int> free_indices)
    : parent_(std::move(parent)), free_(std::move(free_indices)) {
  RASSERT(parent_ != nullptr, 0x91b074ab985dc6baULL);
  RASSERT(parent_->LocalSize() == parent_->GlobalSize(), 0x6708000d62ae3cecULL, parent_->LocalSize(),
          parent_->GlobalSize());
  RASSERT(!free_.empty(), 0x66dde4a5d8d56156ULL);
  for (std::size_t i = 0; i < free_.size(); ++i) {
    RASSERT(free_[i] >= 0 && free_[i] < parent_->GlobalSize(), 0x162567cbdbb8779cULL, free_[i], parent_->GlobalSize());
  }
}

void FreezeSubsetManifold::Plus(const double* x, const double* delta, double* out) const {
  const int gs = parent_->GlobalSize();
  double stack_full[kStackScratchLimit];
  std::unique_ptr<double[]> heap_full;
  double* full = stack_full;
  if (gs > kStackScratchLimit) {
    heap_full = std::make_unique<double[]>(static_cast<std::size_t>(gs));
    full = heap_full.get();
  }
  for (int i = 0; i < gs; ++i) {
    full[i] = 0.0;
  }
  for (std::size_t i = 0; i < free_.size(); ++i) {
    full[free_[i]] = delta[i];
  }
  parent_->Plus(x, full, out);
}

void FreezeSubsetManifold::PlusJacobian(const double* x_global, double* J_global_by_local) const {
  const int gs = parent_->GlobalSize();
  const int ls = LocalSize();
  double stack_full[kStackScratchLimit * kStackScratchLimit];
  std::unique_ptr<double[]> heap_full;
  double* full = stack_full;
  if (gs > kStackScratchLimit) {
    heap_full = std::make_unique<double[]>(static_cast<std::size_t>(gs) * static_cast<std::size_t>(gs));
    full = heap_full.get();
  }
  for (int i = 0; i < gs * gs; ++i) {
    full[i] = 0.0;
  }
  parent_->PlusJacobian(x_global, full);
  for (int i = 0; i < gs; ++i) {
    for (int j = 0; j < ls; ++j) {
      J_global_by_local[i * ls + j] = full[i * gs + free_[static_cast<std::size_t>(j)]];
    }
  }
}

std::string FreezeSubsetManifold::name() const { return "FreezeSubset<" + parent_->name() + ">"; }

}  // namespace halvestra::algorithms::sfm::ba
