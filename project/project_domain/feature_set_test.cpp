#include "project/project_domain/feature_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace halvestra::store {
namespace {

using domain::CoordinatePackRef;
using domain::FeatureSet;
using domain::FeatureSetImage;

std::string digest(char c) { return std::string(64, c); }

// Two moments: m0 with two images, m1 with one.
FeatureSet temporalSet() {
  FeatureSet set;
  set.id = "features_0001";
  set.formatVersion = 2;
  set.keypointPackFormatVersion = 0;
  set.mediaCatalogSha256 = digest('a');
  set.sourceKeypointSha256 = digest('b');
  set.coordinatePacks = {{0, "m0", "assets/f/c0.bin", 2, 100, digest('c'), 2, 150},
                         {1, "m1", "assets/f/c1.bin", 1, 100, digest('d'), 1, 70}};
  set.images = {{"img_a", 0, 100, 0, "m0"}, {"img_b", 3, 50, 0, "m0"}, {"img_c", 7, 70, 1, "m1"}};
  return set;
}

TEST(FeatureSetTest, TemporalFeatureSetRules) {
  const struct {
    const char* why;
    std::function<void(FeatureSet&)> change;
    bool valid;
  } cases[] = {
      {"as built", [](FeatureSet&) {}, true},
      {"flags 3", [](FeatureSet& s) { s.sfmRequiredKeypointFlags = 3; }, true},
      {"flags 4", [](FeatureSet& s) { s.sfmRequiredKeypointFlags = 4; }, false},
      {"version 1", [](FeatureSet& s) { s.formatVersion = 1; }, false},
      {"no id", [](FeatureSet& s) { s.id.clear(); }, false},
      {"no images", [](FeatureSet& s) { s.images.clear(); }, false},
      {"no packs", [](FeatureSet& s) { s.coordinatePacks.clear(); }, false},
      {"an upper-case catalog digest", [](FeatureSet& s) { s.mediaCatalogSha256 = digest('A'); }, false},
      {"a 63-digit keypoint digest", [](FeatureSet& s) { s.sourceKeypointSha256.pop_back(); }, false},
      {"a keypoint pack path", [](FeatureSet& s) { s.keypointPackPath = "k.bin"; }, false},
      {"a keypoint pack digest", [](FeatureSet& s) { s.keypointPackSha256 = digest('e'); }, false},
      {"keypoint pack version 2", [](FeatureSet& s) { s.keypointPackFormatVersion = 2; }, false},
      {"a descriptor index", [](FeatureSet& s) { s.descriptorIndexPath = "d.xml"; }, false},
      {"a descriptor scalar type", [](FeatureSet& s) { s.descriptorScalarType = "fp16"; }, false},
      {"a descriptor digest", [](FeatureSet& s) { s.descriptorIndexSha256 = digest('e'); }, false},
      {"a descriptor dimension", [](FeatureSet& s) { s.descriptorDim = 128; }, false},
      {"packs out of moment order", [](FeatureSet& s) { std::swap(s.coordinatePacks[0], s.coordinatePacks[1]); }, false},
      {"a pack without moment id", [](FeatureSet& s) { s.coordinatePacks[1].timeMomentId.clear(); }, false},
      {"two packs of one moment id", [](FeatureSet& s) { s.coordinatePacks[1].timeMomentId = "m0"; }, false},
      {"a pack without path", [](FeatureSet& s) { s.coordinatePacks[0].path.clear(); }, false},
      {"two packs of one path", [](FeatureSet& s) { s.coordinatePacks[1].path = s.coordinatePacks[0].path; }, false},
      {"pack version 3", [](FeatureSet& s) { s.coordinatePacks[0].formatVersion = 3; }, false},
      {"pack version 0", [](FeatureSet& s) { s.coordinatePacks[0].formatVersion = 0; }, false},
      {"an empty pack", [](FeatureSet& s) { s.coordinatePacks[0].sizeBytes = 0; }, false},
      {"a pack digest of 65 digits", [](FeatureSet& s) { s.coordinatePacks[0].sha256 += 'c'; }, false},
      {"an image without id", [](FeatureSet& s) { s.images[1].imageId.clear(); }, false},
      {"two images of one id", [](FeatureSet& s) { s.images[2].imageId = "img_a"; }, false},
      {"equal ordinals", [](FeatureSet& s) { s.images[1].imageOrdinal = 0; }, false},
      {"decreasing ordinals", [](FeatureSet& s) { std::swap(s.images[0], s.images[1]); }, false},
      {"an image of a moment with no pack",
       [](FeatureSet& s) {
         s.images[2].momentOrdinal = 2;
         s.coordinatePacks[1].imageCount = 0;
       },
       false},
      {"an image naming another moment's id", [](FeatureSet& s) { s.images[2].timeMomentId = "m0"; }, false},
      {"a pack counting one image too many", [](FeatureSet& s) { s.coordinatePacks[0].imageCount = 3; }, false},
      {"a pack with images but none listed",
       [](FeatureSet& s) {
         s.images.pop_back();
       },
       false},
      {"retained rows equal to the keypoints", [](FeatureSet& s) { s.coordinatePacks[0].retainedRowCount = 150; }, true},
      {"more retained rows than keypoints", [](FeatureSet& s) { s.coordinatePacks[0].retainedRowCount = 151; }, false},
      {"retained rows near 2^64",
       [](FeatureSet& s) { s.coordinatePacks[1].retainedRowCount = std::numeric_limits<std::uint64_t>::max(); }, false},
  };
  for (const auto& c : cases) {
    FeatureSet set = temporalSet();
    c.change(set);
    EXPECT_EQ(validTemporalFeatureSet(set), c.valid) << c.why;
  }
}

}  // namespace
}  // namespace halvestra::store
