#include "project/project_domain/feature_set.h"

#include <limits>
#include <set>
#include <string_view>

#include "project/project_domain/sha256_text.h"

namespace halvestra::store {

namespace {

bool validPacks(const domain::FeatureSet& featureSet) {
  std::set<std::string_view> momentIds;
  std::set<std::string_view> paths;
  for (std::size_t i = 0; i < featureSet.coordinatePacks.size(); ++i) {
    const domain::CoordinatePackRef& pack = featureSet.coordinatePacks[i];
    if (pack.momentOrdinal != i || pack.timeMomentId.empty() || !momentIds.insert(pack.timeMomentId).second ||
        pack.path.empty() || !paths.insert(pack.path).second || (pack.formatVersion != 1 && pack.formatVersion != 2) ||
        pack.sizeBytes == 0 || pack.imageCount == 0 || !domain::isSha256DigestText(pack.sha256)) {
      return false;
    }
  }
  return true;
}

bool validImages(const domain::FeatureSet& featureSet) {
  const auto& packs = featureSet.coordinatePacks;
  std::vector<std::uint64_t> imagesPerMoment(packs.size(), 0);
  std::vector<std::uint64_t> keypointsPerMoment(packs.size(), 0);
  std::vector<bool> keypointsOverflow(packs.size(), false);
  std::set<std::string_view> imageIds;
  for (std::size_t i = 0; i < featureSet.images.size(); ++i) {
    const domain::FeatureSetImage& image = featureSet.images[i];
    if (image.imageId.empty() || !imageIds.insert(image.imageId).second ||
        (i > 0 && image.imageOrdinal <= featureSet.images[i - 1].imageOrdinal) ||
        image.momentOrdinal >= packs.size() || image.timeMomentId != packs[image.momentOrdinal].timeMomentId) {
      return false;
    }
    ++imagesPerMoment[image.momentOrdinal];
    std::uint64_t& keypoints = keypointsPerMoment[image.momentOrdinal];
    if (keypoints > std::numeric_limits<std::uint64_t>::max() - image.keypointCount) {
      keypointsOverflow[image.momentOrdinal] = true;
    }
    keypoints += image.keypointCount;
  }
  for (std::size_t m = 0; m < packs.size(); ++m) {
    if (imagesPerMoment[m] != packs[m].imageCount || keypointsOverflow[m] ||
        packs[m].retainedRowCount > keypointsPerMoment[m]) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool validTemporalFeatureSet(const domain::FeatureSet& featureSet) {
  return featureSet.sfmRequiredKeypointFlags < 4 && featureSet.formatVersion == domain::kTemporalFeatureSetFormatVersion &&
         !featureSet.id.empty() && !featureSet.images.empty() && !featureSet.coordinatePacks.empty() &&
         domain::isSha256DigestText(featureSet.mediaCatalogSha256) && domain::isSha256DigestText(featureSet.sourceKeypointSha256) &&
         featureSet.keypointPackPath.empty() && featureSet.keypointPackSha256.empty() &&
         featureSet.keypointPackFormatVersion == 0 && featureSet.descriptorIndexPath.empty() &&
         featureSet.descriptorScalarType.empty() && featureSet.descriptorIndexSha256.empty() &&
         featureSet.descriptorDim == 0 && validPacks(featureSet) && validImages(featureSet);
}

}  // namespace halvestra::store
