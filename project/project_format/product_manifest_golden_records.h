#pragma once

// The records of the hand-written product manifests in testdata/manifests (feature sets, descriptor
// index, match bundle, depth maps, alignments, point clouds, splat metas): writing each current one
// gives the file's bytes, reading each file gives its record. Shared by the manifest tests, which vary
// them.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "project/project_domain/alignment.h"
#include "project/project_domain/depth_maps.h"
#include "project/project_domain/descriptor_index.h"
#include "project/project_domain/feature_set.h"
#include "project/project_domain/match_bundle.h"
#include "project/project_domain/point_cloud_descriptor.h"
#include "project/project_domain/splat_meta.h"

namespace halvestra::format::testing {

inline constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

inline domain::FeatureSet goldenFeatureSetV1() {
  domain::FeatureSet set;
  set.id = "features_0001";
  set.algorithm = "sift-tiled <gpu> & \"balanced\"";
  set.algorithmVersion = "4.2";
  set.settingsHash = "5feceb66ffc86f38";
  set.sfmRequiredKeypointFlags = 1;
  set.inputFingerprint = "6b86b273ff34fce19d6b804eff5a3f5747ada4eaa22f1d49c01e52ddb7875b4b";
  set.keypointPackPath = "assets/f/k_d4735e3a265e_v2.bin";
  set.keypointPackFormatVersion = 2;
  set.keypointPackSha256 = "d4735e3a265e16eee03f59718b9b5d03019c07d8b6c51f90da3a666eec13ab35";
  set.descriptorIndexPath = "assets/f/d_4e07408562be_v1.xml";
  set.descriptorScalarType = "fp16";
  set.descriptorDim = 128;
  set.descriptorIndexSha256 = "4e07408562bedb8b60ce05c1decfe3ad16b72230967de01f640b7e4729b49fce";
  set.images = {{"img_0001", 0, 8192, 0, ""}, {"img_0002", 1, 0, 0, ""}, {"img_0005 O'Neill", kU32Max, kU32Max, 0, ""}};
  return set;
}

inline domain::FeatureSet goldenFeatureSetV2() {
  domain::FeatureSet set;
  set.id = "features_temporal_0001";
  set.formatVersion = 2;
  set.algorithm = "sift-tiled-gpu";
  set.algorithmVersion = "4.2";
  set.settingsHash = "ef2d127de37b942b";
  set.sfmRequiredKeypointFlags = 3;
  set.keypointPackFormatVersion = 0;
  set.mediaCatalogSha256 = "e7f6c011776e8db7cd330b54174fd76f7d0216b612387a5ffcfb81e6f0919683";
  set.sourceKeypointSha256 = "7902699be42c8a8e46fbbb4501726517e86b22c56a189f7625a6da49081b2451";
  set.coordinatePacks = {
      {0, "moment_0000", "assets/f/kc_2c624232cdd2_v2.bin", 2, 40960,
       "2c624232cdd221771294dfbb310aca000a0df6ac8b66b696d90ef06fdefb64a3", 2, 9000},
      {1, "moment_0001", "assets/f/kc_19581e27de7c_v1.bin", 1, 20480,
       "19581e27de7ced00ff1ce50b2047e7a567c76b1cbaebabe5ef03f7c3017bb5b7", 1, 0},
  };
  set.images = {{"cam_a_0000", 0, 5000, 0, "moment_0000"},
                {"cam_b_0000", 1, 4000, 0, "moment_0000"},
                {"cam_a_0001", 2, 4500, 1, "moment_0001"}};
  return set;
}

inline domain::DescriptorIndex goldenDescriptorIndex() {
  domain::DescriptorIndex index;
  index.featureSetId = "features_0001";
  index.archives = {{"desc_archive_0", "assets/f/desc_4a44dc153642_v1.zip", 1, 2, 2097630,
                     "4a44dc15364204a80fe80e9039455cc1608281820fe2b24f1e5233ade6af1dd5"},
                    {"desc_archive_1", "assets/f/desc_4fc82b26aecb_v1.zip", 1, 1, 142,
                     "4fc82b26aecb47d2868c4efbe3581732a3e7cbcc6c2efb32062c08170a05eeb8"}};
  index.entries = {
      {"img_0001", 0, "desc_archive_0", "img_0.qvdesc", 8192, 128, 0, 42, 2097200, 2097200, 3735928559U},
      {"img_0002", 1, "desc_archive_0", "img_1.qvdesc", 0, 128, 2097242, 2097284, 48, 48, 0},
      {"img_0005 O'Neill", kU32Max, "desc_archive_1", "img_4294967295.qvdesc", 1, 128, 0, 51, 304, 304, kU32Max},
  };
  return index;
}

inline domain::MatchBundle goldenMatchBundle() {
  domain::MatchBundle bundle;
  bundle.id = "matches_0001";
  bundle.algorithm = "binary-hamming-staged";
  bundle.algorithmVersion = "2.0";
  bundle.settingsHash = "6b51d431df5d7f14";
  bundle.inputFingerprint = "3fdba35f04dc8c462986c992bcf875546257113072a909c162f7e470e581e278";
  bundle.detectionElapsedMs = 41250;
  bundle.quantizationElapsedMs = 3125;
  bundle.basicMatchingElapsedMs = 12000;
  bundle.coarseMatchingElapsedMs = 9000;
  bundle.fineMatchingElapsedMs = 30500;
  bundle.totalElapsedMs = 95875;
  bundle.statistics = domain::MatchBundleStatistics{2048, 4096, 8192, 12, 5, 9, 9, 7, 0};
  bundle.momentCount = 10;
  bundle.keyMoments = {0, 4, 9};
  bundle.complete = true;
  bundle.packs = {
      {"basic", "assets/m/mb_8527a891e224_v1.bin", 1, 1225, 1830211, 14650000,
       "8527a891e224136950ff32ca212b45bc93f69fbb801c3b1ebedac52775f99e61"},
      {"coarse", "assets/m/mc_e629fa6598d7_v1.bin", 1, 640, 702113, 5630000,
       "e629fa6598d732768f7c726b4b621285f9c3b85303900aa912017db7617d8bdb"},
      {"fine", "assets/m/mf_b17ef6d19c7a_v2.bin", 2, 0, 0, 128,
       "b17ef6d19c7a5b1ee83b907c595526dcb1eb06db8227d650d5dda0a9f4ce8cd9"},
  };
  return bundle;
}

// A pyramid whose level 0 is width × height with the given intrinsics, halved down to 1 × 1.
inline std::vector<domain::DepthMapLod> goldenPyramid(std::uint32_t width, std::uint32_t height, double f, double cx,
                                                      double cy, std::vector<std::uint64_t> validPixels) {
  std::vector<domain::DepthMapLod> lods;
  for (std::uint32_t level = 0; level < validPixels.size(); ++level) {
    lods.push_back({level, width, height, f, f, cx, cy, validPixels[level]});
    width = width / 2 + width % 2;
    height = height / 2 + height % 2;
    f /= 2;
    cx /= 2;
    cy /= 2;
  }
  return lods;
}

inline domain::DepthMapCamera goldenIdentityCamera(std::string id, std::string name, std::string packPath,
                                                   std::uint32_t packFormatVersion, std::string packSha256,
                                                   std::uint64_t packSizeBytes) {
  domain::DepthMapCamera camera;
  camera.id = std::move(id);
  camera.name = std::move(name);
  camera.rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  camera.packPath = std::move(packPath);
  camera.packFormatVersion = packFormatVersion;
  camera.packSha256 = std::move(packSha256);
  camera.packSizeBytes = packSizeBytes;
  return camera;
}

inline domain::DepthMaps goldenDepthMapsV4() {
  domain::DepthMaps depthMaps;
  depthMaps.id = "depthmaps_0001";
  depthMaps.name = "Harbour & pier";
  depthMaps.maximumDepthMapSide = 2048;
  depthMaps.sourceAlignmentId = "alignment_0001";
  depthMaps.sourceAlignmentFingerprint = "4523540f1504cd17100c4835e85b7eefd49911580f8efff0599a8f283be6b9e3";
  depthMaps.algorithmName = "patch-match-mvs";
  depthMaps.algorithmVersion = "3.1";
  depthMaps.settingsHash = "4ec9599fc203d176";
  depthMaps.parameters = {{"depth.maxSide", "2048"}, {"filter <geometric>", ""}};

  domain::DepthMapCamera frame = goldenIdentityCamera(
      "cam_0001", "IMG_0001.JPG", "assets/d/dm_9400f1b21cb5_v3.bin", 3,
      "9400f1b21cb527d7fa3d3eabba93557a18ebe7a2ca4e471cfe5e4c5b4ca7f767", 4096);
  frame.center = {1.5, -1.75, 12.5};
  frame.lods = goldenPyramid(5, 3, 800, 2.5, 1.5, {15, 6, 2, 1});

  domain::DepthMapCamera equidistant = goldenIdentityCamera(
      "cam_0002", "fisheye <left>", "assets/d/dm_f5ca38f748a1_v2.bin", 2,
      "f5ca38f748a1d6eaf726b8a42fb575c3c71f1864a8143301782de13da2d9202b", kU64Max);
  equidistant.raster = {"equidistant", "native_camera", "radial_range", 0, 0.1, -0.05, 0, 0, 1e-05, 0, 0, 0};
  equidistant.rotation = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  equidistant.lods = goldenPyramid(2, 2, 600, 1, 1, {4, 0});

  domain::DepthMapCamera equisolid = goldenIdentityCamera(
      "cam_0003", "", "assets/d/dm_6f4b6612125f_v1.bin", 1,
      "6f4b6612125fb3a0daecd2799dfd6c9c299424fd920f9b308110a2c1fbd8f443", 1);
  equisolid.raster = {"equisolid", "native_camera", "radial_range", 0.0123, 0, 0, 0, 0, 0, 0, 0, 0};
  equisolid.rotation = {0.6, -0.8, 0, 0.8, 0.6, 0, 0, 0, 1};
  equisolid.center = {-1, 2, 3.25};
  equisolid.lods = goldenPyramid(1, 1, 1, 0.5, 0.5, {1});

  depthMaps.cameras = {frame, equidistant, equisolid};
  return depthMaps;
}

// Older versions keep the default raster contract of a virtual pinhole frame camera.
inline domain::DepthMaps goldenDepthMapsV1() {
  domain::DepthMaps depthMaps;
  depthMaps.formatVersion = 1;
  depthMaps.id = "depthmaps_legacy";
  depthMaps.sourceAlignmentId = "alignment_0001";
  depthMaps.sourceAlignmentFingerprint = "4523540f1504cd17";
  depthMaps.algorithmName = "patch-match-mvs";
  depthMaps.algorithmVersion = "1.0";
  depthMaps.seed = 7;
  domain::DepthMapCamera camera = goldenIdentityCamera("cam_0001", "IMG_0001.JPG", "assets/d/dm_9400f1b21cb5_v1.bin",
                                                       1, "9400f1b21cb527d7", 4096);
  camera.center = {1.5, -1.75, 12.5};
  camera.lods = goldenPyramid(2, 1, 200, 0.625, 0.375, {2, 1});
  depthMaps.cameras = {camera};
  return depthMaps;
}

// The second Parameters container of the file is not read.
inline domain::DepthMaps goldenDepthMapsV2() {
  domain::DepthMaps depthMaps;
  depthMaps.formatVersion = 2;
  depthMaps.id = "depthmaps_legacy";
  depthMaps.name = "Quarry";
  depthMaps.maximumDepthMapSide = 1024;
  depthMaps.sourceAlignmentId = "alignment_0001";
  depthMaps.sourceAlignmentFingerprint = "4523540f1504cd17";
  depthMaps.algorithmName = "patch-match-mvs";
  depthMaps.algorithmVersion = "2.0";
  depthMaps.settingsHash = "4ec9599fc203d176";
  depthMaps.parameters = {{"depth.maxSide", "1024"}};
  domain::DepthMapCamera camera = goldenIdentityCamera("cam_0001", "IMG_0001.JPG", "assets/d/dm_9400f1b21cb5_v2.bin",
                                                       2, "9400f1b21cb527d7", 4096);
  camera.lods = goldenPyramid(1, 1, 100, 0.5, 0.5, {1});
  depthMaps.cameras = {camera};
  return depthMaps;
}

inline domain::DepthMaps goldenDepthMapsV3() {
  domain::DepthMaps depthMaps;
  depthMaps.formatVersion = 3;
  depthMaps.id = "depthmaps_legacy";
  depthMaps.name = "Quarry";
  depthMaps.maximumDepthMapSide = 1024;
  depthMaps.sourceAlignmentId = "alignment_0001";
  depthMaps.sourceAlignmentFingerprint = "4523540f1504cd17";
  depthMaps.algorithmName = "patch-match-mvs";
  depthMaps.algorithmVersion = "3.0";
  depthMaps.settingsHash = "4ec9599fc203d176";
  domain::DepthMapCamera rotated =
      goldenIdentityCamera("cam_0002", "", "assets/d/dm_f5ca38f748a1_v3.bin", 3, "f5ca38f748a1d6ea", 512);
  rotated.rotation = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  rotated.lods = goldenPyramid(2, 2, 600, 1, 1, {4, 0});
  domain::DepthMapCamera camera = goldenIdentityCamera("cam_0001", "IMG_0001.JPG", "assets/d/dm_9400f1b21cb5_v3.bin",
                                                       3, "9400f1b21cb527d7", 4096);
  camera.center = {1.5, -1.75, 12.5};
  camera.lods = goldenPyramid(1, 1, 100, 0.5, 0.5, {1});
  depthMaps.cameras = {rotated, camera};
  return depthMaps;
}

inline domain::Alignment::CameraPose goldenPose(std::string imageId, std::uint32_t ordinal, bool aligned,
                                                std::string group, std::array<float, 8> values) {
  return {std::move(imageId), ordinal,   aligned,   std::move(group), values[0], values[1],
          values[2],          values[3], values[4], values[5],        values[6], values[7]};
}

inline domain::Alignment::CalibrationGroup goldenGroup(std::string id, std::string projection, std::uint32_t width,
                                                       std::uint32_t height, std::array<double, 13> intrinsics) {
  const auto& v = intrinsics;
  return {std::move(id), std::move(projection), width, height, v[0], v[1], v[2], v[3], v[4],
          v[5],          v[6],                  v[7],  v[8],   v[9], v[10], v[11], v[12]};
}

inline domain::Alignment::FiducialGeometry goldenSquare(std::string markerId, std::string moment, std::uint8_t mask,
                                                        double z) {
  domain::Alignment::FiducialGeometry geometry;
  geometry.markerId = std::move(markerId);
  geometry.timeMomentId = std::move(moment);
  geometry.cornerMask = mask;
  geometry.center = {0.5, 0.5, z};
  geometry.corners = {{{0, 0, z}, {1, 0, z}, {1, 1, z}, {0, 1, z}}};
  return geometry;
}

inline domain::Alignment goldenAlignmentV1() {
  domain::Alignment alignment;
  alignment.id = "alignment_0001";
  alignment.algorithm = "incremental-sfm";
  alignment.algorithmVersion = "5.0";
  alignment.settingsHash = "535fa30d7e25dd8a";
  alignment.inputFingerprint = "785f3ec7eb32f30b90cd0fcf3657d388b5ff4297f2f9716ff66e9b69c05ddd09";
  alignment.totalImages = 3;
  alignment.alignedImages = 2;
  alignment.points3d = 1200;
  alignment.observations = 5400;
  alignment.averageReprojectionError = 0.1F;
  alignment.medianReprojectionError = 0.25F;
  alignment.p95ReprojectionError = 1.5F;
  alignment.timing = {1000, 2000, 3000, 40000, 500, 46500};
  alignment.cameraPoses = {
      goldenPose("img_0001", 0, true, "camgroup_0000000001", {0.5F, 0.5F, -0.5F, 0.5F, 1.25F, -3.5F, 10.0F, 0.25F}),
      goldenPose("img_0002 <north>", 1, true, "", {1.0F, 0.0F, 0.0F, 0.0F, 0.1F, 0.0F, 0.0F, 0.1F}),
      goldenPose("img_0003", 2, false, "", {0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, -1.0F}),
  };
  alignment.colorSourceType = "keypoint-robust-rgb";
  alignment.points3dPath = "assets/a/p_6b86b273ff34_v1.bin";
  alignment.points3dSha256 = "6b86b273ff34fce19d6b804eff5a3f5747ada4eaa22f1d49c01e52ddb7875b4b";
  alignment.tracksPath = "assets/a/t_d4735e3a265e_v1.bin";
  alignment.tracksSha256 = "d4735e3a265e16eee03f59718b9b5d03019c07d8b6c51f90da3a666eec13ab35";
  return alignment;
}

inline domain::Alignment goldenAlignmentV2() {
  domain::Alignment alignment;
  alignment.id = "alignment_0002";
  alignment.formatVersion = 2;
  alignment.algorithm = "incremental-sfm";
  alignment.algorithmVersion = "5.1";
  alignment.settingsHash = "535fa30d7e25dd8a";
  alignment.totalImages = 3;
  alignment.alignedImages = 2;
  alignment.points3d = 800;
  alignment.observations = 2400;
  alignment.averageReprojectionError = 0.5F;
  alignment.medianReprojectionError = 0.25F;
  alignment.p95ReprojectionError = 2.0F;
  alignment.calibrationGroups = {
      goldenGroup("camgroup_0000000001", "frame", 4000, 3000,
                  {3200.5, 2000, 1500, 0, 0, -0.05, 0.0123, 0, 0, 1e-05, 0, 0, 0}),
      goldenGroup("camgroup_0000000002", "equidistant", 1920, 1080, {900, 960, 540, 0, 0, 0.1, 0, 0, 0, 0, 0, 0, 0}),
  };
  alignment.calibrationOwners = {{"img_0001", 0, "camgroup_0000000001"},
                                 {"img_0002", 1, "camgroup_0000000001"},
                                 {"img_0003", 2, "camgroup_0000000002"}};
  alignment.cameraPoses = {
      goldenPose("img_0001", 0, true, "camgroup_0000000001", {1.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.5F}),
      goldenPose("img_0003", 2, true, "camgroup_0000000002", {0.5F, 0.5F, -0.5F, 0.5F, 1.25F, -3.5F, 10.0F, 0.25F}),
  };
  domain::Alignment::FiducialGeometry circular;
  circular.markerId = "circular:12";
  circular.center = {2, 2.5, -1};
  circular.semanticPoints = {{0, 2, 2.5, -1}, {255, 2.25, 2.5, -1}};
  alignment.fiducialGeometries = {goldenSquare("tag36h11:7", "", 15, 0), circular};
  alignment.colorSourceType = "keypoint-robust-rgb";
  alignment.thumbnailIndexAsset = "thumbnail.index.current";
  alignment.points3dPath = "assets/a/p_4e07408562be_v1.bin";
  alignment.points3dSha256 = "4e07408562bedb8b60ce05c1decfe3ad16b72230967de01f640b7e4729b49fce";
  alignment.tracksPath = "assets/a/t_4b227777d4dd_v2.bin";
  alignment.tracksFormatVersion = 2;
  alignment.tracksSha256 = "4b227777d4dd1fc61c6f884f48641d02b4d121d3fd328cb08b5531fcacdabf8a";
  return alignment;
}

inline domain::Alignment goldenAlignmentV3() {
  domain::Alignment alignment;
  alignment.id = "alignment_temporal_0001";
  alignment.formatVersion = 3;
  alignment.algorithm = "temporal-sfm";
  alignment.algorithmVersion = "1.0";
  alignment.totalImages = 2;
  alignment.alignedImages = 2;
  alignment.points3d = 100;
  alignment.observations = 300;
  alignment.timing = {10, 20, 30, 40, 5, 105};
  alignment.calibrationGroups = {
      goldenGroup("camgroup_0000000001", "equisolid", 2880, 2880, {800, 1440, 1440, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})};
  alignment.calibrationOwners = {{"cam_a_0000", 0, "camgroup_0000000001"}, {"cam_a_0001", 2, "camgroup_0000000001"}};
  alignment.cameraPoses = {
      goldenPose("cam_a_0000", 0, true, "camgroup_0000000001", {1.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, -1.0F}),
      goldenPose("cam_a_0001", 2, true, "camgroup_0000000001", {1.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, -1.0F}),
  };
  alignment.fiducialGeometries = {goldenSquare("tag36h11:7", "moment_0000", 3, 0),
                                  goldenSquare("tag36h11:7", "moment_0001", 15, 0.25)};
  alignment.temporalPointRanges = {{0, 60, "moment_0000"}, {60, 40, "moment_0001"}};
  alignment.colorSourceType = "keypoint-robust-rgb";
  alignment.points3dPath = "assets/a/p_ef2d127de37b_v1.bin";
  alignment.points3dSha256 = "ef2d127de37b942baad06145e54b0c619a1f22327b2ebbcfbec78f5564afe39d";
  alignment.tracksPath = "assets/a/t_e7f6c011776e_v1.bin";
  alignment.tracksSha256 = "e7f6c011776e8db7cd330b54174fd76f7d0216b612387a5ffcfb81e6f0919683";
  return alignment;
}

inline domain::Alignment goldenAlignmentV4() {
  domain::Alignment alignment;
  alignment.id = "alignment_0004";
  alignment.formatVersion = 4;
  alignment.algorithm = "incremental-sfm";
  alignment.algorithmVersion = "6.0";
  alignment.settingsHash = "7902699be42c8a8e";
  alignment.inputFingerprint = "2c624232cdd221771294dfbb310aca000a0df6ac8b66b696d90ef06fdefb64a3";
  alignment.totalImages = 2;
  alignment.alignedImages = 1;
  alignment.points3d = kU64Max;
  alignment.averageReprojectionError = 0.7F;
  alignment.medianReprojectionError = 0.5F;
  alignment.p95ReprojectionError = 3.25F;
  alignment.timing = {1, 0, 0, 0, kU64Max - 1, kU64Max};
  alignment.calibrationGroups = {goldenGroup("camgroup_0000000001", "frame", 6000, 4000,
                                             {4800, 3001.25, 1999.5, 0.25, -1.75, 0, 0, 0, 0, 0, 0, 0, 0})};
  alignment.calibrationOwners = {{"img_0001", 0, "camgroup_0000000001"}, {"img_0002", 1, "camgroup_0000000001"}};
  alignment.colorSourceType = "keypoint-robust-rgb";
  alignment.points3dPath = "assets/a/p_19581e27de7c_v1.bin";
  alignment.points3dSha256 = "19581e27de7ced00ff1ce50b2047e7a567c76b1cbaebabe5ef03f7c3017bb5b7";
  alignment.tracksPath = "assets/a/t_4a44dc153642_v1.bin";
  alignment.tracksSha256 = "4a44dc15364204a80fe80e9039455cc1608281820fe2b24f1e5233ade6af1dd5";
  alignment.observationCoordinates = domain::Alignment::ObservationCoordinates{
      "assets/a/kc_4fc82b26aecb_v2.bin", "4fc82b26aecb47d2868c4efbe3581732a3e7cbcc6c2efb32062c08170a05eeb8", 2, 9000};
  return alignment;
}

inline domain::PointCloudDescriptor goldenPointCloudV2() {
  domain::PointCloudDescriptor pointCloud;
  pointCloud.id = "pointcloud_0001";
  pointCloud.name = "Harbour & pier \"dense\"";
  pointCloud.sourceDepthMapsId = "depthmaps_0001";
  pointCloud.sourceDepthMapsFingerprint = "9400f1b21cb527d7fa3d3eabba93557a18ebe7a2ca4e471cfe5e4c5b4ca7f767";
  pointCloud.sourceAlignmentId = "alignment_0001";
  pointCloud.sourceAlignmentFingerprint = "4523540f1504cd17100c4835e85b7eefd49911580f8efff0599a8f283be6b9e3";
  pointCloud.packPath = "assets/p/dc_f5ca38f748a1_v1.vazoder";
  pointCloud.packSha256 = "f5ca38f748a1d6eaf726b8a42fb575c3c71f1864a8143301782de13da2d9202b";
  pointCloud.packSizeBytes = 734003200;
  pointCloud.finestPointCount = 12000000;
  pointCloud.storedPointCount = 13714285;
  pointCloud.nodeCount = 4681;
  pointCloud.boundsMinimum = {-12.5, -3.25, 0};
  pointCloud.boundsMaximum = {12.5, 1e-05, 0.1};
  pointCloud.gpuBackend = "mixed_enabled_preferences";
  pointCloud.gpuDevice = "cuda:0;vulkan:1";
  pointCloud.parameters = {{"limit.points", "12000000"}, {"note", ""}};
  return pointCloud;
}

// A version 1 descriptor without alignment source reads as a version 2 record with empty source fields.
inline domain::PointCloudDescriptor goldenPointCloudV1() {
  domain::PointCloudDescriptor pointCloud;
  pointCloud.id = "pointcloud_legacy";
  pointCloud.name = "Legacy";
  pointCloud.sourceDepthMapsId = "depthmaps_0001";
  pointCloud.sourceDepthMapsFingerprint = "9400f1b21cb527d7fa3d3eabba93557a18ebe7a2ca4e471cfe5e4c5b4ca7f767";
  pointCloud.packPath = "assets/p/dc_f5ca38f748a1_v1.vazoder";
  pointCloud.packSha256 = "f5ca38f748a1d6eaf726b8a42fb575c3c71f1864a8143301782de13da2d9202b";
  pointCloud.packSizeBytes = 1024;
  pointCloud.finestPointCount = 1;
  pointCloud.storedPointCount = 1;
  pointCloud.nodeCount = 1;
  pointCloud.boundsMinimum = {1, 2, 3};
  pointCloud.boundsMaximum = {1, 2, 3};
  pointCloud.gpuBackend = "cuda";
  pointCloud.gpuDevice = "GPU 0";
  return pointCloud;
}

inline domain::SplatMeta goldenSplatMetaV2() {
  domain::SplatMeta meta;
  meta.id = "splat_0001";
  meta.name = "Harbour & pier, first pass";
  meta.sourceAlignmentId = "alignment_0001";
  meta.sourceAlignmentFingerprint = "4523540f1504cd17100c4835e85b7eefd49911580f8efff0599a8f283be6b9e3";
  meta.sourceDepthMapsId = "depthmaps_0001";
  meta.sourceDepthMapsFingerprint = "9400f1b21cb527d7fa3d3eabba93557a18ebe7a2ca4e471cfe5e4c5b4ca7f767";
  meta.initializationSource = "depth-maps";
  meta.algorithm = "3dgs <mcmc>";
  meta.algorithmVersion = "2.3";
  meta.settingsHash = "f5ca38f748a1d6ea";
  meta.gaussianCount = kU32Max;
  meta.active = true;
  meta.history = {{"trained", "2026-03-14T09:26:53Z", 1500000, {{"iterations", "30000"}, {"profile", "\"quality\" O'Neill"}}},
                  {"", "", kU32Max, {}}};
  meta.gaussiansPath = "assets/s/g_6f4b6612125f_v1.bin";
  meta.gaussiansSha256 = "6f4b6612125fb3a0daecd2799dfd6c9c299424fd920f9b308110a2c1fbd8f443";
  meta.deletedMaskPath = "assets/s/m_785f3ec7eb32_v1.bin";
  meta.deletedMaskSha256 = "785f3ec7eb32f30b90cd0fcf3657d388b5ff4297f2f9716ff66e9b69c05ddd09";
  meta.editLogPath = "assets/s/e_535fa30d7e25_v2.log";
  meta.editLogFormatVersion = 2;
  return meta;
}

inline domain::SplatMeta goldenSplatMetaV1() {
  domain::SplatMeta meta;
  meta.id = "splat_legacy";
  meta.sourceAlignmentId = "alignment_0001";
  meta.gaussianCount = 250000;
  meta.gaussiansPath = "assets/s/g_6f4b6612125f_v1.bin";
  meta.gaussiansSha256 = "6f4b6612125fb3a0daecd2799dfd6c9c299424fd920f9b308110a2c1fbd8f443";
  return meta;
}

}  // namespace halvestra::format::testing
