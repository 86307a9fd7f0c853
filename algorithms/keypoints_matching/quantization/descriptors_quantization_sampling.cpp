// Training-row sampling: which descriptor rows of an image set a quantization model is trained on.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <random>
#include <set>
#include <sstream>

#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"
#include "algorithms/keypoints_matching/quantization/quantization_log.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms {

namespace {

constexpr std::uint64_t kSamplingSeed = 2391;

// The C library's atoi reading (leading blanks, optional sign, digits up to the first other
// character, none giving 0), with values beyond the 32-bit range held at its ends instead of
// overflowing.
std::int32_t readIntegerSetting(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text)) != 0) {
    ++text;
  }
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    ++text;
  }
  std::int64_t magnitude = 0;
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; *text >= '0' && *text <= '9'; ++text) {
    magnitude = std::min(kLimit, magnitude * 10 + (*text - '0'));
  }
  const std::int64_t value = negative ? -magnitude : std::min(magnitude, kLimit - 1);
  return static_cast<std::int32_t>(value);
}

// A number drawn uniformly from 0 to upper inclusive: 64-bit outputs below (2^64 - m) mod m are
// redrawn, so that r mod m is unbiased (m = upper + 1; upper is below 2^64 - 1).
std::uint64_t uniformUpTo(std::mt19937_64& engine, std::uint64_t upper) {
  const std::uint64_t m = upper + 1U;
  const std::uint64_t threshold = (0U - m) % m;
  std::uint64_t r = engine();
  while (r < threshold) {
    r = engine();
  }
  return r % m;
}

}  // namespace

DescriptorQuantizationTrainingPlan planDescriptorQuantizationTrainingRows(
    const std::vector<std::uint64_t>& per_image_counts, const DescriptorQuantizationConfig& config) {
  RASSERT(!per_image_counts.empty() && config.training_sample_cap > 0 && config.training_per_image_cap >= 0,
          0x20d3bf7b73797329ULL,
          per_image_counts.size(), config.training_sample_cap, config.training_per_image_cap);

  std::int32_t stride = 1;
  if (const char* text = std::getenv("HALVESTRA_ITQ_TRAINING_STRIDE"); text != nullptr) {
    stride = std::max(1, readIntegerSetting(text));
  }
  std::int32_t perImageCap = config.training_per_image_cap;
  if (perImageCap == 0) {
    if (const char* text = std::getenv("HALVESTRA_ITQ_TRAINING_PER_IMAGE_CAP"); text != nullptr) {
      perImageCap = readIntegerSetting(text);
    }
  }
  RASSERT(perImageCap >= 0, 0x76ed8a7f66bfcdaaULL, perImageCap);

  DescriptorQuantizationTrainingPlan plan;
  plan.training_stride = stride;
  plan.effective_per_image_cap = perImageCap;

  // Image i contributes its first k_i rows; ends[i] = k_0 + ... + k_i.
  std::vector<std::uint64_t> ends;
  ends.reserve(per_image_counts.size());
  std::uint64_t totalRows = 0;
  for (const std::uint64_t image_count : per_image_counts) {
    const std::uint64_t count =
        perImageCap > 0 ? std::min(image_count, static_cast<std::uint64_t>(perImageCap)) : image_count;
    RASSERT(count <= std::numeric_limits<std::size_t>::max() - totalRows, 0x67dc6841c1304febULL, count, totalRows);
    totalRows += count;
    ends.push_back(totalRows);
  }

  const auto step = static_cast<std::uint64_t>(stride);
  const std::uint64_t eligible = totalRows / step + (totalRows % step != 0U ? 1U : 0U);
  const std::uint64_t sampled = std::min(static_cast<std::uint64_t>(config.training_sample_cap), eligible);

  // Floyd's algorithm: for j = E - n .. E - 1 draw t in [0, j]; take t when new, else j.
  std::set<std::uint64_t> chosen;
  std::mt19937_64 engine(kSamplingSeed);
  for (std::uint64_t j = eligible - sampled; j < eligible; ++j) {
    const std::uint64_t t = uniformUpTo(engine, j);
    if (!chosen.insert(t).second) {
      chosen.insert(j);
    }
  }

  plan.rows.reserve(chosen.size());
  for (const std::uint64_t position : chosen) {
    const std::uint64_t global = step * position;
    const auto end = std::upper_bound(ends.begin(), ends.end(), global);
    RASSERT(end != ends.end(), 0xd2194b1ceda02c39ULL, global, totalRows);
    const auto image = static_cast<std::size_t>(end - ends.begin());
    const std::uint64_t row = image == 0 ? global : global - ends[image - 1];
    RASSERT(row < per_image_counts.at(image), 0x4f41f32846b87818ULL, image, row, per_image_counts.at(image));
    plan.rows.push_back({image, row});
  }

  std::uint64_t represented = 0;
  for (std::size_t i = 0; i < plan.rows.size(); ++i) {
    if (i == 0 || plan.rows[i].image_index != plan.rows[i - 1].image_index) {
      ++represented;
    }
  }

  std::ostringstream line;
  line << "[descriptor-quantization-sampling] policy=uniform_without_replacement_v1 seed=" << kSamplingSeed
       << " eligible_rows=" << eligible << " sampled_rows=" << sampled << " represented_images=" << represented
       << " image_count=" << per_image_counts.size() << " stride=" << stride << " per_image_cap=" << perImageCap
       << " order=canonical_image_row\n";
  detail::emitLine(std::cout, line.str());
  return plan;
}

}  // namespace halvestra::algorithms
