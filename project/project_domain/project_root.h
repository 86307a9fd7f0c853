#pragma once

// The project root: one snapshot of what a project consists of (its current assets, depth-map runs,
// point clouds and splats), written as a saved, recovery or working root.

#include <cstdint>
#include <string>
#include <vector>

#include "project/project_domain/asset_ref.h"
#include "project/project_format/uuid.h"

namespace halvestra::store {

struct RootDepthMapsEntry {
  std::string id;               // the depth-map run's id
  std::string descriptorAsset;  // id of the asset entry of its descriptor (the run's id + ".descriptor")

  friend bool operator==(const RootDepthMapsEntry&, const RootDepthMapsEntry&) = default;
};

// A product belongs to no temporal series (all three empty) or to one moment of one series on one grid
// (all three set).
struct TemporalProductMembership {
  std::string temporalSeries;  // the series' id
  std::string temporalGrid;    // the temporal capture grid the series lies on
  std::string timeMoment;      // the moment of the grid

  bool empty() const noexcept { return temporalSeries.empty() && temporalGrid.empty() && timeMoment.empty(); }
  friend bool operator==(const TemporalProductMembership&, const TemporalProductMembership&) = default;
};

struct RootPointCloudEntry {
  std::string id;                         // the point cloud's id
  std::string descriptorAsset;            // id of the asset entry of its descriptor (the cloud's id + ".descriptor")
  TemporalProductMembership membership;   // its temporal series, when any

  friend bool operator==(const RootPointCloudEntry&, const RootPointCloudEntry&) = default;
};

struct RootSplatEntry {
  std::string id;                        // the splat's id
  std::string metaAsset;                 // id of the asset entry of its meta manifest (the splat's id + ".meta")
  std::string displayName;               // the name shown to the user; may be empty
  TemporalProductMembership membership;  // its temporal series, when any

  friend bool operator==(const RootSplatEntry&, const RootSplatEntry&) = default;
};

// The root format version of new projects.
inline constexpr std::uint32_t kProjectRootFormatVersion = 7;

struct ProjectRoot {
  std::uint32_t formatVersion = kProjectRootFormatVersion;  // 1 to 7; see the version gates of the format
  std::uint64_t generation = 0;                   // number of this root in the project's sequence (first: 1)
  format::Uuid projectUuid;                       // the project's identifier; never nil in a root that was read
  std::string projectName;                        // the project's name
  std::string savedUtc;                           // time of the root, "%Y-%m-%dT%H:%M:%SZ"
  std::vector<domain::AssetRef> assets;           // current assets in insertion order, one per id
  std::vector<RootDepthMapsEntry> depthMaps;      // depth-map runs
  std::string activePointCloudId;                 // empty when no point cloud is active
  std::vector<RootPointCloudEntry> pointClouds;   // point clouds
  std::string activeSplatId;                      // empty when no splat is active
  std::vector<RootSplatEntry> splats;             // splats

  friend bool operator==(const ProjectRoot&, const ProjectRoot&) = default;
};

// The temporal membership rule of one product list: every entry's membership is all empty or all set;
// no two members share a (series, moment) pair; all members of one series name the same grid. Texts
// are compared byte for byte; an empty list is valid.
bool validatePointCloudTemporalMembership(const std::vector<RootPointCloudEntry>& pointClouds);
bool validateSplatTemporalMembership(const std::vector<RootSplatEntry>& splats);

}  // namespace halvestra::store
