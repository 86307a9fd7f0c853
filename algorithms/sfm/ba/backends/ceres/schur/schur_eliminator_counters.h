#pragma once

// Process-wide counts of the Schur eliminator family's operations (schur_eliminator.h), so that a
// caller can tell that Ceres really ran the program's eliminator; no Ceres header needed.
//
//   const SchurEliminatorCounters before = schurEliminatorCounters();
//   solveWithCeres();
//   const bool ours = schurEliminatorCounters().eliminations > before.eliminations;

#include <cstdint>

namespace halvestra::algorithms::sfm::ba::ceres_backend {

struct SchurEliminatorCounters {
  std::uint64_t created = 0;             // eliminators constructed
  std::uint64_t inits = 0;               // Init calls
  std::uint64_t eliminations = 0;        // Eliminate calls
  std::uint64_t back_substitutions = 0;  // BackSubstitute calls
};

// The counts so far (relaxed atomics: exact once the counted calls have returned).
SchurEliminatorCounters schurEliminatorCounters();

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
