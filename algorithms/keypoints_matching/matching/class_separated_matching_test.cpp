#include "algorithms/keypoints_matching/matching/class_separated_matching.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/matching/testing/hamming_test_codes.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using halvestra::testing::assertCondition;
using testing::capturedStdout;

constexpr std::uint32_t kBackground = 1U;
constexpr std::uint32_t kPerson = 3U;

// An image whose keypoint at row r sits at x = r (so a class copy shows which rows it kept) and whose
// 128-bit descriptor row r starts with the byte r.
ImageMatchingData image(std::size_t index, const std::vector<std::uint32_t>& flags) {
  ImageMatchingData data;
  data.image_index = index;
  data.width = 640;
  data.height = 480;
  data.descriptor_bit_count = 128;
  data.semantic_flags = flags;
  for (std::size_t row = 0; row < flags.size(); ++row) {
    SiftKeypoint keypoint;
    keypoint.x = static_cast<float>(row);
    data.keypoints.push_back(keypoint);
    std::vector<std::uint8_t> descriptor(16, 0);
    descriptor[0] = static_cast<std::uint8_t>(row);
    data.descriptors_binary_packed.push_back(descriptor);
  }
  return data;
}

std::vector<std::uint32_t> repeated(std::size_t count, std::uint32_t flag) {
  return std::vector<std::uint32_t>(count, flag);
}

KeypointMatch match(std::size_t a, std::size_t b, float distance = 1.0F) {
  KeypointMatch m;
  m.keypoint_index_a = a;
  m.keypoint_index_b = b;
  m.distance = distance;
  return m;
}

PairwiseMatches result(std::size_t a, std::size_t b, std::vector<KeypointMatch> matches, std::int32_t score = -1) {
  PairwiseMatches r;
  r.image_index_a = a;
  r.image_index_b = b;
  r.matches = std::move(matches);
  r.selection_score = score;
  return r;
}

std::vector<std::pair<std::size_t, std::size_t>> rowsOf(const PairwiseMatches& pair) {
  std::vector<std::pair<std::size_t, std::size_t>> rows;
  for (const KeypointMatch& m : pair.matches) {
    rows.emplace_back(m.keypoint_index_a, m.keypoint_index_b);
  }
  return rows;
}

// A stage matcher that matches class row k of a pair's first image with class row k of its second for
// every k both images have, returns every requested pair that has class keypoints on both sides,
// scores a pair by its match count and remembers what it was given.
struct DiagonalStage {
  std::vector<ImageIndexPair> pairs;
  std::vector<ClassMatchingPass> passes;

  std::vector<PairwiseMatches> operator()(const ClassMatchingPass& pass) {
    passes.push_back(pass);
    std::vector<PairwiseMatches> out;
    for (const auto& [a, b] : pairs) {
      const std::size_t n = std::min(pass.images[a].keypoints.size(), pass.images[b].keypoints.size());
      if (n == 0) {
        continue;
      }
      std::vector<KeypointMatch> matches;
      for (std::size_t k = 0; k < n; ++k) {
        matches.push_back(match(k, k, static_cast<float>(k)));
      }
      out.push_back(result(a, b, matches, static_cast<std::int32_t>(n)));
    }
    return out;
  }
};

