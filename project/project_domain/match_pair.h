#pragma once

#include <cstdint>
#include <vector>

namespace halvestra::domain {

// The matches of one image pair: indicesA[k] in image imageOrdinalA matches indicesB[k] in image
// imageOrdinalB.
struct MatchPair {
  std::uint32_t imageOrdinalA = 0;      // first image of the pair
  std::uint32_t imageOrdinalB = 0;      // second image of the pair
  std::uint32_t matchCount = 0;         // number of matches, the length of both lists
  std::vector<std::uint32_t> indicesA;  // keypoint indices in image imageOrdinalA
  std::vector<std::uint32_t> indicesB;  // keypoint indices in image imageOrdinalB
};

}  // namespace halvestra::domain
