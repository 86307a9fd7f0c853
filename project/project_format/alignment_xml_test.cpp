#include "project/project_format/alignment_xml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "project/project_format/manifest_golden_records.h"
#include "project/project_format/product_manifest_golden_records.h"

namespace halvestra::format {
namespace {

using namespace halvestra::format::testing;
using domain::Alignment;

TEST(AlignmentXmlTest, WritesEveryAlwaysPresentElementOfABareRecord) {
  Alignment alignment;
  const std::string text = alignmentToXml(alignment);
  EXPECT_EQ(text.find("CalibrationState"), std::string::npos);
  EXPECT_EQ(text.find("FiducialGeometries"), std::string::npos);
  EXPECT_EQ(text.find("ObservationCoordinates"), std::string::npos);
  for (const char* line :
       {"    <Timing inputPreparationElapsedMs=\"0\" calibrationElapsedMs=\"0\" seedInitializationElapsedMs=\"0\" "
        "incrementalReconstructionElapsedMs=\"0\" resultPreparationElapsedMs=\"0\" totalElapsedMs=\"0\" />\n\n",
        "    <CameraPoses convention=\"world-to-camera\" quaternionOrder=\"qw-qx-qy-qz\">\n    </CameraPoses>\n\n",
        "    <ColorSource type=\"\" />\n\n",
        "    <Points3D path=\"\" formatVersion=\"1\" pointCount=\"0\" sha256=\"\" />\n\n",
        "    <Tracks path=\"\" formatVersion=\"1\" observationCount=\"0\" sha256=\"\" />\n</Alignment>\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(parseAlignmentXml(text), alignment);
}

TEST(AlignmentXmlTest, WriterChecksOnlyPointOwnership) {
  Alignment brokenTiming = goldenAlignmentV1();
  brokenTiming.timing.totalElapsedMs += 1;
  Alignment noCalibration = goldenAlignmentV2();
  noCalibration.calibrationOwners.clear();
  Alignment duplicateMarker = goldenAlignmentV2();
  duplicateMarker.fiducialGeometries[1].markerId = duplicateMarker.fiducialGeometries[0].markerId;
  Alignment rangesInVersion4 = goldenAlignmentV4();
  rangesInVersion4.points3d = 5;
  rangesInVersion4.temporalPointRanges = {{0, 5, "m"}};
  for (const Alignment& alignment : {brokenTiming, noCalibration, duplicateMarker, rangesInVersion4}) {
    const std::string text = alignmentToXml(alignment);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(parseAlignmentXml(text), std::nullopt) << text;
  }
  Alignment noPoints = goldenAlignmentV3();
  noPoints.points3d = 0;
  noPoints.temporalPointRanges.clear();
  EXPECT_EQ(parseAlignmentXml(alignmentToXml(noPoints)), noPoints);
}

TEST(AlignmentXmlTest, ColorSource) {
  const std::string text = readManifestFixture("alignment_v1.xml");
  const auto withoutType = parseAlignmentXml(replaced(text, " type=\"keypoint-robust-rgb\"", ""));
  ASSERT_TRUE(withoutType.has_value());
  EXPECT_EQ(withoutType->colorSourceType, "unknown");
  const auto withoutElement = parseAlignmentXml(replaced(text, "    <ColorSource type=\"keypoint-robust-rgb\" />\n", ""));
  ASSERT_TRUE(withoutElement.has_value());
  EXPECT_EQ(withoutElement->colorSourceType, "");
  EXPECT_EQ(withoutElement->thumbnailIndexAsset, "");
}

TEST(AlignmentXmlTest, NumbersKeepTheirWidth) {
  Alignment alignment = goldenAlignmentV1();
  alignment.cameraPoses[0].reprojectionError = 0.25F;
  alignment.cameraPoses[0].qx = 0.1F;
  alignment.medianReprojectionError = std::numeric_limits<float>::denorm_min();
  const auto read = parseAlignmentXml(alignmentToXml(alignment));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->cameraPoses[0].reprojectionError, 0.25F);
  EXPECT_EQ(read->cameraPoses[0].qx, 0.1F);
  EXPECT_EQ(read->medianReprojectionError, std::numeric_limits<float>::denorm_min());

  // Values beyond the float range read as infinities; unread attributes keep their defaults.
  const std::string text = readManifestFixture("alignment_v1.xml");
  const auto huge = parseAlignmentXml(replaced(replaced(text, "p95ReprojectionError=\"1.5\"", "p95ReprojectionError=\"1e300\""),
                                               "tz=\"10\"", "tz=\"-1e39\""));
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->p95ReprojectionError, std::numeric_limits<float>::infinity());
  EXPECT_EQ(huge->cameraPoses[0].tz, -std::numeric_limits<float>::infinity());
  const auto unread = parseAlignmentXml(replaced(replaced(text, "medianReprojectionError=\"0.25\"", "medianReprojectionError=\"x\""),
                                                 "alignedImages=\"2\"", "alignedImages=\"\""));
  ASSERT_TRUE(unread.has_value());
  EXPECT_EQ(unread->medianReprojectionError, -1.0F);
  EXPECT_EQ(unread->alignedImages, 0U);
  const auto wide = parseAlignmentXml(replaced(text, "totalImages=\"3\"", "totalImages=\"4294967299\""));
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->totalImages, 3U);  // the low 32 bits
}

TEST(AlignmentXmlTest, CameraPosesWithoutTheirKeysAreSkipped) {
  const std::string text = readManifestFixture("alignment_v1.xml");
  const auto read = parseAlignmentXml(replaced(text, " imageOrdinal=\"1\"", ""));
  ASSERT_TRUE(read.has_value());
  Alignment expected = goldenAlignmentV1();
  expected.cameraPoses.erase(expected.cameraPoses.begin() + 1);
  EXPECT_EQ(*read, expected);

  const auto defaults = parseAlignmentXml(replaced(replaced(text, " aligned=\"true\"", " aligned=\"TRUE\""),
                                                   " reprojectionError=\"0.25\"", ""));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_FALSE(defaults->cameraPoses[0].aligned);
  EXPECT_EQ(defaults->cameraPoses[0].reprojectionError, -1.0F);
}

TEST(AlignmentXmlTest, ReaderRejections) {
  const std::string v1 = readManifestFixture("alignment_v1.xml");
  const std::string v2 = readManifestFixture("alignment_v2.xml");
  const std::string v3 = readManifestFixture("alignment_v3.xml");
  const std::string v4 = readManifestFixture("alignment_v4.xml");
  const std::string v4Coordinates = v4.substr(v4.find("    <ObservationCoordinates"),
                                              v4.find("</Alignment>") - v4.find("    <ObservationCoordinates"));
  const std::string v1Timing = v1.substr(v1.find("    <Timing"), v1.find("    <CameraPoses") - v1.find("    <Timing"));
  const std::string rangeLine = "    <TemporalPointRange firstPoint=\"0\" pointCount=\"800\" timeMomentId=\"m\" />\n";
  const std::string v2State =
      v2.substr(v2.find("    <CalibrationState"), v2.find("    <CameraPoses") - v2.find("    <CalibrationState"));
  const struct {
    const char* why;
    std::string text;
  } cases[] = {
      {"version 5", replaced(v1, "formatVersion=\"1\"", "formatVersion=\"5\"")},
      {"version 0", replaced(v1, "formatVersion=\"1\"", "formatVersion=\"0\"")},
      {"no id", replaced(v1, "\n    id=\"alignment_0001\"", "")},
      {"a file type with a trailing blank", replaced(v1, "\"quorvine.alignment\"", "\"quorvine.alignment \"")},
      {"no closing tag", replaced(v1, "</Alignment>", "</alignment>")},
      {"a range in version 2", replaced(v2, "    <ColorSource", rangeLine + "    <ColorSource")},
      {"version 3 with points and no ranges",
       replaced(replaced(v3, "    <TemporalPointRange firstPoint=\"0\" pointCount=\"60\" timeMomentId=\"moment_0000\" />\n", ""),
                "    <TemporalPointRange firstPoint=\"60\" pointCount=\"40\" timeMomentId=\"moment_0001\" />\n", "")},
      {"ranges with a gap", replaced(v3, "firstPoint=\"60\" pointCount=\"40\"", "firstPoint=\"61\" pointCount=\"39\"")},
      {"a range without its moment", replaced(v3, " timeMomentId=\"moment_0001\" />\n    <ColorSource", " />\n    <ColorSource")},
      {"a range point count that does not read", replaced(v3, "pointCount=\"40\"", "pointCount=\"forty\"")},
      {"version 4 without observation coordinates", replaced(v4, v4Coordinates, "")},
      {"two observation coordinate elements", replaced(v4, v4Coordinates, v4Coordinates + v4Coordinates)},
      {"observation coordinates in version 3", replaced(v3, "</Alignment>", v4Coordinates + "</Alignment>")},
      {"observation coordinates in version 1", replaced(v1, "</Alignment>", v4Coordinates + "</Alignment>")},
      {"an upper-case coordinate digest", replaced(v4, "sha256=\"4fc82b26aecb", "sha256=\"4FC82B26AECB")},
      {"a coordinate digest of 63 digits", replaced(v4, "05eeb8\" imageCount", "05eeb\" imageCount")},
      {"no coordinate images", replaced(v4, "imageCount=\"2\"", "imageCount=\"0\"")},
      {"more coordinate images than images", replaced(v4, "imageCount=\"2\"", "imageCount=\"3\"")},
      {"an empty coordinate path", replaced(v4, "path=\"assets/a/kc_4fc82b26aecb_v2.bin\"", "path=\"\"")},
      {"no keypoint count", replaced(v4, " keypointCount=\"9000\"", "")},
      {"version 4 with ranges",
       replaced(replaced(v4, "points3d=\"18446744073709551615\"", "points3d=\"5\""), "    <ColorSource",
                "    <TemporalPointRange firstPoint=\"0\" pointCount=\"5\" timeMomentId=\"m\" />\n    <ColorSource")},
      {"a total one above the stages", replaced(v1, "totalElapsedMs=\"46500\"", "totalElapsedMs=\"46501\"")},
      {"a total one below the stages", replaced(v1, "totalElapsedMs=\"46500\"", "totalElapsedMs=\"46499\"")},
      {"stages whose sum passes 2^64 - 1",
       replaced(v4, "inputPreparationElapsedMs=\"1\"", "inputPreparationElapsedMs=\"2\"")},
      {"a timing attribute missing", replaced(v1, " calibrationElapsedMs=\"2000\"", "")},
      {"two Timing elements", replaced(v1, v1Timing, v1Timing + v1Timing)},
      {"version 2 without calibration state", replaced(v2, v2State, "")},
      {"a group without p4", replaced(v2, " p4=\"0\" />\n        <CalibrationGroup", " />\n        <CalibrationGroup")},
      {"a group with a width that does not read", replaced(v2, "width=\"1920\"", "width=\"wide\"")},
      {"an owner without its group", replaced(v2, " cameraGroupId=\"camgroup_0000000002\" />\n    </Calib", " />\n    </Calib")},
      {"a group with f of 0", replaced(v2, "f=\"900\"", "f=\"0\"")},
      {"an owner of an unknown group", replaced(v2, "cameraGroupId=\"camgroup_0000000002\" />\n    </Calib",
                                                "cameraGroupId=\"camgroup_0000000009\" />\n    </Calib")},
      {"an aligned pose of an unknown group",
       replaced(v2, "aligned=\"true\" cameraGroupId=\"camgroup_0000000002\"", "aligned=\"true\" cameraGroupId=\"none\"")},
      {"fewer owners than images", replaced(v2, "totalImages=\"3\"", "totalImages=\"4\"")},
      {"a corner mask of 16", replaced(v2, "cornerMask=\"15\"", "cornerMask=\"16\"")},
      {"a semantic count of 41", replaced(v2, "semanticCount=\"2\"", "semanticCount=\"41\"")},
      {"a semantic count above the points", replaced(v2, "semanticCount=\"2\"", "semanticCount=\"3\"")},
      {"a semantic index of 256", replaced(v2, "s1i=\"255\"", "s1i=\"256\"")},
      {"two semantic points of one index", replaced(v2, "s1i=\"255\"", "s1i=\"0\"")},
      {"a corner coordinate missing", replaced(v2, " c3z=\"0\" />\n        <FiducialGeometry", " />\n        <FiducialGeometry")},
      {"a NaN corner", replaced(v2, "c2y=\"1\"", "c2y=\"nan\"")},
      {"a geometry without marker id", replaced(v2, "markerId=\"circular:12\"", "markerId=\"\"")},
      {"one marker twice at one moment", replaced(v3, "timeMomentId=\"moment_0001\" cornerMask", "timeMomentId=\"moment_0000\" cornerMask")},
      {"a geometry without its moment attribute", replaced(v2, "markerId=\"circular:12\" timeMomentId=\"\"", "markerId=\"circular:12\"")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseAlignmentXml(c.text), std::nullopt) << c.why;
  }

  // Without a Timing element the timings are 0; a version 1 alignment keeps an inconsistent calibration
  // state; a geometry without semanticCount has no semantic points.
  const auto noTiming = parseAlignmentXml(replaced(v1, v1Timing, ""));
  ASSERT_TRUE(noTiming.has_value());
  EXPECT_EQ(noTiming->timing, Alignment::Timing{});
  const auto v1WithState = parseAlignmentXml(replaced(v1, "    <CameraPoses", v2State + "    <CameraPoses"));
  ASSERT_TRUE(v1WithState.has_value());
  EXPECT_EQ(v1WithState->calibrationGroups.size(), 2U);
  const auto noSemanticCount = parseAlignmentXml(replaced(v2, " semanticCount=\"2\"", ""));
  ASSERT_TRUE(noSemanticCount.has_value());
  EXPECT_TRUE(noSemanticCount->fiducialGeometries[1].semanticPoints.empty());
}

}  // namespace
}  // namespace halvestra::format