// Images 0 and 1 alternate person and background rows; the union of the class passes holds both
// classes' matches in the images' own rows, sorted, with distances and evidence carried over. With a
// threshold of 10, 6 person and 5 background matches are accepted together though neither class alone
// reaches it; the basic score is the sum of the class scores.
TEST(ClassSeparatedMatchingTest, UnionOfClassPassesInOwnRows) {
  std::vector<std::uint32_t> flags;
  for (int r = 0; r < 11; ++r) {
    flags.push_back(r % 2 == 0 ? kPerson : kBackground);  // 6 person (even rows), 5 background (odd rows)
  }
  const std::vector<ImageMatchingData> images = {image(0, flags), image(1, flags)};
  for (const ClassMatchingStage stage : {ClassMatchingStage::Basic, ClassMatchingStage::Coarse}) {
    SCOPED_TRACE(static_cast<int>(stage));
    DiagonalStage stage_matcher{{{0, 1}}, {}};
    std::vector<PairwiseMatches> merged;
    const std::string log = capturedStdout([&] {
      merged = matchSeparatedClasses(stage, images, {{0, 1}}, 10, std::ref(stage_matcher));
    });
    ASSERT_THAT(stage_matcher.passes, SizeIs(2));
    // The person pass holds the even rows only, with their own descriptors.
    const ImageMatchingData& person = stage_matcher.passes[0].images[0];
    ASSERT_THAT(person.keypoints, SizeIs(6));
    EXPECT_EQ(person.keypoints[1].x, 2.0F);
    EXPECT_EQ(person.descriptors_binary_packed[1][0], 2);
    EXPECT_EQ(stage_matcher.passes[1].images[1].keypoints[0].x, 1.0F);

    ASSERT_THAT(merged, SizeIs(1));
    EXPECT_TRUE(merged[0].verified);
    ASSERT_THAT(merged[0].matches, SizeIs(11));
    for (std::size_t r = 0; r < 11; ++r) {
      EXPECT_EQ(merged[0].matches[r].keypoint_index_a, r);
      EXPECT_EQ(merged[0].matches[r].keypoint_index_b, r);
      EXPECT_EQ(merged[0].matches[r].distance, static_cast<float>(r / 2));  // the class row as distance
      EXPECT_EQ(merged[0].matches[r].evidence, CorrespondenceEvidence{});
    }
    EXPECT_EQ(merged[0].selection_score, stage == ClassMatchingStage::Basic ? 11 : -1);
    const std::string n = std::to_string(static_cast<int>(stage));
    EXPECT_EQ(log, "stage=same_class_pass matching_stage=" + n +
                       " class=person logical_pairs=1 matches=6 acceptance=deferred_until_union seed=2391\n"
                       "stage=same_class_pass matching_stage=" + n +
                       " class=background logical_pairs=1 matches=5 acceptance=deferred_until_union seed=2391\n"
                       "stage=same_class_union matching_stage=" + n +
                       " logical_pairs=1 output_pairs=1 accepted_pairs=1 min_pair_support=10 threshold_scope=union\n");
    // One more than the union holds is not accepted.
    stage_matcher.passes.clear();
    merged = matchSeparatedClasses(stage, images, {{0, 1}}, 12, std::ref(stage_matcher));
    ASSERT_THAT(merged, SizeIs(1));
    EXPECT_FALSE(merged[0].verified);
  }
}

// A person-only image against a background-only one: no class has keypoints on both sides, so no
// pass runs. At Basic the pair is still returned (both images have keypoints) unverified and unscored
// (score 0); at Coarse it is not returned. Images with no person keypoints skip the person pass
// without a log line.
TEST(ClassSeparatedMatchingTest, PassesWithoutPairsAreSkipped) {
  const std::vector<ImageMatchingData> images = {image(0, repeated(4, kPerson)), image(1, repeated(5, kBackground)),
                                                 image(2, repeated(3, kBackground)), image(3, {})};
  DiagonalStage basic{{{0, 1}, {1, 2}, {2, 3}}, {}};
  std::vector<PairwiseMatches> merged;
  const std::string log = capturedStdout([&] {
    merged = matchSeparatedClasses(ClassMatchingStage::Basic, images, basic.pairs, 2, std::ref(basic));
  });
  ASSERT_THAT(basic.passes, SizeIs(1));  // background only
  EXPECT_THAT(log, Not(HasSubstr("class=person")));
  EXPECT_THAT(log, HasSubstr("class=background logical_pairs=3 matches=3 "));
  EXPECT_THAT(log, HasSubstr("output_pairs=2 accepted_pairs=1 "));
  ASSERT_THAT(merged, SizeIs(2));  // (2,3) has an image without keypoints and was not returned by a pass
  EXPECT_EQ(merged[0].image_index_a, 0U);
  EXPECT_THAT(merged[0].matches, IsEmpty());
  EXPECT_FALSE(merged[0].verified);
  EXPECT_EQ(merged[0].selection_score, 0);
  EXPECT_EQ(rowsOf(merged[1]), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 1}, {2, 2}}));
  EXPECT_EQ(merged[1].selection_score, 3);

  DiagonalStage coarse{{{0, 1}}, {}};
  EXPECT_THAT(matchSeparatedClasses(ClassMatchingStage::Coarse, images, {{0, 1}}, 2, std::ref(coarse)), IsEmpty());
  EXPECT_THAT(coarse.passes, IsEmpty());
}

// No pairs: an empty result, no log line and no callback.
TEST(ClassSeparatedMatchingTest, NoPairsNoWork) {
  DiagonalStage stage{{}, {}};
  const std::string log = capturedStdout([&] {
    EXPECT_THAT(matchSeparatedClasses(ClassMatchingStage::Fine, {}, {}, 5, std::ref(stage)), IsEmpty());
  });
  EXPECT_EQ(log, "");
  EXPECT_THAT(stage.passes, IsEmpty());
}

