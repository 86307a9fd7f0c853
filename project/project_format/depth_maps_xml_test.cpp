#include "project/project_format/depth_maps_xml.h"

#include <gtest/gtest.h>

#include <string>

#include "base/core/rassert.h"
#include "project/project_format/manifest_golden_records.h"
#include "project/project_format/product_manifest_golden_records.h"

namespace halvestra::format {
namespace {

using namespace halvestra::format::testing;
using base::rassert::RuntimeAssertError;

TEST(DepthMapsXmlTest, LegacyVersionsReadWithDefaultsAndWriteTheContractExplicitly) {
  const auto v1 = parseDepthMapsXml(readManifestFixture("depth_maps_v1.xml"));
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->formatVersion, 1U);
  EXPECT_EQ(v1->maximumDepthMapSide, 0U);
  EXPECT_TRUE(v1->parameters.empty());
  EXPECT_EQ(v1->cameras[0].raster, domain::DepthMapRasterContract{});
  EXPECT_THROW(toXml(*v1), RuntimeAssertError);

  domain::DepthMaps upgraded = *v1;
  upgraded.formatVersion = domain::kDepthMapsFormatVersion;
  const std::string text = toXml(upgraded);
  EXPECT_NE(text.find(" projection=\"frame\" rasterSampling=\"virtual_pinhole\" depthSemantics=\"camera_z\" b2=\"0\""),
            std::string::npos);
  EXPECT_NE(text.find("  <Parameters>\n  </Parameters>\n"), std::string::npos);
  EXPECT_EQ(parseDepthMapsXml(text), upgraded);

