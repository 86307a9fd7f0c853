#include "algorithms/sfm/ba/backends/ceres/ceres_trial_diagnostics.h"

#include <gtest/gtest.h>

#include <array>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "algorithms/sfm/ba/backends/ceres/ceres_fixed_frame_analytic.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend {
namespace {

class CapturedStderr {
 public:
  CapturedStderr() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  ~CapturedStderr() { std::cerr.rdbuf(previous_); }
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(buffer_.str());
    std::string line;
    while (std::getline(in, line)) {
      result.push_back(line);
    }
    return result;
  }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

std::size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::size_t count = 0;
  for (const std::string& line : lines) {
    count += line.rfind(prefix, 0) == 0 ? 1U : 0U;
  }
  return count;
}

// Observations of one camera on its optical axis side: row i observes a point in front of the camera;
// the diagnostics hold pointers to these values, which the test moves as a solver would.
struct TrialFixture {
  static constexpr int kRows = 12;
  std::array<double, 7> pose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  std::array<double, 13> intrinsics{500.0};
  std::vector<std::array<double, 4>> points;
  std::vector<std::unique_ptr<MetashapeReprojectionFactor>> factors;
  std::vector<std::unique_ptr<CeresFixedFrameAnalyticCost>> costs;
  CeresTrialDiagnostics diagnostics{kRows};

  TrialFixture() {
    points.resize(kRows);
    for (int i = 0; i < kRows; ++i) {
      points[static_cast<std::size_t>(i)] = {0.01 * i, -0.02 * i, 5.0, 1.0};
      factors.push_back(std::make_unique<MetashapeReprojectionFactor>(400.0, 300.0, 1.0, 800.0, 600.0,
                                                                      CentralCameraProjection::Frame));
      costs.push_back(
          std::make_unique<CeresFixedFrameAnalyticCost>(400.0, 300.0, 1.0, 800.0, 600.0, intrinsics.data(), false));
    }
    for (int i = 0; i < kRows; ++i) {
      const double* point = points[static_cast<std::size_t>(i)].data();
      diagnostics.add(i, factors[static_cast<std::size_t>(i)].get(), costs[static_cast<std::size_t>(i)].get(), nullptr,
                      {0, 1 + i, 100}, {pose.data(), point, intrinsics.data()}, {pose.data(), point});
    }
  }

  static ceres::IterationSummary step(bool successful) {
    ceres::IterationSummary summary;
    summary.step_is_successful = successful;
    summary.step_is_valid = true;
    return summary;
  }
};

TEST(CeresTrialDiagnostics, FirstPointIsAlwaysProcessedAndRepeatsAreSilent) {
  TrialFixture f;
  CapturedStderr captured;
  f.diagnostics.PrepareForEvaluation(false, false);
  f.diagnostics.PrepareForEvaluation(true, false);
  const std::vector<std::string> lines = captured.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].rfind("[ceres-trial] evaluation=1 jacobians=0 factors=12 has_accepted=0 cost=", 0), 0U)
      << lines[0];
  // Before any accepted step: accepted cost 0 and delta equal to the total cost.
  std::istringstream in(lines[0].substr(lines[0].find(" cost=") + 6));
  double cost = 0.0;
  in >> cost;
  EXPECT_GT(cost, 0.0);
  EXPECT_NE(lines[0].find(" accepted_cost=0 "), std::string::npos);
  std::ostringstream delta;
  delta.precision(17);
  delta << " delta=" << cost << " ";
  EXPECT_NE(lines[0].find(delta.str()), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" diagnostic_only=1 timing_authority=none seed=2391"), std::string::npos);
}

