#include "project/project_format/project_root_xml.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "project/project_format/manifest_golden_records.h"
#include "project/project_format/uuid.h"

namespace halvestra::format {
namespace {

using namespace halvestra::format::testing;
using store::ProjectRoot;
using store::TemporalProductMembership;

// The writer's text of a small root of the version, changed by `change`; the writer checks none of
// the reader's version gates.
std::string rootText(std::uint32_t version, const std::function<void(ProjectRoot&)>& change) {
  ProjectRoot root;
  root.formatVersion = version;
  root.generation = 1;
  root.projectUuid = parseUuid("6f1c2a4e-93b7-4d05-8e2a-1b3c5d7e9f01");
  root.projectName = "p";
  root.savedUtc = "2026-01-01T00:00:00Z";
  change(root);
  return projectRootToXml(root);
}

const TemporalProductMembership kDockMoment1{"series_dock", "grid_dock", "moment_1"};
const TemporalProductMembership kDockMoment2{"series_dock", "grid_dock", "moment_2"};

TEST(ProjectRootXmlTest, RejectedRootsReadAsNothing) {
  const std::string v4 = readManifestFixture("project_root_v4.xml");
  const std::string v5 = readManifestFixture("project_root_v5.xml");
  const std::string v7 = readManifestFixture("project_root_v7.xml");
  const std::string uuid = "6f1c2a4e-93b7-4d05-8e2a-1b3c5d7e9f01";
  const auto twoDepthMaps = [](ProjectRoot& root) {
    root.depthMaps = {{"d1", "d1.descriptor"}, {"d2", "d2.descriptor"}};
  };
  const auto onePointCloud = [](ProjectRoot& root) { root.pointClouds = {{"p1", "p1.descriptor", {}}}; };
  const struct {
    std::string why;
    std::string text;
  } cases[] = {
      {"formatVersion 0", replaced(v4, "formatVersion=\"4\"", "formatVersion=\"0\"")},
      {"formatVersion 8", replaced(v7, "formatVersion=\"7\"", "formatVersion=\"8\"")},
      {"formatVersion missing", replaced(v7, "formatVersion=\"7\"", "version=\"7\"")},
      {"fileType in another case", replaced(v7, "\"quorvine.project.root\"", "\"Quorvine.project.root\"")},
      {"fileType with a trailing blank", replaced(v7, "\"quorvine.project.root\"", "\"quorvine.project.root \"")},
      {"fileType missing", replaced(v7, "fileType=", "kind=")},
      {"an Asset with location Project", replaced(v7, "location=\"project\"", "location=\"Project\"")},
      {"a 35-character project UUID", replaced(v7, uuid, uuid.substr(0, 35))},
      {"a 37-character project UUID", replaced(v7, uuid, uuid + "0")},
      {"the nil project UUID", replaced(v7, uuid, "00000000-0000-0000-0000-000000000000")},
      {"a project UUID with a stray character", replaced(v7, uuid, "6f1c2a4e-93b7-4d05-8e2a-1b3c5d7e9g01")},
      {"a v6 root holding alignment point deletions", replaced(v7, "formatVersion=\"7\"", "formatVersion=\"6\"")},
      {"generation missing", replaced(v7, "generation=\"42\"", "")},
      {"generation not a number", replaced(v7, "generation=\"42\"", "generation=\"-42\"")},
      {"projectName missing", replaced(v7, "projectName=", "name=")},
      {"savedUtc missing", replaced(v7, "savedUtc=", "saved=")},
      {"no closing tag", replaced(v7, "</QuorvineProjectRoot>", "</QuorvineProjectRoot")},
      {"version 1 with a depth-map run", rootText(1, [](ProjectRoot& root) { root.depthMaps = {{"d", "d.descriptor"}}; })},
      {"version 2 with two depth-map runs", rootText(2, twoDepthMaps)},
      {"two depth-map runs with one descriptor", rootText(7, [](ProjectRoot& root) {
         root.depthMaps = {{"d1", "d.descriptor"}, {"d2", "d.descriptor"}};
       })},
      {"two depth-map runs with one id", rootText(7, [](ProjectRoot& root) {
         root.depthMaps = {{"d", "d1.descriptor"}, {"d", "d2.descriptor"}};
       })},
      {"a depth-map run without a descriptor", rootText(7, [](ProjectRoot& root) { root.depthMaps = {{"d", ""}}; })},
      {"version 3 with a point cloud", rootText(3, onePointCloud)},
      {"version 5 without the point-cloud container",
       replaced(v5, v5.substr(v5.find("    <PointClouds"), v5.find("    <Splats") - v5.find("    <PointClouds")), "")},
      {"a point-cloud container without activePointCloudId",
       replaced(v5, "activePointCloudId=\"pointcloud_0001\"", "")},
      {"an active point cloud naming no entry",
       replaced(v5, "activePointCloudId=\"pointcloud_0001\"", "activePointCloudId=\"pointcloud_0009\"")},
      {"two point clouds with one id", rootText(7, [](ProjectRoot& root) {
         root.pointClouds = {{"p", "p1.descriptor", {}}, {"p", "p2.descriptor", {}}};
       })},
      {"two point clouds with one descriptor", rootText(7, [](ProjectRoot& root) {
         root.pointClouds = {{"p1", "p.descriptor", {}}, {"p2", "p.descriptor", {}}};
       })},
      {"a point cloud with an empty id", rootText(7, [](ProjectRoot& root) {
         root.pointClouds = {{"", "p.descriptor", {}}};
       })},
      {"a version-5 point cloud with a temporal series",
       replaced(v5, "descriptorAsset=\"pointcloud_0001.descriptor\"",
                "descriptorAsset=\"pointcloud_0001.descriptor\" temporalSeries=\"s\"")},
      {"a version-4 point cloud with a full membership",
       replaced(v4, "descriptorAsset=\"pointcloud_0001.descriptor\"",
                "descriptorAsset=\"pointcloud_0001.descriptor\" temporalSeries=\"s\" temporalGrid=\"g\" "
                "timeMoment=\"m\"")},
      {"a version-6 point cloud without timeMoment",
       replaced(replaced(v7, "formatVersion=\"7\"", "formatVersion=\"6\""), " timeMoment=\"moment_0003\" />\n    </PointClouds>",
                " />\n    </PointClouds>")},
      {"a point cloud with an empty time moment", replaced(v7, "timeMoment=\"moment_0003\"", "timeMoment=\"\"")},
      {"two point clouds on one series moment",
       replaced(v7, "<PointCloud id=\"pointcloud_0001\" descriptorAsset=\"pointcloud_0001.descriptor\"",
                "<PointCloud id=\"pointcloud_0001\" descriptorAsset=\"pointcloud_0001.descriptor\" "
                "temporalSeries=\"series_dock\" temporalGrid=\"grid_dock\" timeMoment=\"moment_0003\"")},
      {"two point clouds of one series on two grids",
       replaced(v7, "<PointCloud id=\"pointcloud_0001\" descriptorAsset=\"pointcloud_0001.descriptor\"",
                "<PointCloud id=\"pointcloud_0001\" descriptorAsset=\"pointcloud_0001.descriptor\" "
                "temporalSeries=\"series_dock\" temporalGrid=\"grid_quay\" timeMoment=\"moment_0001\"")},
      {"a splat with a partial membership", replaced(v7, " temporalGrid=\"grid_dock\" timeMoment=\"moment_0003\" />\n    </Splats>",
                                                     " timeMoment=\"moment_0003\" />\n    </Splats>")},
      {"a version-4 splat with a membership",
       replaced(v4, "metaAsset=\"splat_0001.meta\"",
                "metaAsset=\"splat_0001.meta\" temporalSeries=\"s\" temporalGrid=\"g\" timeMoment=\"m\"")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseProjectRootXml(c.text), std::nullopt) << c.why;
  }
}

TEST(ProjectRootXmlTest, WriterRefusesRootsItsVersionCannotExpress) {
  const auto refusal = [](const ProjectRoot& root) -> std::string {
    try {
      const std::string text = projectRootToXml(root);
      return "wrote " + std::to_string(text.size()) + " bytes";
    } catch (const std::invalid_argument& error) {
      return error.what();
    }
  };
  const struct {
    std::string why;
    std::function<void(ProjectRoot&)> change;
    std::string message;
  } cases[] = {
      {"a point cloud with a partial membership",
       [](ProjectRoot& root) { root.pointClouds[1].membership.timeMoment.clear(); },
       "Invalid temporal product membership"},
      {"two point clouds on one series moment",
       [](ProjectRoot& root) { root.pointClouds[0].membership = root.pointClouds[1].membership; },
       "Invalid temporal product membership"},
      {"two splats of one series on two grids",
       [](ProjectRoot& root) {
         root.splats[0].membership = root.splats[1].membership;
         root.splats[0].membership.timeMoment = "moment_0004";
         root.splats[0].membership.temporalGrid = "grid_quay";
       },
       "Invalid temporal product membership"},
      {"a splat with only a series", [](ProjectRoot& root) { root.splats[0].membership.temporalSeries = "s"; },
       "Invalid temporal product membership"},
      {"an invalid membership below version 6, which is checked first",
       [](ProjectRoot& root) {
         root.formatVersion = 5;
         root.splats[0].membership.temporalGrid = "g";
       },
       "Invalid temporal product membership"},
      {"a version-5 root with a temporal point cloud",
       [](ProjectRoot& root) {
         root.formatVersion = 5;
         root.splats[1].membership = {};
       },
       "Temporal products require root v6"},
      {"a version-5 root with a temporal splat",
       [](ProjectRoot& root) {
         root.formatVersion = 5;
         root.pointClouds[1].membership = {};
       },
       "Temporal products require root v6"},
      {"a version-6 root with point deletions", [](ProjectRoot& root) { root.formatVersion = 6; },
       "Alignment point deletions require root v7"},
      {"a version-4 root with point deletions and no temporal members",
       [](ProjectRoot& root) {
         root.formatVersion = 4;
         root.pointClouds[1].membership = {};
         root.splats[1].membership = {};
       },
       "Alignment point deletions require root v7"},
  };
  for (const auto& c : cases) {
    ProjectRoot root = goldenRootV7();
    c.change(root);
    EXPECT_EQ(refusal(root), c.message) << c.why;
  }
  // A point cloud and a splat may share a series moment; version 6 takes temporal members.
  ProjectRoot root = goldenRootV7();
  std::erase_if(root.assets, [](const domain::AssetRef& asset) { return asset.kind == "alignment-point-deletions"; });
  root.formatVersion = 6;
  EXPECT_EQ(parseProjectRootXml(projectRootToXml(root)), root);
}

TEST(ProjectRootXmlTest, EveryVersionReads) {
  for (std::uint32_t version = 1; version <= 7; ++version) {
    const auto read = parseProjectRootXml(rootText(version, [](ProjectRoot&) {}));
    ASSERT_TRUE(read.has_value()) << version;
    EXPECT_EQ(read->formatVersion, version);
  }
  const auto three = parseProjectRootXml(rootText(3, [](ProjectRoot& root) {
    root.depthMaps = {{"d1", "d1.descriptor"}, {"d2", "d2.descriptor"}, {"d3", "d3.descriptor"}};
  }));
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->depthMaps.size(), 3U);
}

TEST(ProjectRootXmlTest, IncompleteEntriesAreDroppedAndTheRestReads) {
  const std::string v7 = readManifestFixture("project_root_v7.xml");
  ProjectRoot expected = goldenRootV7();

  const auto withoutDigest = parseProjectRootXml(
      replaced(v7, "sha256=\"89e8b9518d92279489bbdee26f3dc646d921d89a15afbd3a3e0ad695328a3da0\"", ""));
  ASSERT_TRUE(withoutDigest.has_value());
  ProjectRoot dropped = expected;
  dropped.assets.erase(dropped.assets.begin() + 1);
  EXPECT_EQ(*withoutDigest, dropped);

  const auto badSize = parseProjectRootXml(replaced(v7, "sizeBytes=\"5120\"", "sizeBytes=\"big\""));
  ASSERT_TRUE(badSize.has_value());
  EXPECT_EQ(*badSize, dropped);

  const auto withoutMeta = parseProjectRootXml(replaced(v7, "metaAsset=\"splat_0001.meta\"", ""));
  ASSERT_TRUE(withoutMeta.has_value());
  dropped = expected;
  dropped.splats.erase(dropped.splats.begin());
  EXPECT_EQ(*withoutMeta, dropped);

  const std::string noSplats =
      replaced(v7, v7.substr(v7.find("    <Splats"), v7.find("</QuorvineProjectRoot>") - v7.find("    <Splats")), "");
  const auto withoutSplats = parseProjectRootXml(noSplats);
  ASSERT_TRUE(withoutSplats.has_value());
  EXPECT_TRUE(withoutSplats->splats.empty());
  EXPECT_TRUE(withoutSplats->activeSplatId.empty());

  // An absent location is the project; duplicate asset ids and an active splat naming no splat are the
  // caller's to keep.
  const auto loose = parseProjectRootXml(replaced(
      replaced(replaced(v7, "location=\"temp-session\"", ""), "id=\"camera.catalog.current\"", "id=\"media.catalog.current\""),
      "activeSplatId=\"splat_0001\"", "activeSplatId=\"gone\""));
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ(loose->assets[2].location, domain::AssetLocationKind::Project);
  EXPECT_EQ(loose->assets[1].id, "media.catalog.current");
  EXPECT_EQ(loose->activeSplatId, "gone");

  const auto emptyActive =
      parseProjectRootXml(replaced(v7, "activePointCloudId=\"pointcloud_0002\"", "activePointCloudId=\"\""));
  ASSERT_TRUE(emptyActive.has_value());
  EXPECT_TRUE(emptyActive->activePointCloudId.empty());
}

TEST(ProjectRootXmlTest, ValuesReadAsWrittenOrNormalised) {
  const std::string v7 = readManifestFixture("project_root_v7.xml");
  // An upper-case UUID is the same UUID and is written again in lower case.
  const auto upper = parseProjectRootXml(
      replaced(v7, "6f1c2a4e-93b7-4d05-8e2a-1b3c5d7e9f01", "6F1C2A4E-93B7-4D05-8E2A-1B3C5D7E9F01"));
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(projectRootToXml(*upper), v7);
  // An asset's version keeps the low 32 bits of its number.
  const auto wide = parseProjectRootXml(replaced(v7, "formatVersion=\"3\"", "formatVersion=\"4294967298\""));
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->assets[1].formatVersion, 2U);
  // A hand-edited &apos; is an apostrophe.
  const auto apostrophe = parseProjectRootXml(replaced(v7, "O'Neill", "O&apos;Neill"));
  ASSERT_TRUE(apostrophe.has_value());
  EXPECT_EQ(apostrophe->projectName, goldenRootV7().projectName);
  // A stored location outside the table is written as the project.
  ProjectRoot odd = goldenRootV7();
  odd.assets[0].location = static_cast<domain::AssetLocationKind>(5);
  EXPECT_EQ(parseProjectRootXml(projectRootToXml(odd))->assets[0].location, domain::AssetLocationKind::Project);
}

