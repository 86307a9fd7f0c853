#pragma once

// The environment switches of the Schur eliminator (schur_eliminator.h) without any Ceres header, so
// that the Ceres back end can refuse a bad value before it starts Ceres: inside ceres::Solve the
// eliminator's Init would throw.
//
//   HALVESTRA_CERES_PRIVATE_RHS       per-worker reduced right-hand sides
//   HALVESTRA_CERES_PRIVATE_HOT_LHS   per-worker copies of the hot f blocks' reduced-matrix cells
//
// Each takes exactly "0" or "1"; unset counts as "1".

#include <string>

namespace halvestra::algorithms::sfm::ba::ceres_backend {

inline constexpr const char* kPrivateRhsVariable = "HALVESTRA_CERES_PRIVATE_RHS";
inline constexpr const char* kPrivateHotLhsVariable = "HALVESTRA_CERES_PRIVATE_HOT_LHS";

// Empty when both switches hold valid values, else the text Init would throw for the first bad one
// ("HALVESTRA_CERES_PRIVATE_RHS must be 0 or 1", then "HALVESTRA_CERES_PRIVATE_HOT_LHS must be 0 or 1").
std::string schurEliminatorSwitchError();

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
