#include "algorithms/sfm/ba/manifold.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

using base::rassert::RuntimeAssertError;

double norm(const double* v, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) {
    s += v[i] * v[i];
  }
  return std::sqrt(s);
}

// The tangent vector that takes x to y (the inverse of Plus near x), per manifold, for the law
// minus(plus(x, delta), x) = delta.
std::vector<double> quaternionLog(const double* q_from, const double* q_to) {
  // dq = conj(q_from) * q_to, then the rotation vector of dq.
  const double a[4] = {q_from[0], -q_from[1], -q_from[2], -q_from[3]};
  const double* b = q_to;
  double dq[4] = {
      a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3], a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
      a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1], a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
  if (dq[0] < 0.0) {
    for (double& c : dq) {
      c = -c;
    }
  }
  const double s = norm(dq + 1, 3);
  const double angle = 2.0 * std::atan2(s, dq[0]);
  const double scale = s > 0.0 ? angle / s : 2.0;
  return {dq[1] * scale, dq[2] * scale, dq[3] * scale};
}

std::vector<double> minusSE3(const double* y, const double* x) {
  std::vector<double> delta = quaternionLog(x, y);
  for (int i = 4; i < 7; ++i) {
    delta.push_back(y[i] - x[i]);
  }
  return delta;
}

std::vector<double> minusFixedNorm(const double* y, const double* x) {
  std::vector<double> delta = quaternionLog(x, y);
  const double radius = norm(x + 4, 3);
  const double n[3] = {x[4] / radius, x[5] / radius, x[6] / radius};
  const double a[3] = {std::abs(n[0]) < 0.9 ? 1.0 : 0.0, std::abs(n[0]) < 0.9 ? 0.0 : 1.0, 0.0};
  const double an = a[0] * n[0] + a[1] * n[1];
  double b1[3] = {a[0] - an * n[0], a[1] - an * n[1], -an * n[2]};
  const double b1n = norm(b1, 3);
  for (double& c : b1) {
    c /= b1n;
  }
  const double b2[3] = {n[1] * b1[2] - n[2] * b1[1], n[2] * b1[0] - n[0] * b1[2], n[0] * b1[1] - n[1] * b1[0]};
  const double* t = y + 4;
  const double along = t[0] * n[0] + t[1] * n[1] + t[2] * n[2];
  delta.push_back(radius * (t[0] * b1[0] + t[1] * b1[1] + t[2] * b1[2]) / along);
  delta.push_back(radius * (t[0] * b2[0] + t[1] * b2[1] + t[2] * b2[2]) / along);
  return delta;
}

std::vector<double> minusHomogeneous(const double* y, const double* x) {
  const std::array<double, 12> basis = TangentBasis(x);
  const double along = x[0] * y[0] + x[1] * y[1] + x[2] * y[2] + x[3] * y[3];
  std::vector<double> delta(3, 0.0);
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 4; ++r) {
      delta[static_cast<std::size_t>(c)] += basis[static_cast<std::size_t>(r * 3 + c)] * y[r] / along;
    }
  }
  return delta;
}

struct ManifoldCase {
  const char* name;
  std::function<std::unique_ptr<Manifold>()> make;
  std::vector<double> x;
  std::function<std::vector<double>(const double*, const double*)> minus;
};

std::vector<ManifoldCase> manifoldCases() {
  const double s = 1.0 / std::sqrt(1.0 + 4.0 + 9.0 + 0.25);
  return {
      {"euclidean",
       [] { return std::make_unique<EuclideanManifold>(5); },
       {1.0, -2.0, 3.0, 0.5, 8.0},
       [](const double* y, const double* x) {
         return std::vector<double>{y[0] - x[0], y[1] - x[1], y[2] - x[2], y[3] - x[3], y[4] - x[4]};
       }},
      {"se3", [] { return std::make_unique<SE3Manifold>(); }, {0.8, 0.2, -0.4, 0.4, 1.0, -2.0, 3.0}, minusSE3},
      {"fixed_norm",
       [] { return makeFixedTranslationNormManifold(); },
       {0.8, 0.2, -0.4, 0.4, 1.0, -2.0, 3.0},
       minusFixedNorm},
      {"fixed_norm_along_x",
       [] { return makeFixedTranslationNormManifold(); },
       {1.0, 0.0, 0.0, 0.0, 5.0, 0.1, 0.2},
       minusFixedNorm},
      {"homogeneous",
       [] { return std::make_unique<HomogeneousPoint3DManifold>(); },
       {s, 2.0 * s, 3.0 * s, 0.5 * s},
       minusHomogeneous},
      {"homogeneous_negative_first",
       [] { return std::make_unique<HomogeneousPoint3DManifold>(); },
       {-s, 2.0 * s, -3.0 * s, 0.5 * s},
       minusHomogeneous},
  };
}