  // A version 1 file may carry the side; a version 2 file must.
  const std::string v1Text = readManifestFixture("depth_maps_v1.xml");
  const auto withSide = parseDepthMapsXml(replaced(v1Text, "name=\"\">", "name=\"\" maximumDepthMapSide=\"640\">"));
  ASSERT_TRUE(withSide.has_value());
  EXPECT_EQ(withSide->maximumDepthMapSide, 640U);
  const std::string v2Text = readManifestFixture("depth_maps_v2.xml");
  EXPECT_EQ(parseDepthMapsXml(replaced(v2Text, " maximumDepthMapSide=\"1024\"", "")), std::nullopt);
  EXPECT_EQ(parseDepthMapsXml(replaced(v2Text, "maximumDepthMapSide=\"1024\"", "maximumDepthMapSide=\"4294967296\"")),
            std::nullopt);
}

TEST(DepthMapsXmlTest, ParametersContainerRules) {
  const std::string v2 = readManifestFixture("depth_maps_v2.xml");
  const std::string v3 = readManifestFixture("depth_maps_v3.xml");
  const std::string v4 = readManifestFixture("depth_maps_v4.xml");
  const std::string emptyContainer = "  <Parameters>\n  </Parameters>\n";
  const std::string v4Container = v4.substr(v4.find("  <Parameters>"),
                                            v4.find("  <Cameras>") - v4.find("  <Parameters>"));
  const struct {
    const char* why;
    std::string text;
    bool accepted;
  } cases[] = {
      {"version 2 with two containers (the first is used)", v2, true},
      {"version 3 without a container", replaced(v3, emptyContainer, ""), false},
      {"version 3 with two containers", replaced(v3, emptyContainer, emptyContainer + emptyContainer), false},
      {"version 4 without a container", replaced(v4, v4Container, ""), false},
      {"version 4 with two containers", replaced(v4, v4Container, v4Container + emptyContainer), false},
      {"two parameters with one key", replaced(v4, "key=\"depth.maxSide\"", "key=\"filter &lt;geometric&gt;\""), false},
      {"a parameter with an empty key", replaced(v4, "key=\"depth.maxSide\"", "key=\"\""), false},
      {"a parameter without value", replaced(v4, " value=\"2048\"", ""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDepthMapsXml(c.text).has_value(), c.accepted) << c.why;
  }
  const std::string v2WithoutContainers =
      v2.substr(0, v2.find("  <Parameters>")) + v2.substr(v2.find("  <Cameras>"));
  const auto noParameters = parseDepthMapsXml(v2WithoutContainers);
  ASSERT_TRUE(noParameters.has_value());
  EXPECT_TRUE(noParameters->parameters.empty());
}

TEST(DepthMapsXmlTest, RootSourceAndCameraRules) {
  const std::string text = readManifestFixture("depth_maps_v4.xml");
  const struct {
    const char* why;
    std::string text;
  } rejected[] = {
      {"version 5", replaced(text, "formatVersion=\"4\"", "formatVersion=\"5\"")},
      {"another file type", replaced(text, "quorvine.depth-maps.v1", "quorvine.depth-maps.v4")},
      {"an empty id", replaced(text, "id=\"depthmaps_0001\"", "id=\"\"")},
      {"no name", replaced(text, " name=\"Harbour &amp; pier\"", "")},
      {"no SourceAlignment", replaced(text, "<SourceAlignment ", "<Source ")},
      {"two Algorithm elements",
       replaced(text, "  <Parameters>", "  <Algorithm name=\"a\" version=\"1\" settingsHash=\"\" seed=\"1\" />\n  <Parameters>")},
      {"an empty source fingerprint", replaced(text, "fingerprint=\"4523540f", "fingerprint=\"\" x=\"")},
      {"a seed that is not a number", replaced(text, "seed=\"2391\"", "seed=\"random\"")},
      {"no Cameras", replaced(replaced(text, "<Cameras>", "<Views>"), "</Cameras>", "</Views>")},
      {"no Camera", text.substr(0, text.find("    <Camera ")) + "  </Cameras>\n</DepthMaps>\n"},
      {"two cameras with one id", replaced(text, "id=\"cam_0002\"", "id=\"cam_0001\"")},
      {"an empty camera id", replaced(text, "id=\"cam_0003\"", "id=\"\"")},
      {"a pack version of 4", replaced(text, "packFormatVersion=\"3\"", "packFormatVersion=\"4\"")},
      {"a pack version of 0", replaced(text, "packFormatVersion=\"3\"", "packFormatVersion=\"0\"")},
      {"an empty pack path", replaced(text, "packPath=\"assets/d/dm_9400f1b21cb5_v3.bin\"", "packPath=\"\"")},
      {"an empty pack digest", replaced(text, "packSha256=\"9400f1b21cb527d7fa3d", "packSha256=\"\" x=\"")},
      {"an empty pack", replaced(text, "packSizeBytes=\"4096\"", "packSizeBytes=\"0\"")},
      {"a version 4 camera without a coefficient", replaced(text, " k3=\"0\"", "")},
      {"a version 4 camera without its projection", replaced(text, " projection=\"equisolid\"", "")},
      {"a pinhole raster with distortion", replaced(text, "camera_z\" b2=\"0\" k1=\"0\"", "camera_z\" b2=\"0\" k1=\"0.5\"")},
      {"an equisolid camera_z raster", replaced(text, "\"equisolid\" rasterSampling=\"native_camera\" depthSemantics=\"radial_range\"",
                                                "\"equisolid\" rasterSampling=\"native_camera\" depthSemantics=\"camera_z\"")},
      {"a NaN coefficient", replaced(text, "b2=\"0.0123\"", "b2=\"nan\"")},
      {"a reflection", replaced(text, "r8=\"1\" centerX=\"1.5\"", "r8=\"-1\" centerX=\"1.5\"")},
      {"a scaled rotation", replaced(text, "r0=\"1\"", "r0=\"1.00001\"")},
      {"an infinite rotation entry", replaced(text, "r1=\"-1\"", "r1=\"-inf\"")},
      {"a missing rotation entry", replaced(text, " r5=\"0\"", "")},
      {"an infinite centre", replaced(text, "centerZ=\"12.5\"", "centerZ=\"inf\"")},
      {"a missing centre", replaced(text, " centerY=\"2\"", "")},
  };
  for (const auto& c : rejected) {
    EXPECT_EQ(parseDepthMapsXml(c.text), std::nullopt) << c.why;
  }
  // Within the rotation tolerance.
  EXPECT_TRUE(parseDepthMapsXml(replaced(text, "r0=\"1\"", "r0=\"1.0000001\"")).has_value());
  // Versions below 4 take no raster attributes, however they read.
  const auto v3 = parseDepthMapsXml(replaced(readManifestFixture("depth_maps_v3.xml"), "packSizeBytes=\"512\"",
                                             "packSizeBytes=\"512\" projection=\"equisolid\""));
  ASSERT_TRUE(v3.has_value());
  EXPECT_EQ(v3->cameras[0].raster.projection, "frame");
}

TEST(DepthMapsXmlTest, PyramidRules) {
  const std::string text = readManifestFixture("depth_maps_v4.xml");
  const std::string pyramid = text.substr(text.find("      <Lod level=\"0\" width=\"5\""),
                                          text.find("    </Camera>") - text.find("      <Lod level=\"0\" width=\"5\""));
  const auto lod = [](int level, int width, int height, const char* f, const char* cx, const char* cy,
                      const char* valid) {
    return std::string("      <Lod level=\"") + std::to_string(level) + "\" width=\"" + std::to_string(width) +
           "\" height=\"" + std::to_string(height) + "\" fx=\"" + f + "\" fy=\"" + f + "\" cx=\"" + cx + "\" cy=\"" +
           cy + "\" validPixelCount=\"" + valid + "\" />\n";
  };
  const std::string l0 = lod(0, 5, 3, "800", "2.5", "1.5", "15");
  const std::string l1 = lod(1, 3, 2, "400", "1.25", "0.75", "6");
  const std::string l2 = lod(2, 2, 1, "200", "0.625", "0.375", "2");
  const std::string l3 = lod(3, 1, 1, "100", "0.3125", "0.1875", "1");
  ASSERT_EQ(l0 + l1 + l2 + l3, pyramid);
  const struct {
    const char* why;
    std::string pyramid;
    bool accepted;
  } cases[] = {
      {"5x3, 3x2, 2x1, 1x1 with all pixels of level 0 valid", l0 + l1 + l2 + l3, true},
      {"one more valid pixel than pixels", lod(0, 5, 3, "800", "2.5", "1.5", "16") + l1 + l2 + l3, false},
      {"5x3 followed by 2x2", l0 + lod(1, 2, 2, "400", "1.25", "0.75", "0") + lod(2, 1, 1, "200", "0.625", "0.375", "0"),
       false},
      {"ending at 2x1", l0 + l1 + l2, false},
      {"levels 0, 2", l0 + lod(2, 3, 2, "400", "1.25", "0.75", "6") + lod(3, 2, 1, "200", "0.625", "0.375", "2"), false},
      {"no levels", "", false},
      {"intrinsics not halved", l0 + lod(1, 3, 2, "400.001", "1.25", "0.75", "6") + l2 + l3, false},
      {"intrinsics halved within 1e-12", l0 + lod(1, 3, 2, "400.00000000000006", "1.25", "0.75", "6") + l2 + l3, true},
      {"fx of 0", lod(0, 1, 1, "0", "0.5", "0.5", "1"), false},
      {"a NaN principal point", lod(0, 1, 1, "1", "nan", "0.5", "1"), false},
      {"width 0", lod(0, 0, 1, "1", "0.5", "0.5", "0"), false},
      {"a 1x1 level alone", lod(0, 1, 1, "1", "0.5", "0.5", "1"), true},
      {"a width of 2^32", replaced(l0 + l1 + l2 + l3, "width=\"5\"", "width=\"4294967296\""), false},
      {"a level without validPixelCount", replaced(l0 + l1 + l2 + l3, " validPixelCount=\"6\"", ""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDepthMapsXml(replaced(text, pyramid, c.pyramid)).has_value(), c.accepted) << c.why;
  }
}

TEST(DepthMapsXmlTest, SeedIsWrittenAsUnsignedDecimal) {
  domain::DepthMaps depthMaps = goldenDepthMapsV4();
  depthMaps.seed = domain::DepthMaps{}.seed;
  EXPECT_NE(toXml(depthMaps).find(" seed=\"2391\" />"), std::string::npos);
  depthMaps.seed = kU64Max;
  const std::string text = toXml(depthMaps);
  EXPECT_NE(text.find(" seed=\"18446744073709551615\" />"), std::string::npos);
  EXPECT_EQ(parseDepthMapsXml(text), depthMaps);
}

}  // namespace
}  // namespace halvestra::format
