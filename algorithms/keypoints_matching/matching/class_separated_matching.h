#pragma once

// Class-separated matching: person keypoints are matched only with person keypoints and background
// keypoints only with background keypoints. A stage's own matcher runs once per class on copies of the
// images that hold only that class's keypoints; the per-class results of every pair are then merged in
// the images' own keypoint numbering and the stage's support threshold is applied to the union.
//
//   const auto merged = matchSeparatedClasses(ClassMatchingStage::Coarse, images, pairs, min_support,
//       [&](const ClassMatchingPass& pass) { return matchCoarseOnce(pass.images, pairs, ...); });
//
// Every keypoint of an image that takes part in a pair must be classified (flag word 1 or 3, see
// base/image/keypoint_semantic_flags.h). The callback runs on the calling thread, person pass first.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"

namespace halvestra::algorithms {

// The stage that asks for class separation; its number is printed in the log lines.
enum class ClassMatchingStage : std::int32_t {
  Basic = 0,
  Coarse = 1,
  Fine = 2,
};

// One class pass, handed to the stage's matcher.
struct ClassMatchingPass {
  std::vector<ImageMatchingData> images;        // one per input image: the class's keypoints and descriptors
  std::vector<ImageMatchingData> guide_images;  // fine only: the class's guide keypoints, no descriptors
  std::vector<PairwiseMatches> guide_matches;   // fine only: the class's guide matches, in guide class rows
};

// The stage's matcher for one pass: at most one record per requested pair, match rows in the pass's
// class rows; at Basic also a non-negative selection score.
using ClassMatchingCallback = std::function<std::vector<PairwiseMatches>(const ClassMatchingPass&)>;

// A keypoint row with no class row.
inline constexpr std::size_t kMissingRow = std::numeric_limits<std::size_t>::max();

// Matches the pairs class by class and returns their unions in pair order. pairs: normalised, unique,
// below images.size(), sorted at Basic. A union is verified when it holds at least
// minimum_pair_support matches. At Basic every pair whose images both have keypoints is returned (its
// score the sum of the class scores); at Coarse and Fine only pairs some pass returned, and at Fine only
// verified ones. guide_images (as many as images) and guide_matches are read at Fine only.
std::vector<PairwiseMatches> matchSeparatedClasses(ClassMatchingStage stage,
                                                   const std::vector<ImageMatchingData>& images,
                                                   const std::vector<ImageIndexPair>& pairs,
                                                   std::int32_t minimum_pair_support,
                                                   const ClassMatchingCallback& match,
                                                   const std::vector<ImageMatchingData>& guide_images = {},
                                                   const std::vector<PairwiseMatches>& guide_matches = {});

// Fills output with one image per source image holding the keypoints of class person_class (1 person,
// 0 background) of the active images, with their descriptors when copy_descriptors, and returns per
// image the ascending source rows that were kept. Inactive images get only their header fields.
std::vector<std::vector<std::size_t>> partition(const std::vector<ImageMatchingData>& source,
                                                const std::vector<bool>& active, std::uint32_t person_class,
                                                std::vector<ImageMatchingData>& output, bool copy_descriptors);

}  // namespace halvestra::algorithms
