#pragma once

// Small helpers of the Schur eliminator's tests (GoogleTest only).
//
//   const std::string logged = stderrOf([&]() { eliminator->Init(...); });
//   EXPECT_EQ(occurrences(logged, "[ceres-hot-schur] preallocate"), 1U);

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

#include "algorithms/sfm/ba/backends/ceres/schur/schur_eliminator.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend::testing {

// The eliminator as one of the program's family; null (and the eliminator destroyed) for any other.
inline std::unique_ptr<SchurEliminatorCommon> asOurs(std::unique_ptr<ceres::internal::SchurEliminatorBase> eliminator) {
  auto* common = dynamic_cast<SchurEliminatorCommon*>(eliminator.get());
  if (common == nullptr) {
    return nullptr;
  }
  eliminator.release();
  return std::unique_ptr<SchurEliminatorCommon>(common);
}

// What `call` wrote to the standard error stream (file descriptor 2: printf-style lines and Ceres's log).
template <typename Call>
std::string stderrOf(Call call) {
  ::testing::internal::CaptureStderr();
  call();
  return ::testing::internal::GetCapturedStderr();
}

// How often `part` occurs in `text` (overlaps included).
inline std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend::testing
