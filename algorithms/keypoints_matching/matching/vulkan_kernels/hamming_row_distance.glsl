// The Hamming distance between the query row held in `query` (16 words, the unused ones 0) and the
// train row whose first word is train_words.values[base], over 4, 8 or 16 words. The including kernel
// declares `uint query[16]` and the `train_words` buffer first. Written out, not looped: software
// devices count every loop step of an invocation against one budget.

#define HAMMING_QUERY_FOUR(base, o)                                   \
  (bitCount(query[o] ^ train_words.values[(base) + o]) +              \
   bitCount(query[o + 1u] ^ train_words.values[(base) + o + 1u]) +    \
   bitCount(query[o + 2u] ^ train_words.values[(base) + o + 2u]) +    \
   bitCount(query[o + 3u] ^ train_words.values[(base) + o + 3u]))

uint hammingDistanceToTrainRow(uint base, uint words) {
  uint d = HAMMING_QUERY_FOUR(base, 0u);
  if (words > 4u) {
    d += HAMMING_QUERY_FOUR(base, 4u);
  }
  if (words > 8u) {
    d += HAMMING_QUERY_FOUR(base, 8u) + HAMMING_QUERY_FOUR(base, 12u);
  }
  return d;
}
