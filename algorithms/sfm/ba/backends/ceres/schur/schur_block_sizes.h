#pragma once

// The block-size triples of the Schur eliminator family (schur_eliminator.h), without any of Ceres's
// headers: a triple <r,e,f> of row-block, e-block and f-block size fixes those sizes at compile time,
// -1 takes them from the block structure. kSchurEliminatorVariants lists the 22 variants in the order in
// which the factory tries them; every triple without a variant of its own gets <-1,-1,-1>.
//
//   const SchurBlockSizes chosen = kSchurEliminatorVariants[selectSchurEliminatorVariant({2, 3, 7})];
//   // chosen == SchurBlockSizes{2, 3, -1}

#include <array>
#include <cstddef>

namespace halvestra::algorithms::sfm::ba::ceres_backend {

// A block-size triple; -1 (Eigen::Dynamic) for a size read from the block structure.
struct SchurBlockSizes {
  int row_block_size = -1;  // rows of every row block that has an e block
  int e_block_size = -1;    // columns of every e block
  int f_block_size = -1;    // columns of every f block met in a row block with an e block

  friend constexpr bool operator==(const SchurBlockSizes&, const SchurBlockSizes&) = default;
};

// The block-size variants, in the order in which the factory tries them: the first variant whose fixed
// sizes all equal the requested ones is chosen (a -1 of the variant matches any size).
inline constexpr std::array<SchurBlockSizes, 22> kSchurEliminatorVariants = {{
    {2, 2, 2},   {2, 2, 3},  {2, 2, 4},  {2, 2, -1}, {2, 3, 3},  {2, 3, 4},   {2, 3, 6},   {2, 3, 9},
    {2, 3, -1},  {2, 4, 3},  {2, 4, 4},  {2, 4, 6},  {2, 4, 8},  {2, 4, 9},   {2, 4, -1},  {2, -1, -1},
    {3, 3, 3},   {4, 4, 2},  {4, 4, 3},  {4, 4, 4},  {4, 4, -1}, {-1, -1, -1},
}};

// The index in kSchurEliminatorVariants of the variant the factory chooses for a requested triple. The
// last index (<-1,-1,-1>) is both a variant and the fallback of every triple without one.
constexpr std::size_t selectSchurEliminatorVariant(const SchurBlockSizes& requested) {
  const auto fits = [](int fixed, int size) { return fixed == -1 || fixed == size; };
  for (std::size_t index = 0; index < kSchurEliminatorVariants.size(); ++index) {
    const SchurBlockSizes& variant = kSchurEliminatorVariants[index];
    if (fits(variant.row_block_size, requested.row_block_size) &&
        fits(variant.e_block_size, requested.e_block_size) && fits(variant.f_block_size, requested.f_block_size)) {
      return index;
    }
  }
  return kSchurEliminatorVariants.size() - 1;
}

// True when the factory falls back to <-1,-1,-1> for a triple that has no variant of its own (and logs
// "Template specializations not found for <r,e,f>"). <-1,-1,-1> itself is such a triple.
constexpr bool isSchurEliminatorFallback(const SchurBlockSizes& requested) {
  return selectSchurEliminatorVariant(requested) + 1 == kSchurEliminatorVariants.size();
}

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
