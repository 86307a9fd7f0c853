// The singular value decompositions of the pristine eliminator's e-block inversion, once for all of
// its variants (declared in pristine_schur_eliminator_rename.h).
#include "algorithms/sfm/ba/backends/ceres/schur/testing/pristine_schur_eliminator_rename.h"

template class HALVESTRA_PRISTINE_SVD(2);
template class HALVESTRA_PRISTINE_SVD(3);
template class HALVESTRA_PRISTINE_SVD(4);
template class HALVESTRA_PRISTINE_SVD(Eigen::Dynamic);
