#include "gui/interchange/exchanged_image_names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/failure_text.h"

namespace halvestra::gui {
namespace {

using halvestra::testing::thrownText;

ExchangeImageRecord photo(std::string displayName, std::string originalPath, std::string projectRelativePath = {}) {
  return {std::move(displayName), std::move(originalPath), std::move(projectRelativePath), false};
}

ExchangeImageRecord frame(std::string displayName, std::string videoPath, std::string projectRelativePath) {
  return {std::move(displayName), std::move(videoPath), std::move(projectRelativePath), true};
}

std::string noMatch(const std::string& label, const std::string& name) {
  return label + " image '" + name + "' does not match current project media";
}
std::string ambiguous(const std::string& label, const std::string& name) {
  return label + " image name '" + name + "' is ambiguous in current project media";
}

// The index the single name resolves to, or the error text.
std::string resolve(const std::vector<ExchangeImageRecord>& images, const std::string& name, bool extensionless = false) {
  try {
    const std::vector<std::string> names{name};
    return std::to_string(matchExchangedImageNames(names, images, "COLMAP", extensionless).at(0));
  } catch (const std::runtime_error& error) {
    return error.what();
  }
}

TEST(ExchangedImageNameTest, Normalizes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"IMG.JPG", "IMG.JPG"},         {"./IMG.JPG", "IMG.JPG"},    {".\\IMG.JPG", "IMG.JPG"},
      {"././IMG.JPG", "IMG.JPG"},     {"a\\\\b//c", "a/b/c"},       {"//server/x", "/server/x"},
      {".//a", "/a"},                 {"./", ""},                    {".", "."},
      {"a/./b/../c/", "a/./b/../c/"}, {"A b.JPG", "A b.JPG"},       {"", ""},
  };
  for (const auto& [name, normalized] : cases) {
    EXPECT_EQ(normalizeExchangedImageName(name), normalized) << name;
  }
  EXPECT_EQ(lastExchangedNameElement("d\\set1\\IMG.JPG"), "IMG.JPG");
  EXPECT_EQ(lastExchangedNameElement("IMG.JPG"), "IMG.JPG");
  EXPECT_EQ(lastExchangedNameElement("dir/"), "");
}

TEST(ExchangedImageNameTest, RemovesTheExtensionOfTheLastElement) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"IMG_0001.JPG", "IMG_0001"}, {"d/x.tar.gz", "d/x.tar"}, {"d.v/x", "d.v/x"},      {".hidden", ".hidden"},
      {"d/.hidden", "d/.hidden"},   {"..", ".."},            {"d/..", "d/.."},         {"name.", "name"},
      {"a.jpg:stream", "a"},        {"x/a:b.jpg", "x/a"},        {"a:b.jpg", "a:b"},         {"C:IMG.JPG", "C:IMG"},   {"C:/x/IMG.JPG", "C:/x/IMG"},
      {"noext", "noext"},           {"", ""},
  };
  for (const auto& [name, bare] : cases) {
    EXPECT_EQ(removeExchangedNameExtension(name), bare) << name;
  }
}

TEST(ExchangedImageNameTest, MatchesByFullNameOnlyWithExactBytes) {
  const std::vector<ExchangeImageRecord> images = {photo("IMG_0001.JPG", "/in/IMG_0001.JPG"),
                                                   photo("IMG_0002.JPG", "/in/IMG_0002.JPG")};
  for (const char* name : {"IMG_0001.JPG", "./IMG_0001.JPG", ".\\IMG_0001.JPG", "././IMG_0001.JPG"}) {
    EXPECT_EQ(resolve(images, name), "0") << name;
  }
  EXPECT_EQ(resolve(images, "img_0001.jpg"), noMatch("COLMAP", "img_0001.jpg"));
  EXPECT_EQ(resolve(images, ""), noMatch("COLMAP", ""));
  EXPECT_EQ(resolve(images, "/in/IMG_0002.JPG"), "1");
}

