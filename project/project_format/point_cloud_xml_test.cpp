#include "project/project_format/point_cloud_xml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "base/core/rassert.h"
#include "project/project_format/manifest_golden_records.h"
#include "project/project_format/product_manifest_golden_records.h"

namespace halvestra::format {
namespace {

using namespace halvestra::format::testing;
using base::rassert::RuntimeAssertError;
using domain::PointCloudDescriptor;

// The condition text of the assertion the writer raises for the record, or "" when it writes it.
std::string writerAssertion(const PointCloudDescriptor& pointCloud) {
  try {
    (void)toXml(pointCloud);
  } catch (const RuntimeAssertError& error) {
    return error.condition() + " | " + error.message();
  }
  return "";
}

TEST(PointCloudXmlTest, WriterRules) {
  const std::string record =
      "pointCloud.formatVersion == kPointCloudFormatVersion && !pointCloud.id.empty() && !pointCloud.name.empty() && "
      "depthSource && !pointCloud.sourceAlignmentId.empty() && pointCloud.sourceAlignmentFingerprint.size() == 64U && "
      "!pointCloud.packPath.empty() && pointCloud.packFormatVersion > 0U && pointCloud.packSha256.size() == 64U && "
      "pointCloud.packSizeBytes > 0U && pointCloud.finestPointCount > 0U && pointCloud.storedPointCount >= "
      "pointCloud.finestPointCount && pointCloud.nodeCount > 0U && pointCloud.deterministicSeed == 2391U && "
      "!pointCloud.gpuBackend.empty() && !pointCloud.gpuDevice.empty()";
  const std::string bounds =
      "std::isfinite(pointCloud.boundsMinimum[axis]) && std::isfinite(pointCloud.boundsMaximum[axis]) && "
      "pointCloud.boundsMinimum[axis] <= pointCloud.boundsMaximum[axis]";
  const std::string parameters = "!parameter.key.empty() && keys.insert(parameter.key).second";
  const struct {
    const char* why;
    std::function<void(PointCloudDescriptor&)> change;
    std::string assertion;  // condition and values
  } cases[] = {
      {"version 1", [](auto& p) { p.formatVersion = 1; },
       record + " | pointcloud_0001 1 734003200 12000000 13714285 4681 2391"},
      {"seed 2392", [](auto& p) { p.deterministicSeed = 2392; },
       record + " | pointcloud_0001 2 734003200 12000000 13714285 4681 2392"},
      {"fewer stored than finest points", [](auto& p) { p.storedPointCount = 11999999; },
       record + " | pointcloud_0001 2 734003200 12000000 11999999 4681 2391"},
      {"a 63-character pack digest", [](auto& p) { p.packSha256.pop_back(); },
       record + " | pointcloud_0001 2 734003200 12000000 13714285 4681 2391"},
      {"a depth source without fingerprint", [](auto& p) { p.sourceDepthMapsFingerprint.clear(); },
       record + " | pointcloud_0001 2 734003200 12000000 13714285 4681 2391"},
      {"no alignment source", [](auto& p) { p.sourceAlignmentId.clear(); },
       record + " | pointcloud_0001 2 734003200 12000000 13714285 4681 2391"},
      {"no GPU device", [](auto& p) { p.gpuDevice.clear(); },
       record + " | pointcloud_0001 2 734003200 12000000 13714285 4681 2391"},
      {"a NaN minimum x", [](auto& p) { p.boundsMinimum[0] = std::nan(""); }, bounds + " | 0 nan 12.5"},
      {"minimum y above maximum y", [](auto& p) { p.boundsMinimum[1] = 2.0; }, bounds + " | 1 2 1e-05"},
      {"two parameters named seed", [](auto& p) { p.parameters = {{"seed", "1"}, {"seed", "2"}}; },
       parameters + " | seed 2"},
      {"a parameter without key", [](auto& p) { p.parameters = {{"", "1"}}; }, parameters + " |  1"},
      {"a parameter with an empty value", [](auto& p) { p.parameters = {{"seed", ""}}; }, ""},
  };
  for (const auto& c : cases) {
    PointCloudDescriptor pointCloud = goldenPointCloudV2();
    c.change(pointCloud);
    EXPECT_EQ(writerAssertion(pointCloud), c.assertion) << c.why;
    if (c.assertion.empty()) {
      EXPECT_EQ(parsePointCloudXml(toXml(pointCloud)), pointCloud) << c.why;
    }
  }
}

TEST(PointCloudXmlTest, TextHasNoDeclarationAndTwoSpaceIndentation) {
  const std::string text = toXml(goldenPointCloudV2());
  EXPECT_TRUE(text.starts_with("<PointCloud fileType="));
  EXPECT_TRUE(text.ends_with("  </Parameters>\n</PointCloud>\n"));
  PointCloudDescriptor withoutParameters = goldenPointCloudV2();
  withoutParameters.parameters.clear();
  EXPECT_NE(toXml(withoutParameters).find("  <Parameters>\n  </Parameters>\n"), std::string::npos);
}

TEST(PointCloudXmlTest, Versions) {
  const std::string v1 = readManifestFixture("point_cloud_v1.xml");
  const std::string v2 = readManifestFixture("point_cloud_v2.xml");
  // A version 1 text marked version 2 lacks the source kind and the alignment source.
  EXPECT_EQ(parsePointCloudXml(replaced(v1, "formatVersion=\"1\"", "formatVersion=\"2\"")), std::nullopt);
  // Version 1 does not look at the source kind or check the alignment source.
  const auto loose = parsePointCloudXml(replaced(v1, " deterministicSeed",
                                                 " sourceKind=\"photos\" sourceAlignmentId=\"\" "
                                                 "sourceAlignmentFingerprint=\"short\" deterministicSeed"));
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ(loose->formatVersion, 2U);
  EXPECT_EQ(loose->sourceAlignmentFingerprint, "short");
  EXPECT_EQ(parsePointCloudXml(replaced(v2, "sourceKind=\"depth_maps\"", "sourceKind=\"photos\"")), std::nullopt);
}

TEST(PointCloudXmlTest, ReaderRejections) {
  const std::string text = readManifestFixture("point_cloud_v2.xml");
  const std::string bounds = "  <Bounds minX=\"-12.5\" minY=\"-3.25\" minZ=\"0\" maxX=\"12.5\" "
                             "maxY=\"1.0000000000000001e-05\" maxZ=\"0.10000000000000001\" />\n";
  const struct {
    const char* why;
    std::string text;
  } cases[] = {
      {"two Bounds elements", replaced(text, bounds, bounds + bounds)},
      {"no Bounds", replaced(text, bounds, "")},
      {"two Pack elements", replaced(text, "  <Statistics", "  <Pack path=\"p\" formatVersion=\"1\" sha256=\"" +
                                                              std::string(64, 'a') + "\" sizeBytes=\"1\" />\n  <Statistics")},
      {"an empty pack", replaced(text, "sizeBytes=\"734003200\"", "sizeBytes=\"0\"")},
      {"pack version 0", replaced(text, "formatVersion=\"1\" sha256", "formatVersion=\"0\" sha256")},
      {"pack version 2^32", replaced(text, "formatVersion=\"1\" sha256", "formatVersion=\"4294967296\" sha256")},
      {"a pack digest of 65 characters", replaced(text, "sha256=\"f5ca", "sha256=\"ff5ca")},
      {"an empty pack path", replaced(text, "path=\"assets/p/dc_f5ca38f748a1_v1.vazoder\"", "path=\"\"")},
      {"an infinite maximum z", replaced(text, "maxZ=\"0.10000000000000001\"", "maxZ=\"inf\"")},
      {"minimum x above maximum x", replaced(text, "minX=\"-12.5\"", "minX=\"13\"")},
      {"a missing minimum", replaced(text, " minY=\"-3.25\"", "")},
      {"no finest points", replaced(text, "finestPoints=\"12000000\"", "finestPoints=\"0\"")},
      {"fewer stored than finest points", replaced(text, "storedPoints=\"13714285\"", "storedPoints=\"11999999\"")},
      {"no nodes", replaced(text, "nodes=\"4681\"", "nodes=\"0\"")},
      {"seed 2392", replaced(text, "deterministicSeed=\"2391\"", "deterministicSeed=\"2392\"")},
      {"an empty name", replaced(text, "name=\"Harbour &amp; pier &quot;dense&quot;\"", "name=\"\"")},
      {"an empty GPU back end", replaced(text, "gpuBackend=\"mixed_enabled_preferences\"", "gpuBackend=\"\"")},
      {"a depth fingerprint of 63 characters", replaced(text, "sourceDepthMapsFingerprint=\"9", "sourceDepthMapsFingerprint=\"")},
      {"an alignment fingerprint of 63 characters", replaced(text, "sourceAlignmentFingerprint=\"4", "sourceAlignmentFingerprint=\"")},
      {"two parameters with one key", replaced(text, "key=\"note\"", "key=\"limit.points\"")},
      {"a parameter outside the container with a repeated key",
       replaced(text, "</PointCloud>", "<Parameter key=\"note\" value=\"x\" />\n</PointCloud>")},
      {"no closing tag", replaced(text, "</PointCloud>", "")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsePointCloudXml(c.text), std::nullopt) << c.why;
  }
  // Fingerprints are checked for their length only (of the unescaped text).
  const auto anyText =
      parsePointCloudXml(replaced(text, "sourceAlignmentFingerprint=\"4523540f", "sourceAlignmentFingerprint=\"XYZ &lt;ABC"));
  ASSERT_TRUE(anyText.has_value());
  EXPECT_TRUE(anyText->sourceAlignmentFingerprint.starts_with("XYZ <ABC"));
}

}  // namespace
}  // namespace halvestra::format
