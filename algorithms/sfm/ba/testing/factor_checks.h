#pragma once

// Checks of factor Jacobians for the tests.

#include <string>
#include <vector>

#include "algorithms/sfm/ba/factor.h"

namespace halvestra::algorithms::sfm::ba::testing {

// Evaluates the factor with every Jacobian requested and compares each entry with central differences
// of its residuals (step 1e-6 relative to the value, at least 1e-6), within tolerance relative to the
// magnitude (at least 1). The blocks are modified during the check and restored. Reports through
// GoogleTest, with label in the messages.
void expectJacobiansMatchCentralDifferences(const Factor& factor, const std::vector<double*>& blocks,
                                            const std::vector<int>& sizes, double tolerance, const std::string& label);

}  // namespace halvestra::algorithms::sfm::ba::testing
