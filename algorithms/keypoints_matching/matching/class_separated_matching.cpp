#include "algorithms/keypoints_matching/matching/class_separated_matching.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <syncstream>
#include <tuple>

#include "algorithms/keypoints_detector/keypoint_semantics.h"
#include "base/core/rassert.h"
#include "base/image/keypoint_semantic_flags.h"

namespace halvestra::algorithms {
namespace {

const char* className(std::uint32_t person_class) { return person_class == 1U ? "person" : "background"; }

}  // namespace

std::vector<std::vector<std::size_t>> partition(const std::vector<ImageMatchingData>& source,
                                                const std::vector<bool>& active, std::uint32_t person_class,
                                                std::vector<ImageMatchingData>& output, bool copy_descriptors) {
  RASSERT(source.size() == active.size(), 0x6a1f3e8c0b5d2794ULL, source.size(), active.size());
  output.clear();
  output.resize(source.size());
  std::vector<std::vector<std::size_t>> row_maps(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    const ImageMatchingData& from = source[i];
    ImageMatchingData& to = output[i];
    to.image_index = from.image_index;
    to.width = from.width;
    to.height = from.height;
    to.descriptor_bit_count = from.descriptor_bit_count;
    to.additional_descriptor_bit_count = from.additional_descriptor_bit_count;
    if (!active[i]) {
      continue;
    }
    validateKeypointPriorityFlags(from.semantic_flags, from.keypoints.size(), base::kKeypointPersonClassified);
    for (const std::uint32_t value : from.semantic_flags) {
      validateClassifiedKeypointFlags(value);
    }
    RASSERT((!copy_descriptors || from.descriptorCount() == from.keypoints.size()) &&
                from.basic_bucket_membership_masks.empty(),
            0x0e4b7a92d6c1f358ULL, from.image_index, from.descriptors_binary_packed.size(), from.keypoints.size(),
            from.basic_bucket_membership_masks.size());
    const bool additional = copy_descriptors && from.additional_descriptor_bit_count > 0;
    for (std::size_t row = 0; row < from.keypoints.size(); ++row) {
      const bool is_person = (from.semantic_flags[row] & base::kKeypointPerson) != 0U;
      if ((is_person ? 1U : 0U) != person_class) {
        continue;
      }
      row_maps[i].push_back(row);
      to.keypoints.push_back(from.keypoints[row]);
      if (copy_descriptors) {
        to.descriptors_binary_packed.push_back(from.descriptors_binary_packed[row]);
        if (additional) {
          to.additional_descriptors_binary_packed.push_back(from.additional_descriptors_binary_packed[row]);
        }
      }
    }
  }
  return row_maps;
}

std::vector<PairwiseMatches> matchSeparatedClasses(ClassMatchingStage stage,
                                                   const std::vector<ImageMatchingData>& images,
                                                   const std::vector<ImageIndexPair>& pairs,
                                                   std::int32_t minimum_pair_support,
                                                   const ClassMatchingCallback& match,
                                                   const std::vector<ImageMatchingData>& guide_images,
                                                   const std::vector<PairwiseMatches>& guide_matches) {
  RASSERT(minimum_pair_support > 0 && match &&
              (stage == ClassMatchingStage::Basic || stage == ClassMatchingStage::Coarse ||
               stage == ClassMatchingStage::Fine) &&
              (stage != ClassMatchingStage::Basic || std::is_sorted(pairs.begin(), pairs.end())),
          0x93d5c0e7a4b21f86ULL, minimum_pair_support, static_cast<bool>(match), static_cast<std::int32_t>(stage));
  if (pairs.empty()) {
    return {};
  }
  const std::vector<ImageMatchingData>& features = images;
  const auto stage_number = static_cast<std::int32_t>(stage);
  std::vector<bool> active(features.size(), false);
  std::vector<bool> participates(pairs.size(), false);
  std::vector<PairwiseMatches> rows(pairs.size());
  std::map<ImageIndexPair, std::size_t> pair_rows;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto [a, b] = pairs[i];
    const bool inserted = pair_rows.emplace(pairs[i], i).second;
    RASSERT(a < b && b < features.size() && inserted, 0x5f28b6d1e093c4a7ULL, a, b, features.size(), inserted);
    active[a] = true;
    active[b] = true;
    rows[i].image_index_a = a;
    rows[i].image_index_b = b;
    if (stage == ClassMatchingStage::Basic) {
      rows[i].selection_score = 0;
      participates[i] = !features[a].keypoints.empty() && !features[b].keypoints.empty();
    }
  }

