#include "project/project_format/splat_meta_xml.h"

#include <gtest/gtest.h>

#include <string>

#include "project/project_format/manifest_golden_records.h"
#include "project/project_format/product_manifest_golden_records.h"

namespace halvestra::format {
namespace {

using namespace halvestra::format::testing;
using domain::SplatMeta;

TEST(SplatMetaXmlTest, MinimalRecord) {
  SplatMeta meta;
  meta.id = "splat_0002";
  meta.name = "Gate";
  meta.gaussiansPath = "assets/s/g.bin";
  meta.gaussiansSha256 = std::string(64, 'a');
  const std::string text = splatMetaToXml(meta);
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Splat\n"
            "    fileType=\"quorvine.splat.meta\"\n"
            "    formatVersion=\"2\"\n"
            "    id=\"splat_0002\"\n"
            "    name=\"Gate\"\n"
            "    sourceAlignmentId=\"\"\n"
            "    gaussianCount=\"0\"\n"
            "    active=\"false\">\n"
            "    <History formatVersion=\"1\">\n"
            "    </History>\n"
            "    <Gaussians\n"
            "        path=\"assets/s/g.bin\"\n"
            "        formatVersion=\"1\"\n"
            "        sha256=\"" + std::string(64, 'a') + "\" />\n"
            "</Splat>\n");
  EXPECT_EQ(parseSplatMetaXml(text), meta);
}

TEST(SplatMetaXmlTest, DepthMapSourceIsWrittenAsAPair) {
  SplatMeta meta = goldenSplatMetaV2();
  meta.sourceDepthMapsFingerprint.clear();
  const std::string text = splatMetaToXml(meta);
  EXPECT_NE(text.find("    sourceDepthMapsFingerprint=\"\"\n"), std::string::npos);
  EXPECT_EQ(parseSplatMetaXml(text), meta);
  meta = goldenSplatMetaV2();
  meta.sourceDepthMapsId.clear();
  EXPECT_EQ(parseSplatMetaXml(splatMetaToXml(meta)), meta);
}

TEST(SplatMetaXmlTest, PathsAreWrittenAsTheyStand) {
  SplatMeta meta = goldenSplatMetaV1();
  meta.gaussiansPath = "assets\\s\\g.bin";
  const std::string text = splatMetaToXml(meta);
  EXPECT_NE(text.find("path=\"assets\\s\\g.bin\""), std::string::npos);
  EXPECT_EQ(parseSplatMetaXml(text), meta);
}

TEST(SplatMetaXmlTest, VersionsHistoryAndPacks) {
  const std::string v1 = readManifestFixture("splat_meta_v1.xml");
  const std::string v2 = readManifestFixture("splat_meta_v2.xml");
  const std::string history = v2.substr(v2.find("    <History"), v2.find("    <Gaussians") - v2.find("    <History"));
  const std::string deletedMask = v2.substr(v2.find("    <DeletedMask"), v2.find("    <EditLog") - v2.find("    <DeletedMask"));

  // A History element in a version 1 manifest is not read.
  const auto v1WithHistory = parseSplatMetaXml(replaced(v1, "    <Gaussians", history + "    <Gaussians"));
  ASSERT_TRUE(v1WithHistory.has_value());
  EXPECT_TRUE(v1WithHistory->history.empty());

  const struct {
    const char* why;
    std::string text;
  } rejected[] = {
      {"two History elements", replaced(v2, history, history + history)},
      {"a self-closing History", replaced(v2, history, "    <History formatVersion=\"1\" />\n")},
      {"History version 2", replaced(v2, "<History formatVersion=\"1\">", "<History formatVersion=\"2\">")},
      {"History without version", replaced(v2, "<History formatVersion=\"1\">", "<History>")},
      {"two parameters of one impact sharing a key", replaced(v2, "key=\"profile\"", "key=\"iterations\"")},
      {"a parameter with an empty key", replaced(v2, "key=\"profile\"", "key=\"\"")},
      {"a parameter without value", replaced(v2, " value=\"30000\"", "")},
      {"an impact without timestamp", replaced(v2, " timestampUtc=\"2026-03-14T09:26:53Z\"", "")},
      {"an impact count of 2^32", replaced(v2, "gaussianCountAfter=\"1500000\"", "gaussianCountAfter=\"4294967296\"")},
      {"a DeletedMask without sha256",
       replaced(v2, "\n        sha256=\"785f3ec7eb32f30b90cd0fcf3657d388b5ff4297f2f9716ff66e9b69c05ddd09\"", "")},
      {"two EditLog elements", replaced(v2, "</Splat>", "    <EditLog path=\"\" formatVersion=\"1\" sha256=\"\" />\n</Splat>")},
      {"no Gaussians", replaced(v1, "<Gaussians", "<Gaussian")},
      {"two Gaussians", replaced(v2, deletedMask, replaced(deletedMask, "DeletedMask", "Gaussians"))},
      {"a Gaussians format version of 2^32", replaced(v1, "formatVersion=\"1\"\n        sha256", "formatVersion=\"4294967296\"\n        sha256")},
      {"version 3", replaced(v2, "formatVersion=\"2\"\n    id", "formatVersion=\"3\"\n    id")},
      {"no name", replaced(v1, "\n    name=\"\"", "")},
      {"a depth-map fingerprint without its id", replaced(v2, "\n    sourceDepthMapsId=\"depthmaps_0001\"", "")},
  };
  for (const auto& c : rejected) {
    EXPECT_EQ(parseSplatMetaXml(c.text), std::nullopt) << c.why;
  }

  // Self-closing impacts are not seen; active is true only for "true".
  const auto selfClosingImpact = parseSplatMetaXml(
      replaced(v2, "    </History>", "        <Impact kind=\"cloned\" timestampUtc=\"\" gaussianCountAfter=\"1\" />\n    </History>"));
  ASSERT_TRUE(selfClosingImpact.has_value());
  EXPECT_EQ(selfClosingImpact->history, goldenSplatMetaV2().history);
  for (const char* active : {"TRUE", "1", "yes", ""}) {
    const auto read = parseSplatMetaXml(replaced(v2, "active=\"true\"", std::string("active=\"") + active + "\""));
    ASSERT_TRUE(read.has_value()) << active;
    EXPECT_FALSE(read->active) << active;
  }
  EXPECT_FALSE(parseSplatMetaXml(replaced(v2, "\n    active=\"true\"", "\n    x=\"\""))->active);
}

}  // namespace
}  // namespace halvestra::format
