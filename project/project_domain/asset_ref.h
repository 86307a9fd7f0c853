#pragma once

// The reference a project root keeps for one published asset file: what the file is, where it lies
// relative to its base directory, and the size and SHA-256 of its bytes.

#include <cstdint>
#include <filesystem>
#include <string>

namespace halvestra::domain {

// The base directory an asset's relative path is resolved against.
enum class AssetLocationKind : std::uint8_t {
  Project = 0,             // the project files directory
  TempWorkingSession = 1,  // the temporary working session's directory; not yet copied into the project
};

struct AssetRef {
  std::string id;                                      // the key of the reference in the root, unique per root
  std::string kind;                                    // what the asset is ("camera-catalog", "point-cloud", ...)
  std::filesystem::path path;                          // relative to the base directory `location` names
  std::uint32_t formatVersion = 1;                     // format version of the referenced file
  std::uint64_t sizeBytes = 0;                         // exact size of the file
  std::string sha256;                                  // SHA-256 of the file, 64 lower-case hexadecimal digits
  AssetLocationKind location = AssetLocationKind::Project;  // the base directory of `path`

  friend bool operator==(const AssetRef&, const AssetRef&) = default;
};

}  // namespace halvestra::domain

namespace halvestra::store {

// The stores and the project root call the same record a root asset.
using RootAsset = domain::AssetRef;

}  // namespace halvestra::store
