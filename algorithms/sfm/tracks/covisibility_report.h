#pragma once

// Covisibility: for every pair of images, how much track evidence the two share, and how well the image
// set hangs together (connected components, isolated images, weakly linked pairs).
//
// Two n-by-n matrices are produced: raw support (how many tracks see both images; the diagonal counts
// the tracks that see the image) and weighted support (the tracks' evidence weights summed exactly in
// 1/2520 units and materialized to whole support). For natural tracks the two are equal.
//
// A dense matrix costs 8 n^2 bytes and the build needs three of them (24 n^2 bytes: 21.6 GB at 30,000
// images), so a dense request above dense_byte_limit is built sparse instead: the same cells, components,
// counts and warnings, only absent cells are not stored. The matrices' storage() tells which was built.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm {

enum class CovisibilityStorage : std::int32_t { Dense = 0, Sparse = 1 };

// An n-by-n matrix of 64-bit cells addressed by row * n + column; absent sparse cells read 0.
class CovisibilityMatrix {
 public:
  // A dense, empty matrix.
  CovisibilityMatrix() = default;
  // A sparse matrix with no stored cells and the given number of addressable cells.
  static CovisibilityMatrix sparse(std::uint64_t extent);

  CovisibilityStorage storage() const noexcept { return storage_; }
  // The number of addressable cells.
  std::uint64_t size() const noexcept;
  // The number of cells held in memory.
  std::uint64_t storedCellCount() const noexcept;

  std::uint64_t at(std::uint64_t index) const;
  // The cell for writing; a sparse matrix stores a 0 cell first when it has none.
  std::uint64_t& at(std::uint64_t index);
  // Dense matrices only: n zero cells.
  void resize(std::uint64_t n);

 private:
  CovisibilityStorage storage_ = CovisibilityStorage::Dense;
  std::uint64_t extent_ = 0;
  std::vector<std::uint64_t> dense_;
  std::unordered_map<std::uint64_t, std::uint64_t> sparse_;
};

enum class CovisibilityWarning : std::int32_t {
  LargestComponentBelowThreshold = 1,  // the largest component holds less than the minimum percentage
  IsolatedImages = 2,                  // some image shares no track with any other
  WeakEdges = 3,                       // some linked pair has support below the weak-edge threshold
};

struct CovisibilityReport {
  std::uint64_t image_count = 0;                       // n
  CovisibilityMatrix weighted_support;                 // whole support of the summed evidence weights
  CovisibilityMatrix raw_support;                      // co-observation counts
  std::vector<std::vector<std::uint64_t>> components;  // images linked by raw support, by smallest image
  std::uint64_t largest_component_size = 0;            // images in the largest component
  double largest_component_percent = 0.0;              // of n; 0 when n is 0
  std::vector<std::uint64_t> isolated_images;          // the image of every one-image component
  std::uint64_t isolated_image_count = 0;              // length of isolated_images
  std::uint64_t weak_edge_count = 0;                   // pairs with weighted support in (0, threshold)
  std::vector<CovisibilityWarning> warnings;           // in the order 1, 2, 3 as they apply
  std::uint64_t weak_edge_support_threshold = 5;       // support below which a linked pair is weak
  double minimum_largest_component_percent = 80.0;     // below this the largest component is too small
};

// The most memory a dense build may take for its three n-by-n arrays (256 MiB: about 3,300 images).
inline constexpr std::uint64_t kDenseCovisibilityByteLimit = std::uint64_t{256} << 20U;

// Tracks must see no image twice and carry valid evidence; weights meeting in one cell must add up to
// whole support. A Dense request whose arrays would exceed dense_byte_limit is built Sparse and noted on
// standard error with an "[sfm-covisibility]" line.
CovisibilityReport computeCovisibilityReport(std::span<const Track> tracks, std::uint64_t image_count,
                                             CovisibilityStorage storage,
                                             std::uint64_t dense_byte_limit = kDenseCovisibilityByteLimit);

}  // namespace halvestra::algorithms::sfm
