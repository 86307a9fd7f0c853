// Hamming distances over codes read four words at a time (every row starts at a multiple of four
// words). A kernel that keeps its query row in `uvec4 query[4]` (the unused vectors 0) and its train
// rows in a uvec4 array defines HAMMING_TRAIN_VECTORS as that array before including this file and
// gets hammingDistanceToTrainRow. Written out, not looped: software devices count every loop step of
// an invocation against one budget.

#ifndef HALVESTRA_HAMMING_ROW_DISTANCE_GLSL
#define HALVESTRA_HAMMING_ROW_DISTANCE_GLSL

uint hammingDistance4(uvec4 a, uvec4 b) {
  const uvec4 bits = bitCount(a ^ b);
  return bits.x + bits.y + bits.z + bits.w;
}

#ifdef HAMMING_TRAIN_VECTORS
// The distance to the train row whose first vector is at `base`, over 4, 8 or 16 words.
uint hammingDistanceToTrainRow(uint base, uint words) {
  uint d = hammingDistance4(query[0], HAMMING_TRAIN_VECTORS[base]);
  if (words > 4u) {
    d += hammingDistance4(query[1], HAMMING_TRAIN_VECTORS[base + 1u]);
  }
  if (words > 8u) {
    d += hammingDistance4(query[2], HAMMING_TRAIN_VECTORS[base + 2u]) +
         hammingDistance4(query[3], HAMMING_TRAIN_VECTORS[base + 3u]);
  }
  return d;
}
#endif

#endif  // HALVESTRA_HAMMING_ROW_DISTANCE_GLSL
