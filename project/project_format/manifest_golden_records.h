#pragma once

// The records of the hand-written manifests in testdata/manifests: writing each gives the file's bytes,
// reading the file gives the record. Shared by the manifest tests, which vary them.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/temp_dir.h"
#include "project/project_domain/project_root.h"
#include "project/project_domain/project_shortcut.h"
#include "project/project_domain/session_records.h"
#include "project/project_domain/thumbnail_index.h"
#include "project/project_domain/working_session_records.h"
#include "project/project_format/uuid.h"

namespace halvestra::format::testing {

inline std::filesystem::path manifestFixturePath(const std::string& name) {
  return std::filesystem::path(HALVESTRA_MANIFEST_FIXTURE_DIR) / name;
}

// The file's whole text; fails the running test when it cannot be read.
inline std::string readManifestFixture(const std::string& name) {
  const std::vector<std::uint8_t> bytes = halvestra::testing::readFileBytes(manifestFixturePath(name));
  if (bytes.empty()) {
    ADD_FAILURE() << "cannot read the fixture " << manifestFixturePath(name);
  }
  return {bytes.begin(), bytes.end()};
}

// The text with the first occurrence of `from` replaced; fails the running test when there is none.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "no '" << from << "' in the text";
  if (at != std::string::npos) {
    text.replace(at, from.size(), to);
  }
  return text;
}

inline domain::AssetRef goldenAsset(std::string id, std::string kind, std::uint32_t formatVersion,
                                    domain::AssetLocationKind location, std::string path, std::uint64_t sizeBytes,
                                    std::string sha256) {
  return {std::move(id), std::move(kind), std::filesystem::path(std::move(path)), formatVersion, sizeBytes,
          std::move(sha256), location};
}

inline store::ProjectRoot goldenRootV7() {
  using Location = domain::AssetLocationKind;
  store::ProjectRoot root;
  root.formatVersion = 7;
  root.generation = 42;
  root.projectUuid = parseUuid("6f1c2a4e-93b7-4d05-8e2a-1b3c5d7e9f01");
  root.projectName = "Harbour & Pier \"North\" <v2> O'Neill";
  root.savedUtc = "2026-03-14T09:26:53Z";
  root.assets = {
      goldenAsset("media.catalog.current", "media-catalog", 7, Location::Project, "assets/i/i_721c9525ade2_v7.xml",
                  18342, "721c9525ade2ea8903d343ef25cf68b9bf4ab0aad56bb7b01fbe48d09bc7fcf4"),
      goldenAsset("camera.catalog.current", "camera-catalog", 3, Location::Project, "assets/c/c_89e8b9518d92_v3.xml",
                  5120, "89e8b9518d92279489bbdee26f3dc646d921d89a15afbd3a3e0ad695328a3da0"),
      goldenAsset("alignment.current", "alignment", 4, Location::TempWorkingSession, "assets/a/a_47ccb97a79f5_v4.xml",
                  987654321, "47ccb97a79f5a2bff2713968c83bbbea9cd53d2edf6b0a47439910e111c95fe9"),
      goldenAsset("alignment.point-deletions.alignment_0001", "alignment-point-deletions", 1,
                  Location::TempWorkingSession,
                  "assets/a/m_c764744d4eabe121b8deb04cf6bb12fedac3d7c971c638417f57fb4953093651_v1.bin", 4096,
                  "c764744d4eabe121b8deb04cf6bb12fedac3d7c971c638417f57fb4953093651"),
      goldenAsset("depthmaps_0001.descriptor", "depth-maps", 4, Location::Project, "assets/d/d_23c0df493246_v4.xml",
                  7311, "23c0df49324695419e8e1c85c98e3f9804c22dfae212a8a7fd75def5049dd036"),
      goldenAsset("pointcloud_0001.descriptor", "point-cloud", 2, Location::Project,
                  "assets/p/p_3a4acb76858ff689bbe3c78ead002bf0d8c97967f79f245281edfec5699bc802_v2.xml", 1534,
                  "3a4acb76858ff689bbe3c78ead002bf0d8c97967f79f245281edfec5699bc802"),
      goldenAsset("pointcloud_0002.descriptor", "point-cloud", 2, Location::Project,
                  "assets/p/p_ee372ae96b3645906dc81161842fffcd73f31247c25aae49622313155744cde8_v2.xml", 1536,
                  "ee372ae96b3645906dc81161842fffcd73f31247c25aae49622313155744cde8"),
      goldenAsset("splat_0001.meta", "splat-meta", 2, Location::Project,
                  "assets/s/s_fdb6de5e763d5abd6df1230ccc6f24abf4d39f706d9d26b9a320da6eb2b43690_v2.xml", 2210,
                  "fdb6de5e763d5abd6df1230ccc6f24abf4d39f706d9d26b9a320da6eb2b43690"),
      goldenAsset("splat_0002.meta", "splat-meta", 2, Location::TempWorkingSession,
                  "assets/s/s_43dd87ce795fce78a9eca27701276ad30117c1641deb6d2cef1d8dea2711f7e0_v2.xml", 2211,
                  "43dd87ce795fce78a9eca27701276ad30117c1641deb6d2cef1d8dea2711f7e0"),
  };
  root.depthMaps = {{"depthmaps_0001", "depthmaps_0001.descriptor"}};
  const store::TemporalProductMembership dock{"series_dock", "grid_dock", "moment_0003"};
  root.activePointCloudId = "pointcloud_0002";
  root.pointClouds = {{"pointcloud_0001", "pointcloud_0001.descriptor", {}},
                      {"pointcloud_0002", "pointcloud_0002.descriptor", dock}};
  root.activeSplatId = "splat_0001";
  root.splats = {{"splat_0001", "splat_0001.meta", "Harbour & pier, first pass", {}},
                 {"splat_0002", "splat_0002.meta", "", dock}};
  return root;
}

