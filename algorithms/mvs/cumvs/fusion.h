#pragma once

// Depth-map fusion: per-view depth maps (depth, camera-frame unit normal, colour and an admission flag
// per pixel) become one coloured, oriented point cloud. Each available reference pixel is lifted to a
// world point and tested in the sources of its reference: the hit source pixel must be available, its
// own point must come back within the relative depth error and the reprojection distance of the
// reference pixel, and the normals must agree within the angle limit. With enough agreeing sources
// (min(sources, 2)) the reference point and the agreeing source points are averaged into one
// FusedPoint and every pixel that went into it is consumed, so no pixel contributes twice; a pixel
// without enough support stays available as a source pixel of later references.
//
// Points come out problem by problem in the given order and, within a reference, by increasing pixel
// index. Single-precision arithmetic throughout; pixel coordinates and colours are rounded ties-to-even,
// so the floating-point rounding mode must be round-to-nearest (asserted). No random numbers: the
// output depends only on the inputs and their order.
//
// Invalid input raises RuntimeAssertError ("invalid fusion thresholds", "invalid rigid camera pose",
// "inconsistent raster arrays", "invalid admitted depth/unit normal", "duplicate or missing reference
// map", "duplicate source", "no available source maps", ...); no partial result survives. A stop
// request is no failure: the result comes back with `canceled` set and no points, after the line
// "stage=mvs_fusion status=canceled partial_output=0". The stop is polled every 4096 pixels.

#include <cstdint>
#include <memory>
#include <span>

#include "algorithms/mvs/cumvs/fusion_types.h"

namespace halvestra::algorithms::mvs::cumvs {

// Fuses every problem with all depth maps in memory; `point_sink` is not used. A source whose view is
// absent is skipped; a problem needs at least one present source.
FusionResult fuseDepthMaps(std::span<const FusionView> views, std::span<const FusionProblem> problems,
                           const FusionOptions& options, const FusionCallbacks& callbacks);

// Fusion in batches of resident depth maps whose points add up to those of one fuseDepthMaps call over
// the same problems. The object remembers, across calls, which pixels of every view are consumed (one
// bit per pixel of every view ever loaded) and which references were fused; depth maps stay with the
// caller and may be evicted between calls and reloaded later with the same pixel count.
//
//   StreamingFusion fusion(views.size(), options);
//   for (const Batch& batch : plan) fusion.fuse(viewsWithResidentMaps, batch.problems, callbacks);
//
// Each reference may be fused once over the whole run; every source of a problem must be present in the
// batch that lists it, and a problem needs at least one source. A stop request or any error inside a
// call leaves the object failed: it refuses every later call. One caller at a time.
class StreamingFusion {
 public:
  // Raises RuntimeAssertError for view_count 0 or invalid thresholds ("invalid streaming fusion
  // thresholds"; the square of the reprojection limit may overflow, then every reprojection passes).
  StreamingFusion(std::uint64_t view_count, const FusionOptions& options);
  ~StreamingFusion();
  StreamingFusion(StreamingFusion&&) noexcept;
  StreamingFusion& operator=(StreamingFusion&&) noexcept;
  StreamingFusion(const StreamingFusion&) = delete;
  StreamingFusion& operator=(const StreamingFusion&) = delete;

  // Fuses one batch. `views` holds all view_count views by global number; a view whose map is not
  // resident is passed absent (arrays empty, camera, pose and image id set). Points go to
  // callbacks.point_sink when it is set, else into the result; the result always holds one
  // FusionReferenceStats per reference of the batch.
  FusionResult fuse(std::span<const FusionView> views, std::span<const FusionProblem> problems,
                    const FusionCallbacks& callbacks);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvestra::algorithms::mvs::cumvs