// Plus of zero returns x (the quaternion normalised), minus of plus returns the step, and the Jacobian
// of Plus agrees with central differences of Plus.
TEST(Manifolds, PlusOfZeroMinusOfPlusAndJacobianLaws) {
  for (const ManifoldCase& c : manifoldCases()) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Manifold> m = c.make();
    const int gs = m->GlobalSize();
    const int ls = m->LocalSize();
    ASSERT_EQ(static_cast<int>(c.x.size()), gs);
    std::vector<double> zero(static_cast<std::size_t>(ls), 0.0);
    std::vector<double> out(static_cast<std::size_t>(gs), 0.0);
    m->Plus(c.x.data(), zero.data(), out.data());
    for (int i = 0; i < gs; ++i) {
      EXPECT_NEAR(out[static_cast<std::size_t>(i)], c.x[static_cast<std::size_t>(i)], 1e-15);
    }
    sfm::testing::SceneRandom random(3);
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<double> delta(static_cast<std::size_t>(ls));
      for (double& d : delta) {
        d = 0.1 * random.gaussian();
      }
      m->Plus(c.x.data(), delta.data(), out.data());
      const std::vector<double> back = c.minus(out.data(), c.x.data());
      ASSERT_EQ(back.size(), delta.size());
      for (std::size_t i = 0; i < delta.size(); ++i) {
        EXPECT_NEAR(back[i], delta[i], 1e-12) << "trial " << trial << " component " << i;
      }
    }
    std::vector<double> jacobian(static_cast<std::size_t>(gs * ls));
    m->PlusJacobian(c.x.data(), jacobian.data());
    for (int j = 0; j < ls; ++j) {
      std::vector<double> plus(static_cast<std::size_t>(gs));
      std::vector<double> minus(static_cast<std::size_t>(gs));
      std::vector<double> step(static_cast<std::size_t>(ls), 0.0);
      step[static_cast<std::size_t>(j)] = 1e-5;
      m->Plus(c.x.data(), step.data(), plus.data());
      step[static_cast<std::size_t>(j)] = -1e-5;
      m->Plus(c.x.data(), step.data(), minus.data());
      for (int i = 0; i < gs; ++i) {
        const double numeric = (plus[static_cast<std::size_t>(i)] - minus[static_cast<std::size_t>(i)]) / 2e-5;
        EXPECT_NEAR(jacobian[static_cast<std::size_t>(i * ls + j)], numeric, 1e-8) << i << "," << j;
      }
    }
  }
}

TEST(Manifolds, EuclideanSizesNamesAndIdentityJacobian) {
  EXPECT_THROW(EuclideanManifold(0), RuntimeAssertError);
  EXPECT_THROW(EuclideanManifold(-3), RuntimeAssertError);
  const EuclideanManifold m(13);
  EXPECT_EQ(m.name(), "Euclidean<13>");
  std::vector<double> x(13, 1.5);
  x[2] = -3.5;
  std::vector<double> jacobian(13 * 13);
  m.PlusJacobian(x.data(), jacobian.data());
  for (int i = 0; i < 13; ++i) {
    for (int j = 0; j < 13; ++j) {
      EXPECT_NEAR(jacobian[static_cast<std::size_t>(i * 13 + j)], i == j ? 1.0 : 0.0, 1e-9);
    }
  }
  // Larger than the stack scratch: the heap path gives the same identity.
  const EuclideanManifold big(20);
  std::vector<double> y(20, 0.25);
  std::vector<double> big_jacobian(20 * 20);
  big.PlusJacobian(y.data(), big_jacobian.data());
  EXPECT_NEAR(big_jacobian[19 * 20 + 19], 1.0, 1e-9);
  EXPECT_EQ(big_jacobian[19 * 20 + 18], 0.0);
  EXPECT_THROW(m.PlusJacobian(nullptr, jacobian.data()), RuntimeAssertError);
  EXPECT_THROW(m.PlusJacobian(x.data(), nullptr), RuntimeAssertError);
}

TEST(Manifolds, SE3EdgeCases) {
  const SE3Manifold m;
  EXPECT_EQ(m.name(), "SE3(quat-right-mult + euclidean T)");
  const double x[7] = {2.0, 0.0, 0.0, 0.0, 1.0, 2.0, 3.0};
  const double zero[6] = {};
  double out[7];
  m.Plus(x, zero, out);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[4], 1.0);
  EXPECT_EQ(out[6], 3.0);
  // A rotation of 1e-16 radians takes the small-angle branch and stays finite.
  const double tiny[6] = {1e-16, 0.0, 0.0, 0.0, 0.0, 0.0};
  m.Plus(x, tiny, out);
  EXPECT_DOUBLE_EQ(out[0], 1.0);
  EXPECT_NEAR(out[1], 5e-17, 1e-30);
  const double nan_q[7] = {std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  EXPECT_THROW(m.Plus(nan_q, zero, out), RuntimeAssertError);
  const double zero_q[7] = {0.0, 0.0, 0.0, 0.0, 1.0, 1.0, 1.0};
  m.Plus(zero_q, zero, out);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], 0.0);
  EXPECT_EQ(out[3], 0.0);
}