inline store::ProjectRoot goldenRootV5() {
  using Location = domain::AssetLocationKind;
  store::ProjectRoot root;
  root.formatVersion = 5;
  root.generation = 9;
  root.projectUuid = parseUuid("0d3b7e58-2c41-4f9a-b6e0-7a18c92f4d35");
  root.projectName = "Quarry";
  root.savedUtc = "2025-07-01T00:00:00Z";
  root.assets = {
      goldenAsset("media.catalog.current", "media-catalog", 6, Location::Project, "assets/i/i_721c9525ade2_v6.xml", 9,
                  "721c9525ade2ea8903d343ef25cf68b9bf4ab0aad56bb7b01fbe48d09bc7fcf4"),
      goldenAsset("pointcloud_0001.descriptor", "point-cloud", 2, Location::Project,
                  "assets/p/p_3a4acb76858ff689bbe3c78ead002bf0d8c97967f79f245281edfec5699bc802_v2.xml", 1534,
                  "3a4acb76858ff689bbe3c78ead002bf0d8c97967f79f245281edfec5699bc802"),
      goldenAsset("pointcloud_0002.descriptor", "point-cloud", 2, Location::Project,
                  "assets/p/p_ee372ae96b3645906dc81161842fffcd73f31247c25aae49622313155744cde8_v2.xml", 1536,
                  "ee372ae96b3645906dc81161842fffcd73f31247c25aae49622313155744cde8"),
  };
  root.activePointCloudId = "pointcloud_0001";
  root.pointClouds = {{"pointcloud_0001", "pointcloud_0001.descriptor", {}},
                      {"pointcloud_0002", "pointcloud_0002.descriptor", {}}};
  return root;
}

inline store::ProjectRoot goldenRootV4() {
  using Location = domain::AssetLocationKind;
  store::ProjectRoot root;
  root.formatVersion = 4;
  root.generation = 3;
  root.projectUuid = parseUuid("a81bc81b-dead-4e5d-abff-90865d1e13b1");
  root.savedUtc = "2024-12-31T23:59:59Z";
  root.assets = {
      goldenAsset("depthmaps_0001.descriptor", "depth-maps", 4, Location::Project, "assets/d/d_23c0df493246_v4.xml",
                  7311, "23c0df49324695419e8e1c85c98e3f9804c22dfae212a8a7fd75def5049dd036"),
      goldenAsset("depthmaps_0002.descriptor", "depth-maps", 4, Location::Project, "assets/d/d_36493c27847d_v4.xml",
                  18446744073709551615ULL, "36493c27847dae409c1a319f1745d3d8406754aeb409f162e5dbf6230c2d1703"),
      goldenAsset("pointcloud_0001.descriptor", "point-cloud", 2, Location::Project,
                  "assets/p/p_3a4acb76858ff689bbe3c78ead002bf0d8c97967f79f245281edfec5699bc802_v2.xml", 0,
                  "3a4acb76858ff689bbe3c78ead002bf0d8c97967f79f245281edfec5699bc802"),
  };
  root.depthMaps = {{"depthmaps_0001", "depthmaps_0001.descriptor"}, {"depthmaps_0002", "depthmaps_0002.descriptor"}};
  root.pointClouds = {{"pointcloud_0001", "pointcloud_0001.descriptor", {}}};
  root.activeSplatId = "splat_0001";
  root.splats = {{"splat_0001", "splat_0001.meta", "Gate", {}}};
  return root;
}