// At Fine the guide matches reach each pass in guide class rows (matches of the other class dropped,
// guides of unrequested pairs ignored), the per-class call defers acceptance to the union, and
// unaccepted pairs are left out of the result.
TEST(ClassSeparatedMatchingTest, FineRewritesGuidesAndDropsUnacceptedPairs) {
  const std::vector<std::uint32_t> flags = {kPerson, kBackground, kPerson, kBackground};
  const std::vector<ImageMatchingData> images = {image(0, flags), image(1, flags), image(2, flags)};
  const std::vector<std::uint32_t> guide_flags = {kBackground, kPerson, kBackground, kPerson, kPerson};
  std::vector<ImageMatchingData> guides = {image(0, guide_flags), image(1, guide_flags), image(2, guide_flags)};
  for (ImageMatchingData& guide : guides) {
    guide.descriptors_binary_packed.clear();  // guide images carry no descriptors
  }
  const std::vector<PairwiseMatches> guide_matches = {
      result(0, 1, {match(1, 3, 7.0F), match(0, 2), match(4, 1)}),
      result(0, 2, {match(0, 0)}),  // not requested: ignored
  };
  // Pair (0,1) gets 2 + 2 matches; pair (1,2) gets none from the callback below.
  DiagonalStage stage{{{0, 1}}, {}};
  std::vector<PairwiseMatches> merged;
  capturedStdout([&] {
    merged = matchSeparatedClasses(ClassMatchingStage::Fine, images, {{0, 1}, {1, 2}}, 4, std::ref(stage), guides,
                                   guide_matches);
  });
  ASSERT_THAT(stage.passes, SizeIs(2));
  const ClassMatchingPass& person = stage.passes[0];
  ASSERT_THAT(person.guide_images, SizeIs(3));
  EXPECT_THAT(person.guide_images[0].keypoints, SizeIs(3));
  EXPECT_THAT(person.guide_images[0].descriptors_binary_packed, IsEmpty());
  ASSERT_THAT(person.guide_matches, SizeIs(1));
  EXPECT_EQ(rowsOf(person.guide_matches[0]), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {2, 0}}));
  EXPECT_EQ(person.guide_matches[0].matches[0].distance, 7.0F);
  const ClassMatchingPass& background = stage.passes[1];
  ASSERT_THAT(background.guide_matches, SizeIs(1));
  EXPECT_EQ(rowsOf(background.guide_matches[0]), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}}));

  ASSERT_THAT(merged, SizeIs(1));
  EXPECT_EQ(merged[0].image_index_b, 1U);
  EXPECT_TRUE(merged[0].verified);
  EXPECT_EQ(merged[0].selection_score, -1);
  EXPECT_THAT(matchSeparatedClasses(ClassMatchingStage::Fine, images, {{0, 1}, {1, 2}}, 5, std::ref(stage), guides,
                                    guide_matches),
              IsEmpty());

  // A guide match joining a person keypoint with a background one stops the call.
  const std::vector<PairwiseMatches> mixed = {result(0, 1, {match(0, 1)})};
  EXPECT_EQ(assertCondition([&] {
              matchSeparatedClasses(ClassMatchingStage::Fine, images, {{0, 1}}, 1, std::ref(stage), guides, mixed);
            }),
            "(ai == kMissingRow) == (bi == kMissingRow)");
  // A guide row beyond the guide image's keypoints is out of range.
  const std::vector<PairwiseMatches> beyond = {result(0, 1, {match(9, 1)})};
  EXPECT_THROW(
      matchSeparatedClasses(ClassMatchingStage::Fine, images, {{0, 1}}, 1, std::ref(stage), guides, beyond),
      std::out_of_range);
}

// What the callback returns is checked: unrequested pairs, a pair twice in one pass, a negative basic
// score and a match repeated across the union stop the call. Exceptions of the callback pass through.
TEST(ClassSeparatedMatchingTest, CallbackResultsAreChecked) {
  const std::vector<ImageMatchingData> images = {image(0, {kPerson, kBackground}), image(1, {kPerson, kBackground}),
                                                 image(2, {kPerson, kBackground})};
  const auto returning = [](std::vector<PairwiseMatches> fixed) {
    return [fixed](const ClassMatchingPass&) { return fixed; };
  };
  EXPECT_EQ(assertCondition([&] {
              matchSeparatedClasses(ClassMatchingStage::Coarse, images, {{0, 1}}, 1, returning({result(0, 2, {})}));
            }),
            "found != pair_rows.end() && !seen.at(found->second)");
  EXPECT_EQ(assertCondition([&] {
              matchSeparatedClasses(ClassMatchingStage::Coarse, images, {{0, 1}}, 1,
                                    returning({result(0, 1, {}), result(0, 1, {})}));
            }),
            "found != pair_rows.end() && !seen.at(found->second)");
  EXPECT_EQ(assertCondition([&] {
              matchSeparatedClasses(ClassMatchingStage::Basic, images, {{0, 1}}, 1, returning({result(0, 1, {}, -1)}));
            }),
            "result.selection_score >= 0 && result.selection_score <= std::numeric_limits<int>::max() - out.selection_score");
  EXPECT_EQ(assertCondition([&] {
              matchSeparatedClasses(ClassMatchingStage::Basic, images, {{0, 1}}, 1,
                                    returning({result(0, 1, {}, std::numeric_limits<int>::max())}));
            }),
            "result.selection_score >= 0 && result.selection_score <= std::numeric_limits<int>::max() - out.selection_score");
  EXPECT_EQ(assertCondition([&] {
              matchSeparatedClasses(ClassMatchingStage::Coarse, images, {{0, 1}}, 1,
                                    returning({result(0, 1, {match(0, 0), match(0, 0)})}));
            }),
            "std::adjacent_find(out.matches.begin(), out.matches.end(), [&](const auto& a,const auto& b) { return key(a)==key(b); }) == out.matches.end()");
  EXPECT_THROW(matchSeparatedClasses(ClassMatchingStage::Coarse, images, {{0, 1}}, 1,
                                     [](const ClassMatchingPass&) -> std::vector<PairwiseMatches> {
                                       throw std::runtime_error("processing canceled");
                                     }),
               std::runtime_error);
}

