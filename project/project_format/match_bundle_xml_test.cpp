#include "project/project_format/match_bundle_xml.h"

#include <gtest/gtest.h>

#include <string>

#include "project/project_format/manifest_golden_records.h"
#include "project/project_format/product_manifest_golden_records.h"

namespace halvestra::format {
namespace {

using namespace halvestra::format::testing;

std::string withSampling(const std::string& momentCount, const std::string& complete, const std::string& keyMoments) {
  return replaced(readManifestFixture("match_bundle.xml"),
                  "<TemporalSampling momentCount=\"10\" complete=\"1\" keyMoments=\"0,4,9\" />",
                  "<TemporalSampling momentCount=\"" + momentCount + "\" complete=\"" + complete + "\" keyMoments=\"" +
                      keyMoments + "\" />");
}

TEST(MatchBundleXmlTest, TemporalSampling) {
  domain::MatchBundle bundle = goldenMatchBundle();
  bundle.momentCount = 0;
  bundle.keyMoments.clear();
  bundle.complete = false;
  const std::string withoutSampling = matchBundleToXml(bundle);
  EXPECT_EQ(withoutSampling.find("TemporalSampling"), std::string::npos);
  EXPECT_EQ(parseMatchBundleXml(withoutSampling), bundle);

  const struct {
    std::string momentCount, complete, keyMoments;
    bool accepted;
  } cases[] = {
      {"10", "1", "0,4,9", true},
      {"10", "0", "0,9", true},
      {"2", "1", "0,1", true},
      {"11", "1", "0,1,2,3,4,5,6,7,8,10", true},
      {"4294967295", "1", "0,4294967294", true},
      {"10", "1", "0,4,9,", false},
      {"10", "1", ",0,4,9", false},
      {"10", "1", "0, 4,9", false},
      {"10", "1", "0,+4,9", false},
      {"10", "1", "0,4,4,9", false},
      {"10", "1", "1,4,9", false},
      {"10", "1", "0,4,8", false},
      {"10", "1", "0,10", false},
      {"12", "1", "0,1,2,3,4,5,6,7,8,9,11", false},
      {"1", "1", "0", false},
      {"10", "1", "0", false},
      {"10", "1", "", false},
      {"4294967296", "1", "0,4294967295", false},
      {"10", "1", "0,4294967305,9", false},
      {"10", "true", "0,4,9", false},
      {"10", "2", "0,4,9", false},
  };
  for (const auto& c : cases) {
    const auto read = parseMatchBundleXml(withSampling(c.momentCount, c.complete, c.keyMoments));
    EXPECT_EQ(read.has_value(), c.accepted) << c.momentCount << " " << c.complete << " " << c.keyMoments;
    if (read && c.accepted) {
      EXPECT_EQ(matchBundleToXml(*read), withSampling(c.momentCount, c.complete, c.keyMoments));
    }
  }
  const std::string text = readManifestFixture("match_bundle.xml");
  const std::string line = "    <TemporalSampling momentCount=\"10\" complete=\"1\" keyMoments=\"0,4,9\" />\n";
  EXPECT_EQ(parseMatchBundleXml(replaced(text, line, line + line)), std::nullopt);
  EXPECT_EQ(parseMatchBundleXml(replaced(text, " complete=\"1\"", "")), std::nullopt);
}

TEST(MatchBundleXmlTest, TimingAndStatistics) {
  const std::string text = readManifestFixture("match_bundle.xml");
  const std::string timing = text.substr(text.find("    <Timing"), text.find("    <Statistics") - text.find("    <Timing"));
  const std::string statistics =
      text.substr(text.find("    <Statistics"), text.find("    <TemporalSampling") - text.find("    <Statistics"));

  const auto withoutTiming = parseMatchBundleXml(replaced(text, timing, ""));
  ASSERT_TRUE(withoutTiming.has_value());
  EXPECT_EQ(withoutTiming->detectionElapsedMs, 0U);
  EXPECT_EQ(withoutTiming->totalElapsedMs, 0U);

  const auto withoutStatistics = parseMatchBundleXml(replaced(text, statistics, ""));
  ASSERT_TRUE(withoutStatistics.has_value());
  EXPECT_FALSE(withoutStatistics->statistics.has_value());
  EXPECT_EQ(matchBundleToXml(*withoutStatistics).find("Statistics"), std::string::npos);

  const struct {
    const char* why;
    std::string text;
  } rejected[] = {
      {"total below the fine stage", replaced(text, "totalElapsedMs=\"95875\"", "totalElapsedMs=\"30499\"")},
      {"a timing attribute missing", replaced(text, "\n        quantizationElapsedMs=\"3125\"", "")},
      {"two valid Timing elements", replaced(text, timing, timing + timing)},
      {"coarse strong above weak", replaced(text, "coarseMedianStrongCameras=\"9\"", "coarseMedianStrongCameras=\"10\"")},
      {"no fineMedianKeypoints", replaced(text, "\n        fineMedianKeypoints=\"8192\"", "")},
      {"two Statistics elements", replaced(text, statistics, statistics + statistics)},
      {"version 2", replaced(text, "formatVersion=\"1\"\n    id", "formatVersion=\"2\"\n    id")},
      {"no id", replaced(text, "\n    id=\"matches_0001\"", "")},
  };
  for (const auto& c : rejected) {
    EXPECT_EQ(parseMatchBundleXml(c.text), std::nullopt) << c.why;
  }
  // The total may equal a stage.
  EXPECT_TRUE(parseMatchBundleXml(replaced(text, "totalElapsedMs=\"95875\"", "totalElapsedMs=\"41250\"")).has_value());
}

TEST(MatchBundleXmlTest, FaultyPacksAreDropped) {
  const std::string text = readManifestFixture("match_bundle.xml");
  const struct {
    const char* why;
    std::string text;
    std::size_t dropped;  // index of the pack that disappears
  } cases[] = {
      {"stage Fine", replaced(text, "stage=\"fine\"", "stage=\"Fine\""), 2},
      {"no sha256",
       replaced(text, "\n        sha256=\"8527a891e224136950ff32ca212b45bc93f69fbb801c3b1ebedac52775f99e61\"", ""), 0},
      {"a pair count that does not read", replaced(text, "pairCount=\"640\"", "pairCount=\"many\""), 1},
  };
  for (const auto& c : cases) {
    const auto read = parseMatchBundleXml(c.text);
    ASSERT_TRUE(read.has_value()) << c.why;
    domain::MatchBundle expected = goldenMatchBundle();
    expected.packs.erase(expected.packs.begin() + static_cast<std::ptrdiff_t>(c.dropped));
    EXPECT_EQ(*read, expected) << c.why;
  }
  // A pack's format version keeps its low 32 bits.
  const auto wide = parseMatchBundleXml(replaced(text, "formatVersion=\"2\"\n        pairCount=\"0\"",
                                                 "formatVersion=\"4294967298\"\n        pairCount=\"0\""));
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->packs[2].formatVersion, 2U);
}

}  // namespace
}  // namespace halvestra::format
