#include "algorithms/sfm/ba/testing/factor_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace halvestra::algorithms::sfm::ba::testing {

void expectJacobiansMatchCentralDifferences(const Factor& factor, const std::vector<double*>& blocks,
                                            const std::vector<int>& sizes, double tolerance, const std::string& label) {
  const std::size_t rows = static_cast<std::size_t>(factor.residualCount());
  std::vector<const double*> parameters(blocks.begin(), blocks.end());
  std::vector<std::vector<double>> analytic;
  std::vector<double*> jacobians;
  for (const int size : sizes) {
    analytic.emplace_back(rows * static_cast<std::size_t>(size), 0.0);
    jacobians.push_back(analytic.back().data());
  }
  std::vector<double> residuals(rows);
  ASSERT_TRUE(factor.evaluate(parameters.data(), residuals.data(), jacobians.data())) << label;
  std::vector<double> plus(rows);
  std::vector<double> minus(rows);
  for (std::size_t block = 0; block < blocks.size(); ++block) {
    for (int i = 0; i < sizes[block]; ++i) {
      double& x = blocks[block][i];
      const double saved = x;
      const double h = 1e-6 * std::max(1.0, std::abs(saved));
      x = saved + h;
      const bool plus_ok = factor.evaluate(parameters.data(), plus.data(), nullptr);
      x = saved - h;
      const bool minus_ok = factor.evaluate(parameters.data(), minus.data(), nullptr);
      x = saved;
      ASSERT_TRUE(plus_ok && minus_ok) << label << " block " << block << " column " << i;
      for (std::size_t row = 0; row < rows; ++row) {
        const double numeric = (plus[row] - minus[row]) / (2.0 * h);
        EXPECT_NEAR(analytic[block][row * static_cast<std::size_t>(sizes[block]) + static_cast<std::size_t>(i)],
                    numeric, tolerance * std::max(1.0, std::abs(numeric)))
            << label << " block " << block << " column " << i << " row " << row;
      }
    }
  }
}

}  // namespace halvestra::algorithms::sfm::ba::testing
