// What the product manifest writers refuse, and which texts their readers refuse, across the manifests.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/core/rassert.h"
#include "project/project_format/alignment_xml.h"
#include "project/project_format/depth_maps_xml.h"
#include "project/project_format/feature_set_xml.h"
#include "project/project_format/manifest_golden_records.h"
#include "project/project_format/point_cloud_xml.h"
#include "project/project_format/product_manifest_golden_records.h"
#include "project/project_format/splat_meta_xml.h"

namespace halvestra::format {
namespace {

using namespace halvestra::format::testing;
using base::rassert::RuntimeAssertError;

// How a writer refused: "invalid_argument: <message>", "assertion <code>: <condition> | <values>",
// "empty text", or "" when it returned a text.
std::string refusalOf(const std::function<std::string()>& write) {
  try {
    return write().empty() ? "empty text" : "";
  } catch (const RuntimeAssertError& error) {
    char code[32];
    std::snprintf(code, sizeof(code), "%016llx", static_cast<unsigned long long>(error.code()));
    return std::string("assertion ") + code + ": " + error.condition() + " | " + error.message();
  } catch (const std::invalid_argument& error) {
    return std::string("invalid_argument: ") + error.what();
  }
}

TEST(ProductManifestRefusalsTest, WritersRefuseWithoutReturningText) {
  domain::Alignment unownedPoints = goldenAlignmentV3();
  unownedPoints.temporalPointRanges.clear();
  domain::Alignment rangesInVersion2 = goldenAlignmentV2();
  rangesInVersion2.temporalPointRanges = {{0, rangesInVersion2.points3d, "moment_0000"}};
  domain::DepthMaps version3 = goldenDepthMapsV4();
  version3.formatVersion = 3;
  domain::DepthMaps pinholeFisheye = goldenDepthMapsV4();
  pinholeFisheye.cameras[1].raster.rasterSampling = "virtual_pinhole";
  pinholeFisheye.cameras[1].raster = {"equidistant", "virtual_pinhole", "radial_range", 0, 0, 0, 0, 0, 0, 0, 0, 0};
  domain::FeatureSet flags4 = goldenFeatureSetV1();
  flags4.sfmRequiredKeypointFlags = 4;
  domain::FeatureSet brokenTemporal = goldenFeatureSetV2();
  brokenTemporal.images[0].timeMomentId = "moment_0001";
  domain::PointCloudDescriptor pointCloudV1 = goldenPointCloudV2();
  pointCloudV1.formatVersion = 1;

  const struct {
    const char* why;
    std::function<std::string()> write;
    std::string refusal;
  } cases[] = {
      {"a v3 alignment with points and no ranges", [&] { return alignmentToXml(unownedPoints); },
       "invalid_argument: Invalid/versionless temporal point ownership"},
      {"a v2 alignment with ranges", [&] { return alignmentToXml(rangesInVersion2); },
       "invalid_argument: Invalid/versionless temporal point ownership"},
      {"depth maps of version 3", [&] { return toXml(version3); },
       "assertion 83dbe2bf7b961ed1: depthMaps.formatVersion == kDepthMapsFormatVersion | 3 4"},
      {"an equidistant camera sampled as a virtual pinhole", [&] { return toXml(pinholeFisheye); },
       "assertion 2ec9c039e2711ef0: domain::validDepthMapRasterContract(camera.raster) | "
       "cam_0002 equidistant virtual_pinhole radial_range"},
      {"a feature set requiring flag bit 2", [&] { return featureSetToXml(flags4); }, "empty text"},
      {"a temporal feature set naming the wrong moment", [&] { return featureSetToXml(brokenTemporal); }, "empty text"},
      {"a point cloud of version 1", [&] { return toXml(pointCloudV1); },
       "assertion 9197ef4696ba9b9a: pointCloud.formatVersion == kPointCloudFormatVersion && !pointCloud.id.empty() && "
       "!pointCloud.name.empty() && depthSource && !pointCloud.sourceAlignmentId.empty() && "
       "pointCloud.sourceAlignmentFingerprint.size() == 64U && !pointCloud.packPath.empty() && "
       "pointCloud.packFormatVersion > 0U && pointCloud.packSha256.size() == 64U && pointCloud.packSizeBytes > 0U && "
       "pointCloud.finestPointCount > 0U && pointCloud.storedPointCount >= pointCloud.finestPointCount && "
       "pointCloud.nodeCount > 0U && pointCloud.deterministicSeed == 2391U && !pointCloud.gpuBackend.empty() && "
       "!pointCloud.gpuDevice.empty() | pointcloud_0001 1 734003200 12000000 13714285 4681 2391"},
  };
  for (const auto& c : cases) {
    std::string text = "not called";
    const std::string refusal = refusalOf([&] {
      text = c.write();
      return text;
    });
    EXPECT_EQ(refusal, c.refusal) << c.why;
    EXPECT_TRUE(text == "not called" || text.empty()) << c.why;
  }
}

TEST(ProductManifestRefusalsTest, SplatMetaReaderRejections) {
  const std::string text = readManifestFixture("splat_meta_v2.xml");
  const std::string history = text.substr(text.find("    <History"), text.find("    <Gaussians") - text.find("    <History"));
  const std::string deletedMask =
      text.substr(text.find("    <DeletedMask"), text.find("    <EditLog") - text.find("    <DeletedMask"));
  const struct {
    const char* why;
    std::string text;
    bool accepted;
  } cases[] = {
      {"gaussianCount 4294967296", replaced(text, "gaussianCount=\"4294967295\"", "gaussianCount=\"4294967296\""), false},
      {"two DeletedMask elements", replaced(text, deletedMask, deletedMask + deletedMask), false},
      {"sourceDepthMapsId without its fingerprint",
       replaced(text, "\n    sourceDepthMapsFingerprint=\"9400f1b21cb527d7fa3d3eabba93557a18ebe7a2ca4e471cfe5e4c5b4ca7f767\"", ""),
       false},
      {"a version 2 manifest without History", replaced(text, history, ""), false},
      {"gaussianCount 4294967295", text, true},
      {"a version 1 manifest without History",
       replaced(replaced(text, history, ""), "formatVersion=\"2\"\n    id", "formatVersion=\"1\"\n    id"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSplatMetaXml(c.text).has_value(), c.accepted) << c.why;
  }
}

}  // namespace
}  // namespace halvestra::format