  for (const std::uint32_t person_class : {1U, 0U}) {
    ClassMatchingPass pass;
    const std::vector<std::vector<std::size_t>> row_maps =
        partition(features, active, person_class, pass.images, true);
    const bool any_pair = std::any_of(pairs.begin(), pairs.end(), [&](const ImageIndexPair& pair) {
      return !row_maps[pair.first].empty() && !row_maps[pair.second].empty();
    });
    if (!any_pair) {
      continue;
    }
    if (stage == ClassMatchingStage::Fine) {
      const std::vector<std::vector<std::size_t>> guide_maps =
          partition(guide_images, active, person_class, pass.guide_images, false);
      std::vector<std::vector<std::size_t>> inverse(guide_images.size());
      for (std::size_t image = 0; image < guide_images.size(); ++image) {
        if (!active[image]) {
          continue;
        }
        inverse[image].assign(guide_images[image].keypoints.size(), kMissingRow);
        for (std::size_t k = 0; k < guide_maps[image].size(); ++k) {
          inverse[image][guide_maps[image][k]] = k;
        }
      }
      for (const PairwiseMatches& guide : guide_matches) {
        if (!pair_rows.contains({guide.image_index_a, guide.image_index_b})) {
          continue;
        }
        PairwiseMatches kept = guide;
        kept.matches.clear();
        for (const KeypointMatch& guide_match : guide.matches) {
          const std::size_t ai = inverse.at(guide.image_index_a).at(guide_match.keypoint_index_a);
          const std::size_t bi = inverse.at(guide.image_index_b).at(guide_match.keypoint_index_b);
          RASSERT((ai == kMissingRow) == (bi == kMissingRow), 0xc2a70f5e18d3b964ULL, guide.image_index_a,
                  guide.image_index_b, guide_match.keypoint_index_a, guide_match.keypoint_index_b);
          if (ai == kMissingRow) {
            continue;
          }
          KeypointMatch rewritten = guide_match;
          rewritten.keypoint_index_a = ai;
          rewritten.keypoint_index_b = bi;
          kept.matches.push_back(rewritten);
        }
        if (!kept.matches.empty()) {
          pass.guide_matches.push_back(std::move(kept));
        }
      }
    }

    const std::vector<PairwiseMatches> results = match(pass);
    std::vector<bool> seen(pairs.size(), false);
    std::size_t pass_total = 0;
    for (const PairwiseMatches& result : results) {
      const auto found = pair_rows.find({result.image_index_a, result.image_index_b});
      RASSERT(found != pair_rows.end() && !seen.at(found->second), 0x7b06e3c9a52d1f48ULL, result.image_index_a,
              result.image_index_b);
      seen[found->second] = true;
      participates[found->second] = true;
      PairwiseMatches& out = rows[found->second];
      const std::vector<std::size_t>& map_a = row_maps[result.image_index_a];
      const std::vector<std::size_t>& map_b = row_maps[result.image_index_b];
      for (const KeypointMatch& class_match : result.matches) {
        KeypointMatch translated = class_match;
        translated.keypoint_index_a = map_a.at(class_match.keypoint_index_a);
        translated.keypoint_index_b = map_b.at(class_match.keypoint_index_b);
        out.matches.push_back(translated);
      }
      pass_total += result.matches.size();
      if (stage == ClassMatchingStage::Basic) {
        RASSERT(result.selection_score >= 0 &&
                    result.selection_score <= std::numeric_limits<int>::max() - out.selection_score,
                0xe4918d2b6c0a7f53ULL, result.selection_score, out.selection_score);
        out.selection_score += result.selection_score;
      }
    }
    std::osyncstream(std::cout) << "stage=same_class_pass matching_stage=" << stage_number
                                << " class=" << className(person_class) << " logical_pairs=" << pairs.size()
                                << " matches=" << pass_total << " acceptance=deferred_until_union seed=2391\n";
  }

  std::vector<PairwiseMatches> output;
  const auto key = [](const KeypointMatch& m) { return std::tie(m.keypoint_index_a, m.keypoint_index_b); };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (!participates[i]) {
      continue;
    }
    PairwiseMatches& out = rows[i];
    std::sort(out.matches.begin(), out.matches.end(),
              [&](const KeypointMatch& a, const KeypointMatch& b) { return key(a) < key(b); });
    RASSERT(std::adjacent_find(out.matches.begin(), out.matches.end(), [&](const auto& a,const auto& b) { return key(a)==key(b); }) == out.matches.end(),
            0x18f6d4a0c3e7b925ULL, out.image_index_a, out.image_index_b);
    out.verified = out.matches.size() >= static_cast<std::size_t>(minimum_pair_support);
    if (stage == ClassMatchingStage::Fine && !out.verified) {
      continue;
    }
    output.push_back(std::move(out));
  }
  const auto verified_pairs =
      std::count_if(output.begin(), output.end(), [](const PairwiseMatches& pair) { return pair.verified; });
  std::osyncstream(std::cout) << "stage=same_class_union matching_stage=" << stage_number
                              << " logical_pairs=" << pairs.size() << " output_pairs=" << output.size()
                              << " accepted_pairs=" << verified_pairs << " min_pair_support=" << minimum_pair_support
                              << " threshold_scope=union\n";
  return output;
}

}  // namespace halvestra::algorithms