inline store::ProjectShortcut goldenShortcutWithFilesDir() {
  store::ProjectShortcut shortcut;
  shortcut.projectUuid = parseUuid("6f1c2a4e-93b7-4d05-8e2a-1b3c5d7e9f01");
  shortcut.filesDir = "Harbour & Pier \"North\".files";
  return shortcut;
}

inline store::ProjectShortcut goldenShortcutDefaultFilesDir() {
  store::ProjectShortcut shortcut;
  shortcut.projectUuid = parseUuid("0d3b7e58-2c41-4f9a-b6e0-7a18c92f4d35");
  return shortcut;
}

inline store::SessionMarker goldenClosedSession() {
  store::SessionMarker marker;
  marker.sessionId = "3fa2";
  marker.state = store::SessionState::Closed;
  marker.processId = 48213;
  marker.startedUtc = "2026-03-14T08:00:05Z";
  marker.lastHeartbeatUtc = "2026-03-14T09:25:35Z";
  marker.closedUtc = "2026-03-14T09:26:53Z";
  marker.baseSavedGeneration = 41;
  marker.latestRecoveryGeneration = 7;
  return marker;
}

inline store::SessionMarker goldenStaleSession() {
  store::SessionMarker marker;
  marker.sessionId = "0b1c";
  marker.state = store::SessionState::HeartbeatStale;
  marker.latestRecoveryGeneration = 18446744073709551615ULL;
  return marker;
}

inline store::RecoverySessionState goldenRecoverySessionState() {
  store::RecoverySessionState state;
  state.sessionId = "3fa2";
  state.state = store::RecoveryDecision::Accepted;
  state.latestRecoveryRoot = "roots/recovery/recovery_session_3fa2_0000000000000007.xml";
  state.latestRecoveryUtc = "2026-03-14T09:20:11Z";
  state.baseSavedRoot = "roots/saved/root_0000000000000041.xml";
  state.baseSavedGeneration = 41;
  return state;
}

inline store::WorkingSession goldenWorkingSession() {
  store::WorkingSession session;
  session.projectUuid = "6f1c2a4e-93b7-4d05-8e2a-1b3c5d7e9f01";
  session.sessionId = "0c9e41d7";
  session.state = "active";
  session.createdUtc = "2026-03-14T08:00:06Z";
  session.lastUpdatedUtc = "2026-03-14T09:20:11Z";
  session.hvxPath = "/home/ana/Projects/Harbour & Pier \"North\".hvx";
  session.filesPath = "/home/ana/Projects/Harbour & Pier \"North\".files";
  session.baseSavedGeneration = 41;
  session.latestWorkingGeneration = 12;
  return session;
}

inline store::RecoveryState goldenRecoveryState() {
  store::RecoveryState state;
  state.projectUuid = "6f1c2a4e-93b7-4d05-8e2a-1b3c5d7e9f01";
  state.sessionId = "0c9e41d7";
  state.state = "unresolved";
  state.baseSavedGeneration = 41;
  state.latestWorkingRoot = "roots/working_root_000012.xml";
  state.latestWorkingUtc = "2026-03-14T09:20:11Z";
  return state;
}

// The index the reader makes of thumbnail_index.xml: the archive without sha256 and the thumbnail
// without entry are dropped, and a crc32 written 0x1A2B reads as 0.
inline domain::ThumbnailIndex goldenThumbnailIndex() {
  domain::ThumbnailIndex index;
  index.thumbnailMaxSide = 256;
  index.jpegQuality = 90;
  index.archives = {{"thumbs_000", "assets/t/t_b880a902236b_v1.zip", 1, 2, 40960,
                     "b880a902236b655d3ab588c1dd97379e2a18f96e393f89b00651933fd0ac52a6"}};
  domain::ThumbnailIndexEntry first;
  first.imageId = "img_0001";
  first.imageOrdinal = 0;
  first.archiveId = "thumbs_000";
  first.entry = "0000000000.jpg";
  first.width = 256;
  first.height = 171;
  first.sourceImageHash = "d7bdd545f09d8a73c2b990337c8211d708a04ccd9748627685e4fc79cc038039";
  first.zipDataOffset = 44;
  first.zipCompressedSize = 9876;
  first.zipUncompressedSize = 9876;
  first.crc32 = 3735928559U;
  domain::ThumbnailIndexEntry second;
  second.imageId = "img_0002";
  second.imageOrdinal = 1;
  second.archiveId = "thumbs_000";
  second.entry = "0000000001.jpg";
  index.thumbnails = {first, second};
  return index;
}

}  // namespace halvestra::format::testing
