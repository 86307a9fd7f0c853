#pragma once

// A depth-maps run of the point-cloud step: which alignment it was computed from, with which algorithm,
// parameters and seed, and one depth-map pack per camera.

#include <cstdint>
#include <string>
#include <vector>

#include "project/project_domain/depth_maps_camera.h"
#include "project/project_domain/parameter.h"

namespace halvestra::domain {

// The only version the manifest writer accepts; older manifests read into records of their version.
inline constexpr std::uint32_t kDepthMapsFormatVersion = 4;

// The fixed seed of the processing stages.
inline constexpr std::uint64_t kDepthMapsDefaultSeed = 2391;

struct DepthMaps {
  std::string id;                            // the run's id; never empty in a stored manifest
  std::string name;                          // display name
  std::uint32_t formatVersion = kDepthMapsFormatVersion;  // version read, or 4
  std::uint32_t maximumDepthMapSide = 0;     // limit on the longer side in pixels; 0 when not recorded
  std::string sourceAlignmentId;             // the alignment the cameras come from; never empty when stored
  std::string sourceAlignmentFingerprint;    // its fingerprint; never empty when stored
  std::string algorithmName;                 // the depth algorithm
  std::string algorithmVersion;              // its version text
  std::string settingsHash;                  // hash of the run's settings
  std::vector<Parameter> parameters;         // in file order; keys unique and not empty
  std::uint64_t seed = kDepthMapsDefaultSeed;  // random seed of the run
  std::vector<DepthMapCamera> cameras;       // in file order; ids unique

  friend bool operator==(const DepthMaps&, const DepthMaps&) = default;
};

}  // namespace halvestra::domain
