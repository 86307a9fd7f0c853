#pragma once

// A dense point cloud of a project: its dense cloud pack (an octree level-of-detail cloud), what it was
// fused from, its size and bounding box, and the settings of the run. Every cloud is built from depth
// maps.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "project/project_domain/parameter.h"

namespace halvestra::domain {

// The descriptor's current version; version 1 descriptors read as version 2 records.
inline constexpr std::uint32_t kPointCloudFormatVersion = 2;

// The fixed seed of the processing stages, which every descriptor must carry.
inline constexpr std::uint64_t kPointCloudDeterministicSeed = 2391;

struct PointCloudDescriptor {
  std::string id;                           // the cloud's id
  std::string name;                         // display name
  std::uint32_t formatVersion = kPointCloudFormatVersion;  // always 2 in memory
  std::string sourceDepthMapsId;            // the depth maps the cloud was fused from
  std::string sourceDepthMapsFingerprint;   // their fingerprint, 64 characters
  std::string sourceAlignmentId;            // the alignment the depth maps came from
  std::string sourceAlignmentFingerprint;   // its fingerprint, 64 characters
  std::filesystem::path packPath;           // the dense cloud pack, as its publisher records it
  std::uint32_t packFormatVersion = 1;      // format version of the pack
  std::string packSha256;                   // SHA-256 of the pack, 64 characters
  std::uint64_t packSizeBytes = 0;          // exact size of the pack
  std::uint64_t finestPointCount = 0;       // points at the finest level of detail
  std::uint64_t storedPointCount = 0;       // points over all levels; at least finestPointCount
  std::uint64_t nodeCount = 0;              // octree nodes in the pack
  std::array<double, 3> boundsMinimum{};    // lower corner of the bounding box (x, y, z)
  std::array<double, 3> boundsMaximum{};    // upper corner
  std::uint64_t deterministicSeed = kPointCloudDeterministicSeed;  // must be 2391
  std::string gpuBackend;                   // GPU back end of the build ("cuda", "vulkan", ...)
  std::string gpuDevice;                    // the device or devices of the build
  std::vector<Parameter> parameters;        // settings of the run, keys unique and not empty, in order

  friend bool operator==(const PointCloudDescriptor&, const PointCloudDescriptor&) = default;
};

}  // namespace halvestra::domain
