#pragma once

// Included first by the translation units of the pristine eliminator: Ceres's schur_eliminator.h (and
// with HALVESTRA_PRISTINE_SCHUR_MEMBERS its schur_eliminator_impl.h) as they are, with the class
// template SchurEliminator renamed PristineSchurEliminator by the preprocessor, so that the copy can
// never be mistaken for, or merged with, anything of the Ceres library.
//
// The e-block inversion of Ceres's eliminator instantiates a singular value decomposition per e-block
// size; declared here and instantiated once in pristine_eigen_svd.cpp, which keeps each variant's
// compile time near that of the program's own. The arithmetic is unchanged.

#ifdef CERES_INTERNAL_SCHUR_ELIMINATOR_H_
#error "pristine_schur_eliminator_rename.h must come before ceres/schur_eliminator.h"
#endif
#ifdef EIGEN_CORE_H
#error "pristine_schur_eliminator_rename.h must come before any Eigen header"
#endif

// The value Ceres's schur_eliminator_impl.h sets before it includes Eigen.
#define EIGEN_CACHEFRIENDLY_PRODUCT_THRESHOLD 10
#include <Eigen/Dense>

#include "ceres/internal/eigen.h"

#define HALVESTRA_PRISTINE_SVD(kSize) Eigen::JacobiSVD<typename ceres::EigenTypes<kSize, Eigen::Dynamic>::Matrix>
extern template class HALVESTRA_PRISTINE_SVD(2);
extern template class HALVESTRA_PRISTINE_SVD(3);
extern template class HALVESTRA_PRISTINE_SVD(4);
extern template class HALVESTRA_PRISTINE_SVD(Eigen::Dynamic);

#define SchurEliminator PristineSchurEliminator
#include "ceres/schur_eliminator.h"
#ifdef HALVESTRA_PRISTINE_SCHUR_MEMBERS
#include "ceres/schur_eliminator_impl.h"
#endif
#undef SchurEliminator