TEST(CeresTrialDiagnostics, DomainCrossingsAreSeparatedFromRegularChanges) {
  TrialFixture f;
  {
    CapturedStderr first;
    f.diagnostics.PrepareForEvaluation(true, true);
    EXPECT_EQ(f.diagnostics(TrialFixture::step(true)), ceres::SOLVER_CONTINUE);
  }
  // Row 3 moves behind the camera, row 5 beyond the radius bound; the others change a little.
  for (int i = 0; i < TrialFixture::kRows; ++i) {
    f.points[static_cast<std::size_t>(i)][0] += 0.001 * (i + 1);
  }
  f.points[3][2] = -5.0;
  f.points[5] = {15.0, 0.0, 5.0, 1.0};
  CapturedStderr captured;
  f.diagnostics.PrepareForEvaluation(false, true);
  const std::vector<std::string> lines = captured.lines();
  EXPECT_EQ(countPrefix(lines, "[ceres-domain-crossing]"), 2U);
  EXPECT_EQ(countPrefix(lines, "[ceres-trial-factor]"), 10U);
  ASSERT_EQ(countPrefix(lines, "[ceres-trial]"), 1U);
  bool saw_z = false;
  bool saw_radius = false;
  for (const std::string& line : lines) {
    if (line.rfind("[ceres-domain-crossing] evaluation=2 factor=3 pose=0 point=4 intrinsics=100 ", 0) == 0) {
      EXPECT_NE(line.find(" became_invalid=1 bad_z=1 bad_radius=0 w_sign_flip=0 w_before=1 w_after=1"),
                std::string::npos)
          << line;
      saw_z = true;
    }
    if (line.rfind("[ceres-domain-crossing] evaluation=2 factor=5 ", 0) == 0) {
      EXPECT_NE(line.find(" became_invalid=1 bad_z=0 bad_radius=1 "), std::string::npos) << line;
      saw_radius = true;
    }
    if (line.rfind("[ceres-trial] ", 0) == 0) {
      EXPECT_NE(line.find(" has_accepted=1 "), std::string::npos);
      EXPECT_NE(line.find(" invalid=2 became_invalid=2 became_valid=0 crossing_invalid_z=1 "
                          "crossing_invalid_radius=1 crossing_w_sign_flip=0 nonfinite=0 "),
                std::string::npos)
          << line;
    }
  }
  EXPECT_TRUE(saw_z);
  EXPECT_TRUE(saw_radius);
  // The factor lines come in descending order of the absolute cost change.
  std::vector<double> changes;
  for (const std::string& line : lines) {
    if (line.rfind("[ceres-trial-factor]", 0) != 0) {
      continue;
    }
    const auto read = [&line](const std::string& key) {
      std::istringstream in(line.substr(line.find(key) + key.size()));
      double value = 0.0;
      in >> value;
      return value;
    };
    changes.push_back(std::abs(read(" after=") - read(" before=")));
  }
  for (std::size_t i = 1; i < changes.size(); ++i) {
    EXPECT_GE(changes[i - 1], changes[i]);
  }
}

TEST(CeresTrialDiagnostics, RejectedStepsKeepTheAcceptedState) {
  TrialFixture f;
  {
    CapturedStderr first;
    f.diagnostics.PrepareForEvaluation(true, true);
    f.diagnostics(TrialFixture::step(true));
    f.points[2][2] = -5.0;
    f.diagnostics.PrepareForEvaluation(false, true);
  }
  {
    CapturedStderr captured;
    f.diagnostics(TrialFixture::step(false));
    const std::vector<std::string> lines = captured.lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].rfind("[ceres-trial-step] iteration=0 evaluation=2 accepted=0 valid=1 cost=", 0), 0U)
        << lines[0];
  }
  // Still compared against the accepted state: the row is still a crossing.
  CapturedStderr captured;
  f.diagnostics.PrepareForEvaluation(false, true);
  EXPECT_EQ(countPrefix(captured.lines(), "[ceres-domain-crossing]"), 1U);
}

TEST(CeresTrialDiagnostics, AddChecksItsRow) {
  CeresTrialDiagnostics diagnostics(1);
  const double values[13] = {500.0};
  const MetashapeReprojectionFactor factor(1.0, 1.0, 1.0, 10.0, 10.0, CentralCameraProjection::Frame);
  const CeresFixedFrameAnalyticCost cost(1.0, 1.0, 1.0, 10.0, 10.0, values, false);
  EXPECT_THROW(diagnostics.add(0, nullptr, &cost, nullptr, {0, 1, 2}, {values, values, values}, {values, values}),
               base::rassert::RuntimeAssertError);
  EXPECT_THROW(diagnostics.add(0, &factor, &cost, nullptr, {0, 1}, {values, values, values}, {values, values}),
               base::rassert::RuntimeAssertError);
  EXPECT_THROW(diagnostics.add(0, &factor, &cost, nullptr, {0, 1, 2}, {values, values, values}, {values}),
               base::rassert::RuntimeAssertError);
  diagnostics.add(0, &factor, &cost, nullptr, {0, 1, 2}, {values, values, values}, {values, values});
  EXPECT_EQ(diagnostics.rows().size(), 1U);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
