#include "base/gpu/hamming_ratio_policy.h"

#include "base/core/rassert.h"

namespace halvestra::base::gpu {

HammingRatioThresholds buildExactHammingRatioThresholds(int descriptor_bit_count, double ratio_test) {
  RASSERT((descriptor_bit_count == 128 || descriptor_bit_count == 256 || descriptor_bit_count == 512) &&
              ratio_test > 0.0 && ratio_test <= 1.0,
          0x6f1d3a9c2b84e071ULL, descriptor_bit_count, ratio_test);
  HammingRatioThresholds table;
  table.fill(-1);
  for (int second = 0; second <= descriptor_bit_count; ++second) {
    const double limit = static_cast<double>(second) * ratio_test;
    for (int best = 0; best <= descriptor_bit_count; ++best) {
      if (static_cast<double>(best) < limit) {
        table[static_cast<std::size_t>(second)] = best;
      }
    }
  }
  return table;
}

bool passesHammingRatioTest(std::uint32_t best_distance, std::uint32_t second_distance, double ratio_test) {
  return second_distance <= kMaximumHammingDistance &&
         static_cast<double>(second_distance) * ratio_test > static_cast<double>(best_distance);
}

}  // namespace halvestra::base::gpu