TEST(ProjectRootXmlTest, LayoutOfThePointCloudAndSplatLists) {
  // Below version 5 the point clouds stand on lines of their own without an active one; from version 5
  // on the container is written also when it is empty.
  ProjectRoot root = goldenRootV4();
  root.activePointCloudId = "pointcloud_0001";
  const std::string v4 = projectRootToXml(root);
  EXPECT_NE(v4.find("\n    <PointCloud id=\"pointcloud_0001\" descriptorAsset=\"pointcloud_0001.descriptor\" />\n\n"),
            std::string::npos);
  EXPECT_EQ(v4.find("PointClouds"), std::string::npos);
  EXPECT_EQ(parseProjectRootXml(v4)->activePointCloudId, "");

  root = goldenRootV5();
  root.pointClouds.clear();
  root.activePointCloudId.clear();
  const std::string v5 = projectRootToXml(root);
  EXPECT_NE(v5.find("\n    <PointClouds activePointCloudId=\"\">\n    </PointClouds>\n\n"), std::string::npos);
  EXPECT_EQ(parseProjectRootXml(v5), root);

  root = ProjectRoot{};
  root.projectUuid = parseUuid("6f1c2a4e-93b7-4d05-8e2a-1b3c5d7e9f01");
  EXPECT_EQ(projectRootToXml(root),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<QuorvineProjectRoot\n"
            "    fileType=\"quorvine.project.root\"\n"
            "    formatVersion=\"7\"\n"
            "    generation=\"0\"\n"
            "    projectUuid=\"6f1c2a4e-93b7-4d05-8e2a-1b3c5d7e9f01\"\n"
            "    projectName=\"\"\n"
            "    savedUtc=\"\">\n"
            "\n"
            "    <Assets>\n"
            "    </Assets>\n"
            "\n"
            "    <PointClouds activePointCloudId=\"\">\n"
            "    </PointClouds>\n"
            "\n"
            "    <Splats activeSplatId=\"\">\n"
            "    </Splats>\n"
            "\n"
            "</QuorvineProjectRoot>\n");
}