TEST(ExchangedImageNameTest, MatchesPathSuffixesOnElementBoundaries) {
  const std::vector<ExchangeImageRecord> images = {photo("IMG_0001.JPG", "D:\\shoot\\set1\\IMG_0001.JPG"),
                                                   photo("IMG_0002.JPG", "D:\\shoot\\set1\\IMG_0002.JPG")};
  EXPECT_EQ(resolve(images, "set1/IMG_0001.JPG"), "0");
  EXPECT_EQ(resolve(images, "set1\\IMG_0001.JPG"), "0");
  EXPECT_EQ(resolve(images, "shoot//set1/IMG_0002.JPG"), "1");
  EXPECT_EQ(resolve(images, "et1/IMG_0001.JPG"), noMatch("COLMAP", "et1/IMG_0001.JPG"));
  // A name with a folder never falls back to its base name.
  EXPECT_EQ(resolve(images, "other/IMG_0001.JPG"), noMatch("COLMAP", "other/IMG_0001.JPG"));
}

TEST(ExchangedImageNameTest, RefusesAmbiguousNames) {
  const std::vector<ExchangeImageRecord> images = {photo("IMG_0001.JPG", "/a/set1/IMG_0001.JPG"),
                                                   photo("IMG_0001.JPG", "/a/set2/IMG_0001.JPG")};
  EXPECT_EQ(resolve(images, "IMG_0001.JPG"), ambiguous("COLMAP", "IMG_0001.JPG"));
  EXPECT_EQ(resolve(images, "set1/IMG_0001.JPG"), "0");
  EXPECT_EQ(resolve(images, "a/set2/IMG_0001.JPG"), "1");

  const std::vector<std::string> twice = {"set1/IMG_0001.JPG", "set1/IMG_0001.JPG"};
  EXPECT_EQ(thrownText<std::runtime_error>([&] { matchExchangedImageNames(twice, images, "Bundler", false); }),
            ambiguous("Bundler", "set1/IMG_0001.JPG"));
  const std::vector<std::string> sameImage = {"set2/IMG_0001.JPG", "/a/set2/IMG_0001.JPG"};
  EXPECT_EQ(thrownText<std::runtime_error>([&] { matchExchangedImageNames(sameImage, images, "Bundler", false); }),
            ambiguous("Bundler", "/a/set2/IMG_0001.JPG"));
  const std::vector<std::string> both = {"set2/IMG_0001.JPG", "set1\\IMG_0001.JPG"};
  EXPECT_EQ(matchExchangedImageNames(both, images, "Bundler", false), (std::vector<std::uint64_t>{1, 0}));
}

TEST(ExchangedImageNameTest, VideoFramesMatchOnlyByTheirOwnNames) {
  const std::vector<ExchangeImageRecord> images = {frame("clip_000001.jpg", "/v/clip.mp4", "frames/clip_000001.jpg"),
                                                   frame("clip_000002.jpg", "/v/clip.mp4", "frames/clip_000002.jpg")};
  EXPECT_EQ(resolve(images, "clip.mp4"), noMatch("COLMAP", "clip.mp4"));
  EXPECT_EQ(resolve(images, "/v/clip.mp4"), noMatch("COLMAP", "/v/clip.mp4"));
  EXPECT_EQ(resolve(images, "clip_000002.jpg"), "1");
  EXPECT_EQ(resolve(images, "frames/clip_000001.jpg"), "0");
}

TEST(ExchangedImageNameTest, MatchesExtensionlessLabelsOnlyWhenAllowed) {
  std::vector<ExchangeImageRecord> images = {photo("IMG_0001.JPG", "/in/IMG_0001.JPG"),
                                             photo("IMG_0002.JPG", "/in/IMG_0002.JPG")};
  EXPECT_EQ(resolve(images, "IMG_0001", true), "0");
  EXPECT_EQ(resolve(images, "in/IMG_0002", true), "1");
  EXPECT_EQ(resolve(images, "IMG_0001", false), noMatch("COLMAP", "IMG_0001"));
  images.push_back(photo("IMG_0001.PNG", "/in/IMG_0001.PNG"));
  EXPECT_EQ(resolve(images, "IMG_0001", true), ambiguous("COLMAP", "IMG_0001"));
}

