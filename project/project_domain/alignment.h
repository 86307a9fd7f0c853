#pragma once

// An alignment: the result of camera alignment. Which images got a pose (world-to-camera), the
// calibration each calibration group ended with, statistics and timings, verified fiducial geometry, and
// the binary packs of the sparse points, the tracks and (version 4) the observation coordinates.
//
// Versions: 1 the base record (a calibration state is kept but not checked); 2 requires a consistent
// calibration state; 3 adds temporal point ranges, required as soon as there are points; 4 has exactly
// one observation coordinates pack and no temporal point ranges.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvestra::domain {

// The versions that bring a part of the record.
inline constexpr std::uint32_t kFirstAlignmentVersionWithCalibrationState = 2;
inline constexpr std::uint32_t kFirstAlignmentVersionWithPointRanges = 3;
inline constexpr std::uint32_t kAlignmentVersionWithObservationCoordinates = 4;
// The newest version.
inline constexpr std::uint32_t kNewestAlignmentFormatVersion = 4;

// The most semantic points a fiducial geometry carries.
inline constexpr std::size_t kMaxFiducialSemanticPoints = 40;

struct Alignment {
  // Milliseconds by stage; the total is the sum of the five stages.
  struct Timing {
    std::uint64_t inputPreparationElapsedMs = 0;
    std::uint64_t calibrationElapsedMs = 0;
    std::uint64_t seedInitializationElapsedMs = 0;
    std::uint64_t incrementalReconstructionElapsedMs = 0;
    std::uint64_t resultPreparationElapsedMs = 0;
    std::uint64_t totalElapsedMs = 0;

    // Whether totalElapsedMs is exactly the sum of the five stages (no wrap-around).
    bool partitionHolds() const noexcept;
    friend bool operator==(const Timing&, const Timing&) = default;
  };

  // One image of the run. The pose maps a world point X to R(q)·X + t in camera coordinates; the
  // quaternion is stored as given, not normalised.
  struct CameraPose {
    std::string imageId;             // media catalog id of the image
    std::uint32_t imageOrdinal = 0;  // the image's ordinal in the media catalog
    bool aligned = false;            // the image got a pose
    std::string cameraGroupId;       // calibration group of the image; empty when none
    float qw = 0.0F;                 // rotation quaternion, scalar first
    float qx = 0.0F;
    float qy = 0.0F;
    float qz = 0.0F;
    float tx = 0.0F;                 // translation
    float ty = 0.0F;
    float tz = 0.0F;
    float reprojectionError = -1.0F; // pixels; -1: no value

    friend bool operator==(const CameraPose&, const CameraPose&) = default;
  };

  // The calibration a group ended with: the 13 intrinsics of the camera model with the principal point
  // in absolute image pixels.
  struct CalibrationGroup {
    std::string id;                    // the group's id
    std::string projection = "frame";  // "frame", "equidistant" or "equisolid"
    std::uint32_t width = 0;           // image size in pixels
    std::uint32_t height = 0;
    double f = 0.0;
    double principalX = 0.0;
    double principalY = 0.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double k1 = 0.0;
    double k2 = 0.0;
    double k3 = 0.0;
    double k4 = 0.0;
    double p1 = 0.0;
    double p2 = 0.0;
    double p3 = 0.0;
    double p4 = 0.0;

    friend bool operator==(const CalibrationGroup&, const CalibrationGroup&) = default;
  };

  // Which calibration group an image belongs to.
  struct CalibrationOwner {
    std::string imageId;             // media catalog id of the image
    std::uint32_t imageOrdinal = 0;  // its ordinal
    std::string cameraGroupId;       // the id of a calibration group

    friend bool operator==(const CalibrationOwner&, const CalibrationOwner&) = default;
  };

  // Points firstPoint to firstPoint + pointCount - 1 of the points pack belong to one time moment.
  struct TemporalPointRange {
    std::uint64_t firstPoint = 0;  // index of the first point in the points pack
    std::uint64_t pointCount = 0;  // points of the range
    std::string timeMomentId;      // media catalog id of the owning moment

    friend bool operator==(const TemporalPointRange&, const TemporalPointRange&) = default;
  };

  // The compact coordinate pack of the keypoints the tracks observe.
  struct ObservationCoordinates {
    std::string path;                 // relative path of the pack
    std::string sha256;               // its SHA-256, 64 lower-case hexadecimal digits
    std::uint32_t imageCount = 0;     // images whose coordinates the pack holds
    std::uint64_t keypointCount = 0;  // keypoint coordinates in the pack

    friend bool operator==(const ObservationCoordinates&, const ObservationCoordinates&) = default;
  };

  struct SemanticPoint {
    std::uint8_t semanticIndex = 0;  // which named point of the marker
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    friend bool operator==(const SemanticPoint&, const SemanticPoint&) = default;
  };

  // The geometry of a marker verified by the final bundle adjustment: for a square marker the centre is
  // the mean of its corners; a circular target carries its centre and semantic points.
  struct FiducialGeometry {
    std::string markerId;                          // marker of the marker and shape catalog
    std::string timeMomentId;                      // may be empty; one geometry per marker and moment
    std::array<double, 3> center{};                // in alignment coordinates
    std::array<std::array<double, 3>, 4> corners{};  // corner 0 first
    std::uint8_t cornerMask = 0;                   // bit i: corner i was measured; 0 to 15
    std::vector<SemanticPoint> semanticPoints;     // at most kMaxFiducialSemanticPoints

    friend bool operator==(const FiducialGeometry&, const FiducialGeometry&) = default;
  };

  std::string id;                          // the alignment's id
  std::uint32_t formatVersion = 1;         // 1 to 4
  std::string algorithm;                   // the producing algorithm
  std::string algorithmVersion;            // its version text
  std::string settingsHash;                // hash of its settings
  std::string inputFingerprint;            // fingerprint of its inputs
  std::uint32_t totalImages = 0;           // images that took part
  std::uint32_t alignedImages = 0;         // images that got a pose
  std::uint64_t points3d = 0;              // sparse points in the points pack
  std::uint64_t observations = 0;          // track observations in the tracks pack
  float averageReprojectionError = -1.0F;  // pixels; -1: no value
  float medianReprojectionError = -1.0F;   // pixels; -1: no value
  float p95ReprojectionError = -1.0F;      // pixels; -1: no value
  Timing timing;
  std::vector<CameraPose> cameraPoses;             // aligned or not
  std::vector<FiducialGeometry> fiducialGeometries;
  std::vector<CalibrationGroup> calibrationGroups;
  std::vector<CalibrationOwner> calibrationOwners;
  std::vector<TemporalPointRange> temporalPointRanges;
  std::optional<ObservationCoordinates> observationCoordinates;
  std::string colorSourceType;             // how the points got their colours ("keypoint-robust-rgb")
  std::string thumbnailIndexAsset;         // the thumbnail index going with the colour source; may be empty
  std::string points3dPath;                // the sparse points pack
  std::uint32_t points3dFormatVersion = 1;
  std::string points3dSha256;
  std::string tracksPath;                  // the track pack
  std::uint32_t tracksFormatVersion = 1;
  std::string tracksSha256;
  // In memory only, never in the manifest: the point deletions applied to this alignment (one flag byte
  // per point, 1 deleted), shared between copies, and the SHA-256 of the asset they came from.
  std::shared_ptr<const std::vector<std::uint8_t>> pointDeletionMask;
  std::string pointDeletionSha256;

  friend bool operator==(const Alignment&, const Alignment&) = default;
};

}  // namespace halvestra::domain