// Element names inside values are values: ids that spell container names do not disturb the reader.
TEST(ProjectRootXmlTest, ElementNamesInsideValuesAreNotElements) {
  ProjectRoot root = goldenRootV7();
  root.assets[0].id = "<PointClouds activePointCloudId=\"x\"><Splats>";
  root.assets[1].id = "DepthMaps Splats PointClouds Assets";
  root.splats[0].displayName = "</Splats><Splat id=\"evil\" metaAsset=\"m\" />";
  root.projectName = "</QuorvineProjectRoot>";
  EXPECT_EQ(parseProjectRootXml(projectRootToXml(root)), root);
}

TEST(ProjectRootXmlTest, MembershipOfOneEntry) {
  const std::string full = R"(<PointCloud temporalSeries="s" temporalGrid="g" timeMoment="m" />)";
  EXPECT_EQ(parseTemporalProductMembership(full, 6), (TemporalProductMembership{"s", "g", "m"}));
  EXPECT_EQ(parseTemporalProductMembership(full, 5), std::nullopt);
  EXPECT_EQ(parseTemporalProductMembership("<PointCloud id=\"p\" />", 1), TemporalProductMembership{});
  EXPECT_EQ(parseTemporalProductMembership(R"(<PointCloud temporalSeries="s" temporalGrid="g" />)", 7), std::nullopt);
  EXPECT_EQ(parseTemporalProductMembership(R"(<PointCloud temporalSeries="" temporalGrid="g" timeMoment="m" />)", 7),
            std::nullopt);
  EXPECT_EQ(parseTemporalProductMembership(R"(<PointCloud timeMoment="m" />)", 7), std::nullopt);

  ManifestWriter out(ManifestWriter::Declaration::Omitted);
  writeTemporalProductMembership(out, {});
  EXPECT_EQ(out.text(), "");
  writeTemporalProductMembership(out, {"s&", "g", "m"});
  EXPECT_EQ(out.text(), R"( temporalSeries="s&amp;" temporalGrid="g" timeMoment="m")");
}

}  // namespace
}  // namespace halvestra::format