// Preconditions and image checks: threshold, callback, basic order, pair form; unclassified or invalid
// flags of an active image (inactive images are not checked); masks; descriptors that do not match the
// keypoints.
TEST(ClassSeparatedMatchingTest, InvalidInputIsAnAssertion) {
  const std::vector<ImageMatchingData> images = {image(0, {kPerson}), image(1, {kPerson}), image(2, {kPerson}),
                                                 image(3, {2U})};
  DiagonalStage stage{{}, {}};
  const std::string precondition =
      "minimum_pair_support > 0 && match && (stage == ClassMatchingStage::Basic || stage == "
      "ClassMatchingStage::Coarse || stage == ClassMatchingStage::Fine) && (stage != ClassMatchingStage::Basic || "
      "std::is_sorted(pairs.begin(), pairs.end()))";
  EXPECT_EQ(assertCondition([&] { matchSeparatedClasses(ClassMatchingStage::Coarse, images, {}, 0, std::ref(stage)); }),
            precondition);
  EXPECT_EQ(assertCondition([&] { matchSeparatedClasses(ClassMatchingStage::Coarse, images, {}, 1, nullptr); }),
            precondition);
  EXPECT_EQ(assertCondition([&] {
              matchSeparatedClasses(ClassMatchingStage::Basic, images, {{0, 2}, {0, 1}}, 1, std::ref(stage));
            }),
            precondition);
  for (const std::vector<ImageIndexPair>& pairs :
       std::vector<std::vector<ImageIndexPair>>{{{1, 0}}, {{1, 1}}, {{0, 4}}, {{0, 1}, {0, 1}}}) {
    EXPECT_EQ(assertCondition([&] { matchSeparatedClasses(ClassMatchingStage::Coarse, images, pairs, 1, std::ref(stage)); }),
              "a < b && b < features.size() && inserted");
  }
  // Image 3 (flag 2) is not part of the pair: not checked.
  EXPECT_NO_THROW(capturedStdout([&] { matchSeparatedClasses(ClassMatchingStage::Coarse, images, {{0, 1}}, 1, std::ref(stage)); }));
  EXPECT_EQ(assertCondition([&] { matchSeparatedClasses(ClassMatchingStage::Coarse, images, {{0, 3}}, 1, std::ref(stage)); }),
            "validKeypointSemanticFlags(value)");

  std::vector<ImageMatchingData> unclassified = images;
  unclassified[1].semantic_flags = {0U};
  EXPECT_EQ(assertCondition([&] { matchSeparatedClasses(ClassMatchingStage::Coarse, unclassified, {{0, 1}}, 1, std::ref(stage)); }),
            "(value & kKeypointPersonClassified) != 0U");
  std::vector<ImageMatchingData> no_flags = images;
  no_flags[1].semantic_flags.clear();
  EXPECT_EQ(assertCondition([&] { matchSeparatedClasses(ClassMatchingStage::Coarse, no_flags, {{0, 1}}, 1, std::ref(stage)); }),
            "flags.size() == row_count && (required_flags & ~kKnownKeypointSemanticFlags) == 0U");
  const std::string image_check =
      "(!copy_descriptors || from.descriptorCount() == from.keypoints.size()) && from.basic_bucket_membership_masks.empty()";
  std::vector<ImageMatchingData> masked = images;
  masked[0].basic_bucket_membership_masks = {1U};
  EXPECT_EQ(assertCondition([&] { matchSeparatedClasses(ClassMatchingStage::Coarse, masked, {{0, 1}}, 1, std::ref(stage)); }),
            image_check);
  std::vector<ImageMatchingData> short_descriptors = images;
  short_descriptors[0].descriptors_binary_packed.clear();
  EXPECT_EQ(assertCondition([&] { matchSeparatedClasses(ClassMatchingStage::Coarse, short_descriptors, {{0, 1}}, 1, std::ref(stage)); }),
            image_check);
}

}  // namespace
}  // namespace halvestra::algorithms
