#pragma once

// The records shared by the greedy and the streaming depth-map fusion.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/mvs/depth_maps/depth_raster_camera.h"

namespace halvestra::algorithms::mvs::cumvs {

// One view of the scene, indexed by view number. The caller owns the arrays and keeps them alive and
// unchanged for the whole call. A view is present when `depth` is non-empty; an absent view has all
// five arrays empty but still a valid camera and pose. With n = width × height and pixel p = row ×
// width + column, a present view has n depths, exactly one of `normals` and `half_normals` with 3n
// values, 3n colour bytes and `valid` empty or of n bytes.
struct FusionView {
  depth_maps::DepthRasterCamera camera;    // the raster camera of the depth map
  std::array<float, 9> camera_to_world{};  // rotation, column-major: camera-frame vectors to world vectors
  std::array<float, 3> center{};           // camera centre in world coordinates
  std::string image_id;                    // names the image in log lines and assertion values
  std::span<const float> depth;            // n depths along camera.depth_semantics, or empty
  std::span<const float> normals;          // n camera-frame unit normals (x, y, z), or empty
  std::span<const std::uint16_t> half_normals;  // the same as IEEE 754 half-precision bits, or empty
  std::span<const std::uint8_t> rgb;       // n colours (red, green, blue)
  std::span<const std::uint8_t> valid;     // empty (every pixel admitted) or n bytes, 0 = excluded
};

struct FusionProblem {
  std::uint64_t reference = 0;         // view fused as the reference
  std::vector<std::uint64_t> sources;  // views tested, in this order
};

struct FusionOptions {
  float maximum_relative_depth_error = 0.01F;     // depth test, as a fraction of the reference depth
  float maximum_reprojection_error_pixels = 2.0F;  // distance of the source point's reprojection
  float maximum_normal_angle_degrees = 10.0F;     // angle between reference and source normals, below 90
};

struct FusedPoint {
  std::array<float, 3> position{};  // world coordinates
  std::array<float, 3> normal{};    // world-frame unit normal
  std::array<std::uint8_t, 3> rgb{};  // mean colour
  std::uint64_t reference = 0;      // reference view
  std::uint64_t pixel = 0;          // pixel index in the reference view
  std::uint64_t observations = 0;   // 1 + supporting source pixels
};

// Every member may be empty. A stop request yields a canceled result.
struct FusionCallbacks {
  std::stop_token stop_token;                                  // only asked whether a stop was requested
  std::function<void(std::string_view)> log;                   // one line at a time
  std::function<void(std::uint64_t, std::uint64_t)> progress;  // (done, total) reference pixels
  std::function<void(const FusedPoint&)> point_sink;           // streaming fusion only: takes the points
};

struct FusionReferenceStats {
  std::uint64_t reference = 0;              // the reference view
  std::uint64_t sources = 0;                // listed sources whose view is present
  std::uint64_t required_support = 0;       // min(sources, 2)
  std::uint64_t candidates = 0;             // available reference pixels tried
  std::uint64_t consumed_or_excluded = 0;   // reference pixels skipped as consumed or excluded
  std::uint64_t projection_rejected = 0;    // source tests whose point missed the source raster
  std::uint64_t source_unavailable = 0;     // source tests that hit a consumed or excluded pixel
  std::uint64_t depth_rejected = 0;         // source tests failing the depth test
  std::uint64_t reprojection_rejected = 0;  // source tests failing the reprojection test
  std::uint64_t normal_rejected = 0;        // source tests failing the normal test
  std::uint64_t supporting_relations = 0;   // source tests passed
  std::uint64_t insufficient_support = 0;   // candidates with too few supporting sources
  std::uint64_t emitted = 0;                // points emitted
  double elapsed_seconds = 0.0;             // steady-clock seconds spent on the reference
};

struct FusionResult {
  bool canceled = false;                             // a stop was requested; both lists are empty
  std::vector<FusedPoint> points;                    // in emission order
  std::vector<FusionReferenceStats> reference_stats;  // one per fused reference, in problem order
};

}  // namespace halvestra::algorithms::mvs::cumvs