TEST(ExchangedImageNameTest, EmptyInputsGiveEmptyResults) {
  EXPECT_TRUE(matchExchangedImageNames({}, {}, "COLMAP", false).empty());
  const std::vector<ExchangeImageRecord> images = {photo("a.jpg", "/a.jpg")};
  EXPECT_TRUE(matchExchangedImageNames({}, images, "COLMAP", true).empty());
  const std::vector<std::string> names = {"a.jpg"};
  EXPECT_EQ(thrownText<std::runtime_error>([&] { matchExchangedImageNames(names, {}, "COLMAP", false); }),
            noMatch("COLMAP", "a.jpg"));
}

TEST(AlignmentFloatTest, NarrowsFiniteValuesWithinTheFloatRange) {
  EXPECT_EQ(toFiniteAlignmentFloat(3.4028234663852886e38, "x"), std::numeric_limits<float>::max());
  EXPECT_EQ(toFiniteAlignmentFloat(-3.4028234663852886e38, "x"), -std::numeric_limits<float>::max());
  EXPECT_EQ(toFiniteAlignmentFloat(0.1, "x"), 0.1F);
  for (const double value : {3.5e38, -3.5e38, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_EQ(thrownText<std::runtime_error>([&] { toFiniteAlignmentFloat(value, "COLMAP quaternion w"); }),
              "COLMAP quaternion w exceeds finite Alignment float range");
  }
}

TEST(SourcePathSuffixNameTest, UsesTheSmallestCommonDepth) {
  struct Case {
    const char* name;
    std::vector<ExchangeImageRecord> images;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"depth 1", {photo("1", "D:\\a\\IMG_1.JPG"), photo("2", "D:\\b\\IMG_2.JPG")}, {"IMG_1.JPG", "IMG_2.JPG"}},
      {"depth 2 for all",
       {photo("1", "D:\\cam1\\IMG_1.JPG"), photo("2", "D:\\cam2\\IMG_1.JPG"), photo("3", "D:\\cam2\\IMG_2.JPG")},
       {"cam1/IMG_1.JPG", "cam2/IMG_1.JPG", "cam2/IMG_2.JPG"}},
      {"the drive is an element", {photo("1", "C:\\x\\IMG_1.JPG"), photo("2", "D:\\x\\IMG_1.JPG")},
       {"C:/x/IMG_1.JPG", "D:/x/IMG_1.JPG"}},
      {"a shorter path contributes all it has", {photo("1", "/a/b/IMG.JPG"), photo("2", "IMG.JPG")},
       {"b/IMG.JPG", "IMG.JPG"}},
      {"video frames use their own names",
       {frame("f1.jpg", "/v/clip.mp4", "frames/f1.jpg"), frame("f2.jpg", "/v/clip.mp4", "")}, {"f1.jpg", "f2.jpg"}},
      {"empty paths use the display name", {photo("shown.jpg", "", ""), photo(".", "", ""), photo("/", "", "")},
       {"shown.jpg", ".", "/"}},
      {"dot elements are dropped", {photo("1", "/a/./b//IMG.JPG"), photo("2", "/c/b/IMG.JPG")},
       {"a/b/IMG.JPG", "c/b/IMG.JPG"}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uniqueSourcePathSuffixNames(c.images), c.expected) << c.name;
  }
}

TEST(SourcePathSuffixNameTest, RefusesTwoImagesOfOnePath) {
  const std::vector<ExchangeImageRecord> images = {photo("1", "D:\\a\\IMG.JPG"), photo("2", "D:/a//./IMG.JPG")};
  EXPECT_EQ(thrownText<std::runtime_error>([&] { uniqueSourcePathSuffixNames(images); }),
            "aligned project images do not have unique source path suffixes");
}

}  // namespace
}  // namespace halvestra::gui
