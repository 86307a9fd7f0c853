#pragma once

// A Gaussian-splat scene of a project: what it was built from, how many gaussians it has, whether it
// is the active scene, its packs, and the history of what was done to it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "project/project_domain/parameter.h"

namespace halvestra::domain {

// One entry of a splat's history ("trained", "imported", "filtered", "cloned", "legacy_import", ...).
struct SplatImpact {
  std::string kind;                   // what was done; not restricted
  std::string timestampUtc;           // "%Y-%m-%dT%H:%M:%SZ", stored and returned unchanged
  std::uint32_t gaussianCountAfter = 0;  // gaussians after it
  std::vector<Parameter> parameters;  // keys non-empty and unique within the entry, in insertion order

  friend bool operator==(const SplatImpact&, const SplatImpact&) = default;
};

struct SplatMeta {
  std::string id;                            // the scene's id
  std::string name;                          // display name
  std::string sourceAlignmentId;             // alignment the scene was trained from
  std::string sourceAlignmentFingerprint;    // its fingerprint
  std::string sourceDepthMapsId;             // depth maps that initialised the scene, when any
  std::string sourceDepthMapsFingerprint;    // their fingerprint
  std::string initializationSource;          // what the initial gaussians came from
  std::string algorithm;                     // training algorithm
  std::string algorithmVersion;              // its version text
  std::string settingsHash;                  // hash of the training settings
  std::uint32_t gaussianCount = 0;           // gaussians in the pack
  bool active = false;                       // the project's active splat
  std::vector<SplatImpact> history;          // in the order appended
  std::filesystem::path gaussiansPath;       // the gaussian pack
  std::uint32_t gaussiansFormatVersion = 1;
  std::string gaussiansSha256;
  std::filesystem::path deletedMaskPath;     // the deleted-mask pack; empty when none
  std::uint32_t deletedMaskFormatVersion = 1;
  std::string deletedMaskSha256;
  std::filesystem::path editLogPath;         // the edit log; empty when none
  std::uint32_t editLogFormatVersion = 1;
  std::string editLogSha256;

  friend bool operator==(const SplatMeta&, const SplatMeta&) = default;
};

}  // namespace halvestra::domain
