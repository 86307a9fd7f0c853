#pragma once

// Included first by the translation units of the pristine eliminator: Ceres's schur_eliminator.h (and
// with HALVESTRA_PRISTINE_SCHUR_MEMBERS its schur_eliminator_impl.h) as they are, with the class
// template SchurEliminator renamed PristineSchurEliminator by the preprocessor, so that the copy can
// never be mistaken for, or merged with, anything of the Ceres library.
//
// One route of Ceres's e-block inversion is left out: the pseudo-inverse by a singular value
// decomposition, which Ceres takes only when Init is told that the e blocks may be rank deficient. No
// caller of an eliminator does that (Ceres's solvers and preconditioners, the tests and the benchmark
// all pass true), and its four decompositions would cost over a minute and a half of compile time, so
// here the decomposition is a stand-in that ends the process. Every route that runs is Ceres's own.
//
// The block products are compiled with the value of EIGEN_CACHEFRIENDLY_PRODUCT_THRESHOLD that Ceres's
// schur_eliminator_impl.h sets before it includes Eigen, as in Ceres's own build.

#ifdef CERES_INTERNAL_SCHUR_ELIMINATOR_H_
#error "pristine_schur_eliminator_rename.h must come before ceres/schur_eliminator.h"
#endif
#ifdef EIGEN_CORE_H
#error "pristine_schur_eliminator_rename.h must come before any Eigen header"
#endif

#define EIGEN_CACHEFRIENDLY_PRODUCT_THRESHOLD 10
#include <Eigen/Dense>

#include "glog/logging.h"

namespace Eigen {

template <typename MatrixType>
class HalvestraPristineRankDeficientRoute {
 public:
  template <typename Block>
  HalvestraPristineRankDeficientRoute(const Block& /*block*/, unsigned /*options*/) {
    LOG(FATAL) << "the pristine Schur eliminator is built for full-rank e blocks only";
  }
  template <typename Rhs>
  typename Rhs::PlainObject solve(const Rhs& rhs) const {
    return rhs;
  }
};

}  // namespace Eigen

// The inversion is renamed too, so that it can never be merged with another copy of Ceres's.
#define InvertPSDMatrix PristineInvertPSDMatrix
#define JacobiSVD HalvestraPristineRankDeficientRoute
#include "ceres/invert_psd_matrix.h"
#undef JacobiSVD

#define SchurEliminator PristineSchurEliminator
#include "ceres/schur_eliminator.h"
#ifdef HALVESTRA_PRISTINE_SCHUR_MEMBERS
#include "ceres/schur_eliminator_impl.h"
#endif
#undef SchurEliminator
#undef InvertPSDMatrix
