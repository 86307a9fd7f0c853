#pragma once

// A seed reconstruction made from the truth of a synthetic scene, triangulated through triangulation
// growth, for the engine tests and the engine benchmark.
//
//   const SyntheticSfmDataset data(scene);
//   const SyntheticSeed seed = syntheticTrueSeed(scene, data, 0, 1);

#include <cstdint>
#include <vector>

#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/dataset/testing/synthetic_sfm_dataset.h"

namespace halvestra::algorithms::sfm::testing {

// A seed made from the truth: images a and b at their true poses, moved so that camera a sits at the
// origin with the identity rotation and the seed baseline is 1, and the points their shared tracks
// triangulate to through the dataset's calibrations.
struct SyntheticSeed {
  std::vector<RegisteredCamera> cameras;  // a, then b
  std::vector<TriangulatedPoint> points;  // ascending track id
};

SyntheticSeed syntheticTrueSeed(const SyntheticScene& scene, const SyntheticSfmDataset& data, std::int32_t a,
                                std::int32_t b);

}  // namespace halvestra::algorithms::sfm::testing
