// The feature set and descriptor index manifests.
#include "project/project_format/feature_set_xml.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "project/project_format/manifest_golden_records.h"
#include "project/project_format/product_manifest_golden_records.h"

namespace halvestra::format {
namespace {

using namespace halvestra::format::testing;

TEST(FeatureSetXmlTest, RequiredKeypointFlags) {
  domain::FeatureSet set = goldenFeatureSetV1();
  set.sfmRequiredKeypointFlags = 0;
  const std::string withoutFlags = featureSetToXml(set);
  EXPECT_EQ(withoutFlags.find("sfmRequiredKeypointFlags"), std::string::npos);
  EXPECT_EQ(parseFeatureSetXml(withoutFlags), set);
  set.sfmRequiredKeypointFlags = 3;
  EXPECT_EQ(parseFeatureSetXml(featureSetToXml(set)), set);
  set.sfmRequiredKeypointFlags = 4;
  EXPECT_EQ(featureSetToXml(set), "");

  const std::string text = readManifestFixture("feature_set_v1.xml");
  for (const char* flags : {"4", "18446744073709551616", "", "x", "-1"}) {
    const std::string changed = replaced(text, "sfmRequiredKeypointFlags=\"1\"",
                                         std::string("sfmRequiredKeypointFlags=\"") + flags + "\"");
    EXPECT_EQ(parseFeatureSetXml(changed), std::nullopt) << flags;
  }
}

TEST(FeatureSetXmlTest, OrdinarySetDefaultsAndSkippedImages) {
  const std::string text = readManifestFixture("feature_set_v1.xml");
  const std::string keypoints = text.substr(text.find("    <Keypoints"), text.find("    <Descriptors") -
                                                                             text.find("    <Keypoints"));
  const auto withoutKeypoints = parseFeatureSetXml(replaced(text, keypoints, ""));
  ASSERT_TRUE(withoutKeypoints.has_value());
  EXPECT_EQ(withoutKeypoints->keypointPackFormatVersion, 2U);
  EXPECT_EQ(withoutKeypoints->keypointPackPath, "");

  const auto withoutPackVersion = parseFeatureSetXml(replaced(text, "        formatVersion=\"2\"\n", ""));
  ASSERT_TRUE(withoutPackVersion.has_value());
  EXPECT_EQ(withoutPackVersion->keypointPackFormatVersion, 1U);

  const auto skipped = parseFeatureSetXml(replaced(text, "keypointCount=\"0\"", ""));
  ASSERT_TRUE(skipped.has_value());
  domain::FeatureSet expected = goldenFeatureSetV1();
  expected.images.erase(expected.images.begin() + 1);
  EXPECT_EQ(*skipped, expected);

  const std::string images = "    <Images>";
  const auto withoutImages =
      parseFeatureSetXml(text.substr(0, text.find(images)) + "</FeatureSet>\n");
  ASSERT_TRUE(withoutImages.has_value());
  EXPECT_TRUE(withoutImages->images.empty());
}

TEST(FeatureSetXmlTest, OrdinarySetAlwaysWritesItsKeypointsAndOnlyAnIndexItHas) {
  domain::FeatureSet set;
  set.id = "bare";
  const std::string text = featureSetToXml(set);
  EXPECT_NE(text.find("    <Keypoints\n        path=\"\"\n        formatVersion=\"2\"\n"
                      "        keypointScalarType=\"float32\"\n        />\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("sha256"), std::string::npos);
  EXPECT_EQ(text.find("<Descriptors"), std::string::npos);
  EXPECT_EQ(parseFeatureSetXml(text), set);
}

TEST(FeatureSetXmlTest, TemporalSetKeepsItsMomentsAndRefusesEveryFault) {
  const domain::FeatureSet set = goldenFeatureSetV2();
  const auto read = parseFeatureSetXml(featureSetToXml(set));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->keypointPackFormatVersion, 0U);
  EXPECT_EQ(read->images[2].momentOrdinal, 1U);
  EXPECT_EQ(read->images[2].timeMomentId, "moment_0001");

  domain::FeatureSet invalid = set;
  invalid.coordinatePacks[0].imageCount = 3;
  EXPECT_EQ(featureSetToXml(invalid), "");

  const std::string text = readManifestFixture("feature_set_v2.xml");
  const std::string images = text.substr(text.find("    <Images>"), text.find("</FeatureSet>") - text.find("    <Images>"));
  const struct {
    const char* why;
    std::string text;
  } rejected[] = {
      {"a Keypoints element",
       replaced(text, "    <Images>", "    <Keypoints path=\"k.bin\" formatVersion=\"2\" />\n    <Images>")},
      {"a Descriptors element",
       replaced(text, "    <Images>", "    <Descriptors indexPath=\"d.xml\" scalarType=\"fp16\" />\n    <Images>")},
      {"two Images elements", replaced(text, images, images + images)},
      {"no Images element", replaced(text, images, "")},
      {"no TemporalCoordinates", replaced(text, "<TemporalCoordinates ", "<Temporal ")},
      {"an image without keypointCount", replaced(text, "keypointCount=\"4000\"", "")},
      {"an image without momentOrdinal", replaced(text, "keypointCount=\"4000\" momentOrdinal=\"0\"", "keypointCount=\"4000\"")},
      {"an image ordinal of 2^32", replaced(text, "imageOrdinal=\"2\"", "imageOrdinal=\"4294967296\"")},
      {"a keypoint count of 2^32", replaced(text, "keypointCount=\"4500\"", "keypointCount=\"4294967296\"")},
      {"a moment ordinal of 2^32 + 1",
       replaced(text, "keypointCount=\"4500\" momentOrdinal=\"1\"", "keypointCount=\"4500\" momentOrdinal=\"4294967297\"")},
      {"a pack without retainedRowCount", replaced(text, " retainedRowCount=\"0\"", "")},
      {"a pack image count of 2^32 + 1", replaced(text, "imageCount=\"1\"", "imageCount=\"4294967297\"")},
      {"a pack that fails the temporal rule", replaced(text, "imageCount=\"2\"", "imageCount=\"3\"")},
      {"a media catalog digest in upper case", replaced(text, "e7f6c011776e8db7", "E7F6C011776E8DB7")},
  };
  for (const auto& c : rejected) {
    EXPECT_EQ(parseFeatureSetXml(c.text), std::nullopt) << c.why;
  }

  const std::string v1 = readManifestFixture("feature_set_v1.xml");
  EXPECT_EQ(parseFeatureSetXml(replaced(v1, "    <Images>",
                                        "    <TemporalCoordinates mediaCatalogSha256=\"\">\n"
                                        "    </TemporalCoordinates>\n    <Images>")),
            std::nullopt);
  EXPECT_EQ(parseFeatureSetXml(replaced(v1, "formatVersion=\"1\"", "formatVersion=\"3\"")), std::nullopt);
}

TEST(DescriptorIndexXmlTest, VersionsScalarTypeAndSkippedEntries) {
  const std::string text = readManifestFixture("descriptor_index.xml");
  for (const std::string& rejected :
       {replaced(text, "formatVersion=\"1\"\n    featureSetId", "formatVersion=\"2\"\n    featureSetId"),
        replaced(text, "scalarType=\"fp16\"", "scalarType=\"fp32\""),
        replaced(text, "scalarType=\"fp16\"", ""), replaced(text, "featureSetId=\"features_0001\"", ""),
        replaced(text, "descriptorDim=\"128\">", ">"), replaced(text, "</DescriptorIndex>", "")}) {
    EXPECT_EQ(parseDescriptorIndexXml(rejected), std::nullopt) << rejected;
  }

  domain::DescriptorIndex expected = goldenDescriptorIndex();
  const auto withoutSha =
      parseDescriptorIndexXml(replaced(text, "\n            sha256=\"4fc82b26aecb47d2868c4efbe3581732a3e7cbcc6c2efb32062c08170a05eeb8\"", ""));
  ASSERT_TRUE(withoutSha.has_value());
  expected.archives.pop_back();
  EXPECT_EQ(*withoutSha, expected);

  expected = goldenDescriptorIndex();
  const auto withoutCrc = parseDescriptorIndexXml(replaced(text, "\n            crc32=\"0\"", ""));
  ASSERT_TRUE(withoutCrc.has_value());
  expected.entries.erase(expected.entries.begin() + 1);
  EXPECT_EQ(*withoutCrc, expected);

  // No cross-check between entries and archives.
  expected = goldenDescriptorIndex();
  expected.entries[0].archiveId = "no_such_archive";
  expected.entries[1].imageOrdinal = expected.entries[0].imageOrdinal;
  EXPECT_EQ(parseDescriptorIndexXml(descriptorIndexToXml(expected)), expected);

  // Neither container is required.
  const auto bare = parseDescriptorIndexXml(
      "<DescriptorIndex fileType=\"quorvine.descriptor.index\" formatVersion=\"1\" featureSetId=\"\" "
      "scalarType=\"fp16\" descriptorDim=\"4294967296\"></DescriptorIndex>");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->archives.empty());
  EXPECT_TRUE(bare->entries.empty());
  EXPECT_EQ(bare->descriptorDim, 0U);  // the low 32 bits
}

}  // namespace
}  // namespace halvestra::format