TEST(Manifolds, FixedTranslationNormKeepsTheDistance) {
  const std::unique_ptr<Manifold> m = makeFixedTranslationNormManifold();
  EXPECT_EQ(m->name(), "SE3(quat-right-mult + fixed-|T| sphere)");
  EXPECT_EQ(m->LocalSize(), 5);
  const double origin[7] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  const double delta[5] = {0.1, 0.0, 0.0, 0.2, 0.3};
  double out[7];
  EXPECT_THROW(m->Plus(origin, delta, out), RuntimeAssertError);
  sfm::testing::SceneRandom random(11);
  for (const std::array<double, 3> t : {std::array<double, 3>{3.0, 0.1, -0.2}, std::array<double, 3>{0.2, -4.0, 1.0},
                                        std::array<double, 3>{-7.0, 0.0, 0.0}}) {
    const double x[7] = {1.0, 0.0, 0.0, 0.0, t[0], t[1], t[2]};
    const double radius = norm(x + 4, 3);
    for (int trial = 0; trial < 20; ++trial) {
      const double d[5] = {random.gaussian(), random.gaussian(), random.gaussian(), 5.0 * random.gaussian(),
                           5.0 * random.gaussian()};
      m->Plus(x, d, out);
      EXPECT_NEAR(norm(out + 4, 3), radius, 1e-12 * radius);
    }
  }
}

TEST(Manifolds, HomogeneousTangentBasis) {
  const double e0[4] = {1.0, 0.0, 0.0, 0.0};
  const std::array<double, 12> basis = TangentBasis(e0);
  const std::array<double, 12> expected{0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_NEAR(basis[i], expected[i], 1e-15) << i;
  }
  const double zero[4] = {0.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(TangentBasis(zero), expected);
  EXPECT_THROW(TangentBasis(nullptr), RuntimeAssertError);
  const HomogeneousPoint3DManifold m;
  EXPECT_EQ(m.name(), "HomogeneousPoint3D(Householder B.2)");
  // Columns orthonormal and orthogonal to x; updates stay on the unit sphere.
  const double x[4] = {0.5, -0.5, 0.5, 0.5};
  const std::array<double, 12> b = TangentBasis(x);
  for (int c = 0; c < 3; ++c) {
    double along = 0.0;
    for (int r = 0; r < 4; ++r) {
      along += b[static_cast<std::size_t>(r * 3 + c)] * x[r];
    }
    EXPECT_NEAR(along, 0.0, 1e-15);
    for (int d = 0; d < 3; ++d) {
      double dot = 0.0;
      for (int r = 0; r < 4; ++r) {
        dot += b[static_cast<std::size_t>(r * 3 + c)] * b[static_cast<std::size_t>(r * 3 + d)];
      }
      EXPECT_NEAR(dot, c == d ? 1.0 : 0.0, 1e-15);
    }
  }
  const double delta[3] = {3.0, -1.0, 0.5};
  double out[4];
  m.Plus(x, delta, out);
  EXPECT_NEAR(norm(out, 4), 1.0, 1e-15);
}

TEST(Manifolds, FreezeSubsetFreesOnlyTheListedCoordinates) {
  const FreezeSubsetManifold m(std::make_unique<EuclideanManifold>(13), std::vector<int>{0});
  EXPECT_EQ(m.LocalSize(), 1);
  EXPECT_EQ(m.GlobalSize(), 13);
  EXPECT_EQ(m.name(), "FreezeSubset<Euclidean<13>>");
  std::vector<double> x(13);
  for (int i = 0; i < 13; ++i) {
    x[static_cast<std::size_t>(i)] = i + 0.5;
  }
  const double delta[1] = {2.0};
  std::vector<double> out(13);
  m.Plus(x.data(), delta, out.data());
  EXPECT_EQ(out[0], 2.5);
  for (int i = 1; i < 13; ++i) {
    EXPECT_EQ(out[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(i)]);
  }
  std::vector<double> jacobian(13);
  m.PlusJacobian(x.data(), jacobian.data());
  EXPECT_NEAR(jacobian[0], 1.0, 1e-8);
  for (int i = 1; i < 13; ++i) {
    EXPECT_EQ(jacobian[static_cast<std::size_t>(i)], 0.0);
  }
  // The order of the free list is the order of the local coordinates.
  const FreezeSubsetManifold ordered(std::make_unique<EuclideanManifold>(13), std::vector<int>{6, 0, 5});
  const double steps[3] = {1.0, 2.0, 3.0};
  ordered.Plus(x.data(), steps, out.data());
  EXPECT_EQ(out[6], x[6] + 1.0);
  EXPECT_EQ(out[0], x[0] + 2.0);
  EXPECT_EQ(out[5], x[5] + 3.0);
  EXPECT_THROW(FreezeSubsetManifold(std::make_unique<EuclideanManifold>(13), std::vector<int>{}), RuntimeAssertError);
  EXPECT_THROW(FreezeSubsetManifold(std::make_unique<EuclideanManifold>(13), std::vector<int>{13}), RuntimeAssertError);
  EXPECT_THROW(FreezeSubsetManifold(std::make_unique<EuclideanManifold>(13), std::vector<int>{-1}), RuntimeAssertError);
  EXPECT_THROW(FreezeSubsetManifold(std::make_unique<SE3Manifold>(), std::vector<int>{0}), RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba
