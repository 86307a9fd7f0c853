#include "algorithms/mvs/cumvs/fusion.h"

#include <Imath/half.h>

#include <algorithm>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "algorithms/mvs/cumvs/fusion_camera.h"
#include "base/core/rassert.h"
#include "base/time/elapsed_seconds.h"

namespace halvestra::algorithms::mvs::cumvs {

namespace {

constexpr std::uint64_t kPollPixels = 4096;
constexpr double kPoseTolerance = 1e-4;
constexpr float kUnitNormalTolerance = 0.002F;
constexpr float kDegreesToRadians = 0.017453292F;

bool stopRequested(const FusionCallbacks& callbacks) { return callbacks.stop_token.stop_requested(); }

void logLine(const FusionCallbacks& callbacks, const std::ostringstream& line) {
  if (callbacks.log) {
    callbacks.log(line.str());
  }
}

FusionResult canceledResult(const FusionCallbacks& callbacks) {
  if (callbacks.log) {
    callbacks.log("stage=mvs_fusion status=canceled partial_output=0");
  }
  FusionResult result;
  result.canceled = true;
  return result;
}

bool roundsToNearest() { return std::fegetround() == FE_TONEAREST; }

bool thresholdsValid(const FusionOptions& options) {
  const auto finiteNonNegative = [](float value) { return std::isfinite(value) && value >= 0.0F; };
  return finiteNonNegative(options.maximum_relative_depth_error) &&
         finiteNonNegative(options.maximum_reprojection_error_pixels) &&
         finiteNonNegative(options.maximum_normal_angle_degrees) && options.maximum_normal_angle_degrees < 90.0F;
}

float squared(float value) { return value * value; }

bool isPresent(const FusionView& view) { return !view.depth.empty(); }

// Pixel count of a view's raster; the camera must be valid.
std::uint64_t pixelCount(const FusionView& view) {
  RASSERT(depth_maps::validDepthRasterCamera(view.camera), 0x51ab6b73230740a5ULL, view.image_id, view.camera.width,
          view.camera.height, static_cast<std::uint32_t>(view.camera.projection),
          static_cast<unsigned>(view.camera.depth_semantics));
  const std::size_t width = view.camera.width;
  const std::size_t height = view.camera.height;
  RASSERT(width <= std::numeric_limits<std::size_t>::max() / height, 0x3b9e9c51cfb8121bULL, view.image_id, width, height);
  return static_cast<std::uint64_t>(width * height);
}

// A finite rotation (column-major) with an orthonormal frame and determinant 1, and a finite centre.
void checkPose(const FusionView& view) {
  const std::array<float, 9>& m = view.camera_to_world;
  const bool finite = std::all_of(m.begin(), m.end(), [](float v) { return std::isfinite(v); }) &&
                std::all_of(view.center.begin(), view.center.end(), [](float v) { return std::isfinite(v); });
  double frobenius = 0.0;
  double determinant = 0.0;
  if (finite) {
    const auto at = [&m](int row, int column) { return static_cast<double>(m[static_cast<std::size_t>(column * 3 + row)]); };
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        double dot = 0.0;
        for (int k = 0; k < 3; ++k) {
          dot += at(k, i) * at(k, j);
        }
        const double deviation = dot - (i == j ? 1.0 : 0.0);
        frobenius += deviation * deviation;
      }
    }
    frobenius = std::sqrt(frobenius);
    determinant = at(0, 0) * (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) -
                  at(0, 1) * (at(1, 0) * at(2, 2) - at(1, 2) * at(2, 0)) +
                  at(0, 2) * (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0));
  }
  RASSERT(finite && frobenius < kPoseTolerance && std::abs(determinant - 1.0) < kPoseTolerance, 0x1779381984f4205bULL,
          "invalid rigid camera pose", view.image_id, frobenius, determinant);
}

// Array sizes of a present (n pixels) or absent view.
void checkArrays(const FusionView& view, std::uint64_t n) {
  if (!isPresent(view)) {
    RASSERT(view.normals.empty() && view.half_normals.empty() && view.rgb.empty() && view.valid.empty(), 0xccaca5c1515b0f4eULL,
            "inconsistent raster arrays", view.image_id);
    return;
  }
  const bool fits = n <= std::numeric_limits<std::uint64_t>::max() / 3U;
  const std::uint64_t values = fits ? 3U * n : 0U;
  const bool one_normal_set = (view.normals.size() == values && view.half_normals.empty()) ||
                              (view.normals.empty() && view.half_normals.size() == values);
  RASSERT(fits && view.depth.size() == n && one_normal_set && view.rgb.size() == values &&
              (view.valid.empty() || view.valid.size() == n),
          0x28a4d6a1600efe73ULL, "inconsistent raster arrays", view.image_id, n, view.depth.size(), view.normals.size(),
          view.half_normals.size(), view.rgb.size(), view.valid.size());
}

std::array<float, 3> normalAt(const FusionView& view, std::uint64_t pixel) {
  const std::size_t at = static_cast<std::size_t>(pixel) * 3U;
  if (!view.normals.empty()) {
    return {view.normals[at], view.normals[at + 1U], view.normals[at + 2U]};
  }
  return {imath_half_to_float(view.half_normals[at]), imath_half_to_float(view.half_normals[at + 1U]),
          imath_half_to_float(view.half_normals[at + 2U])};
}

bool admitted(const FusionView& view, std::uint64_t pixel) { return view.valid.empty() || view.valid[pixel] != 0U; }

// Tests every admitted pixel of a present view; visit(pixel, admitted) sees every pixel in order.
// False when a stop was requested at one of the polls.
template <class Visit>
bool admitPixels(const FusionView& view, std::uint64_t n, const FusionCallbacks& callbacks, Visit&& visit) {
  for (std::uint64_t p = 0; p < n; ++p) {
    if (p % kPollPixels == 0U && stopRequested(callbacks)) {
      return false;
    }
    const bool admit = admitted(view, p);
    if (admit) {
      const float depth = view.depth[p];
      const std::array<float, 3> normal = normalAt(view, p);
      const float length2 = normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2];
      RASSERT(std::isfinite(depth) && depth > 0.0F && std::isfinite(normal[0]) && std::isfinite(normal[1]) &&
                  std::isfinite(normal[2]) && std::abs(length2 - 1.0F) < kUnitNormalTolerance,
              0xc241efa374d63e04ULL, "invalid admitted depth/unit normal", view.image_id, p, depth, normal[0], normal[1], normal[2]);
    }
    visit(p, admit);
  }
  return true;
}

// What step D needs besides the availability of pixels.
struct FusionScope {
  std::span<const FusionView> views;
  const std::vector<std::optional<FusionCamera>>& cameras;
  float maximum_relative_depth_error = 0.0F;
  float maximum_reprojection_squared = 0.0F;
  float normal_limit = 0.0F;
  const FusionCallbacks& callbacks;
  std::uint64_t total = 0;
};

FusionScope makeScope(std::span<const FusionView> views, const std::vector<std::optional<FusionCamera>>& cameras,
                      const FusionOptions& options, const FusionCallbacks& callbacks, std::uint64_t total) {
  return FusionScope{views,
                     cameras,
                     options.maximum_relative_depth_error,
                     squared(options.maximum_reprojection_error_pixels),
                     std::cos(options.maximum_normal_angle_degrees * kDegreesToRadians),
                     callbacks,
                     total};
}

// The progress total grown by one reference's pixels.
std::uint64_t addReferencePixels(std::uint64_t total, std::uint64_t pixels) {
  RASSERT(total <= std::numeric_limits<std::uint64_t>::max() - pixels, 0x71593ef5462980daULL, total, pixels);
  return total + pixels;
}

// Fuses one reference. Availability has available(view, pixel) and consume(view, pixel); emit takes
// each FusedPoint. False when a stop was requested at one of the polls; `done` counts finished pixels.
template <class Availability, class Emit>
bool fuseReference(const FusionScope& scope, const FusionProblem& problem, Availability& availability, Emit&& emit,
                   std::uint64_t done, FusionReferenceStats& stats) {
  const std::uint64_t r = problem.reference;
  const FusionView& reference = scope.views[r];
  const FusionCamera& reference_camera = *scope.cameras[r];
  const std::uint64_t width = reference.camera.width;
  const std::uint64_t n = width * reference.camera.height;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> matches;
  matches.reserve(problem.sources.size());
  for (std::uint64_t p = 0; p < n; ++p) {
    if (p % kPollPixels == 0U) {
      if (scope.callbacks.progress) {
        scope.callbacks.progress(done + p, scope.total);
      }
      if (stopRequested(scope.callbacks)) {
        return false;
      }
    }
    if (!availability.available(r, p)) {
      ++stats.consumed_or_excluded;
      continue;
    }
    ++stats.candidates;
    const auto x = static_cast<std::uint32_t>(p % width);
    const auto y = static_cast<std::uint32_t>(p / width);
    const float d = reference.depth[p];
    const std::optional<std::array<float, 3>> world = reference_camera.unproject(x, y, d);
    RASSERT(world.has_value(), 0x2055716e656e6eb7ULL, "invalid admitted unprojection", reference.image_id, p, d);
    const std::array<float, 3> reference_normal = reference_camera.directionToWorld(normalAt(reference, p));
    std::array<float, 3> sum_x = *world;
    std::array<float, 3> sum_n = reference_normal;
    std::array<float, 3> sum_c{static_cast<float>(reference.rgb[3U * p]), static_cast<float>(reference.rgb[3U * p + 1U]),
                               static_cast<float>(reference.rgb[3U * p + 2U])};
    matches.clear();
    for (const std::uint64_t s : problem.sources) {
      const FusionView& source = scope.views[s];
      if (!isPresent(source)) {
        continue;
      }
      const FusionCamera& source_camera = *scope.cameras[s];
      const std::optional<FusionProjection> hit = source_camera.project(*world);
      if (!hit) {
        ++stats.projection_rejected;
        continue;
      }
      const double column = std::nearbyint(static_cast<double>(hit->column));
      const double row = std::nearbyint(static_cast<double>(hit->row));
      if (column < 0.0 || row < 0.0 || column >= static_cast<double>(source.camera.width) ||
          row >= static_cast<double>(source.camera.height)) {
        ++stats.projection_rejected;
        continue;
      }
      const auto cs = static_cast<std::uint32_t>(column);
      const auto rs = static_cast<std::uint32_t>(row);
      const std::uint64_t q = cs + static_cast<std::uint64_t>(source.camera.width) * rs;
      if (!availability.available(s, q)) {
        ++stats.source_unavailable;
        continue;
      }
      const std::optional<std::array<float, 3>> sourceWorld = source_camera.unproject(cs, rs, source.depth[q]);
      RASSERT(sourceWorld.has_value(), 0xbea0b784aaaa38fbULL, "invalid admitted unprojection", source.image_id, q, source.depth[q]);
      const std::optional<FusionProjection> back = reference_camera.project(*sourceWorld);
      if (!back || std::abs(back->depth - d) > d * scope.maximum_relative_depth_error) {
        ++stats.depth_rejected;
        continue;
      }
      const float dx = back->column - static_cast<float>(x);
      const float dy = back->row - static_cast<float>(y);
      if (dx * dx + dy * dy > scope.maximum_reprojection_squared) {
        ++stats.reprojection_rejected;
        continue;
      }
      const std::array<float, 3> source_normal = source_camera.directionToWorld(normalAt(source, q));
      const float agreement = reference_normal[0] * source_normal[0] + reference_normal[1] * source_normal[1] +
                              reference_normal[2] * source_normal[2];
      if (agreement < scope.normal_limit) {
        ++stats.normal_rejected;
        continue;
      }
      ++stats.supporting_relations;
      for (std::size_t i = 0; i < 3U; ++i) {
        sum_x[i] += (*sourceWorld)[i];
        sum_n[i] += source_normal[i];
        sum_c[i] += static_cast<float>(source.rgb[3U * q + i]);
      }
      matches.emplace_back(s, q);
    }
    const std::uint64_t m = matches.size();
    if (m < stats.required_support) {
      ++stats.insufficient_support;
      continue;
    }
    const float w = 1.0F / static_cast<float>(m + 1U);
    const float normal_length2 = sum_n[0] * sum_n[0] + sum_n[1] * sum_n[1] + sum_n[2] * sum_n[2];
    const auto finite3 = [](const std::array<float, 3>& v) {
      return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
    };
    RASSERT(finite3(sum_x) && finite3(sum_n) && finite3(sum_c) && normal_length2 > 0.0F, 0xf514f2ca91c7742cULL,
            "invalid fused sums", reference.image_id, p);
    FusedPoint point;
    std::array<float, 3> normal{sum_n[0] * w, sum_n[1] * w, sum_n[2] * w};
    const float length2 = normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2];
    if (length2 > 0.0F) {
      const float length = std::sqrt(length2);
      normal = {normal[0] / length, normal[1] / length, normal[2] / length};
    }
    for (std::size_t i = 0; i < 3U; ++i) {
      point.position[i] = sum_x[i] * w;
      point.normal[i] = normal[i];
      point.rgb[i] = static_cast<std::uint8_t>(std::clamp(std::nearbyint(sum_c[i] * w), 0.0F, 255.0F));
    }
    point.reference = r;
    point.pixel = p;
    point.observations = m + 1U;
    emit(point);
    availability.consume(r, p);
    for (const auto& [view, pixel] : matches) {
      availability.consume(view, pixel);
    }
    ++stats.emitted;
  }
  return true;
}

// The counters of a reference line, from " sources=" to " elapsed_seconds=".
void appendStats(std::ostringstream& line, const FusionReferenceStats& stats) {
  line << " sources=" << stats.sources << " required_support=" << stats.required_support
       << " candidates=" << stats.candidates << " consumed_or_excluded=" << stats.consumed_or_excluded
       << " projection_rejected=" << stats.projection_rejected << " source_unavailable=" << stats.source_unavailable
       << " depth_rejected=" << stats.depth_rejected << " reprojection_rejected=" << stats.reprojection_rejected
       << " normal_rejected=" << stats.normal_rejected << " supporting_relations=" << stats.supporting_relations
       << " insufficient_support=" << stats.insufficient_support << " emitted=" << stats.emitted
       << " elapsed_seconds=" << stats.elapsed_seconds;
}

FusionReferenceStats startStats(std::uint64_t reference, std::uint64_t present_sources) {
  FusionReferenceStats stats;
  stats.reference = reference;
  stats.sources = present_sources;
  stats.required_support = std::min<std::uint64_t>(present_sources, 2U);
  return stats;
}

// One byte per pixel of every present view: 1 available, 0 consumed or excluded.
class ByteAvailability {
 public:
  explicit ByteAvailability(std::size_t views) : maps_(views) {}
  std::vector<std::uint8_t>& map(std::uint64_t view) { return maps_[view]; }
  bool available(std::uint64_t view, std::uint64_t pixel) const { return maps_[view][pixel] != 0U; }
  void consume(std::uint64_t view, std::uint64_t pixel) { maps_[view][pixel] = 0U; }

 private:
  std::vector<std::vector<std::uint8_t>> maps_;
};

}  // namespace

FusionResult fuseDepthMaps(std::span<const FusionView> views, std::span<const FusionProblem> problems,
                           const FusionOptions& options, const FusionCallbacks& callbacks) {
  RASSERT(!views.empty() && !problems.empty(), 0x69eae29d4041b9d9ULL, views.size(), problems.size());
  RASSERT(thresholdsValid(options) && std::isfinite(squared(options.maximum_reprojection_error_pixels)), 0xc82b53e077157dc9ULL,
          "invalid fusion thresholds", options.maximum_relative_depth_error,
          options.maximum_reprojection_error_pixels, options.maximum_normal_angle_degrees);
  RASSERT(roundsToNearest(), 0x9faa198c921b8f1fULL, "MVS nearest-even pixel and RGB rounding requires FE_TONEAREST");
  {
    std::ostringstream line;
    line << "active_config stage=mvs_fusion backend=cpu schedule=serial_greedy rng=none input_views=" << views.size()
         << " references=" << problems.size() << " max_relative_depth_error=" << options.maximum_relative_depth_error
         << " max_reprojection_pixels=" << options.maximum_reprojection_error_pixels
         << " max_normal_degrees=" << options.maximum_normal_angle_degrees << " custom_filters=0 partial_output=0";
    logLine(callbacks, line);
  }
  if (stopRequested(callbacks)) {
    return canceledResult(callbacks);
  }

  ByteAvailability availability(views.size());
  std::vector<std::optional<FusionCamera>> cameras(views.size());
  std::vector<std::uint64_t> pixels(views.size(), 0U);
  for (std::size_t i = 0; i < views.size(); ++i) {
    const FusionView& view = views[i];
    const std::uint64_t n = pixelCount(view);
    pixels[i] = n;
    checkPose(view);
    checkArrays(view, n);
    cameras[i].emplace(view);
    if (!isPresent(view)) {
      continue;
    }
    std::vector<std::uint8_t>& map = availability.map(i);
    map.assign(n, 1U);
    const bool completed = admitPixels(view, n, callbacks, [&map](std::uint64_t p, bool admit) {
      if (!admit) {
        map[p] = 0U;
      }
    });
    if (!completed) {
      return canceledResult(callbacks);
    }
  }

  std::vector<std::uint8_t> fused(views.size(), 0U);
  std::vector<std::uint8_t> listed(views.size(), 0U);
  std::vector<std::uint64_t> present_sources(problems.size(), 0U);
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < problems.size(); ++k) {
    const FusionProblem& problem = problems[k];
    RASSERT(problem.reference < views.size(), 0xec5b2cdde397e962ULL, k, problem.reference, views.size());
    RASSERT(fused[problem.reference] == 0U && isPresent(views[problem.reference]), 0x47436faaf33a053aULL,
            "duplicate or missing reference map", views[problem.reference].image_id);
    fused[problem.reference] = 1U;
    for (const std::uint64_t source : problem.sources) {
      RASSERT(source < views.size() && source != problem.reference, 0x3ddda1d1f59f47ddULL, k, source, problem.reference, views.size());
      RASSERT(listed[source] == 0U, 0xda68957a67b93b53ULL, "duplicate source", views[problem.reference].image_id, source);
      listed[source] = 1U;
      present_sources[k] += isPresent(views[source]) ? 1U : 0U;
    }
    for (const std::uint64_t source : problem.sources) {
      listed[source] = 0U;
    }
    RASSERT(present_sources[k] > 0U, 0x0b81a60974d5f9edULL, "no available source maps", views[problem.reference].image_id);
    total = addReferencePixels(total, pixels[problem.reference]);
  }

  const FusionScope scope = makeScope(views, cameras, options, callbacks, total);
  FusionResult result;
  std::uint64_t done = 0;
  for (std::size_t k = 0; k < problems.size(); ++k) {
    const FusionProblem& problem = problems[k];
    const auto started = std::chrono::steady_clock::now();
    FusionReferenceStats stats = startStats(problem.reference, present_sources[k]);
    const bool completed = fuseReference(scope, problem, availability,
                                         [&result](const FusedPoint& point) { result.points.push_back(point); },
                                         done, stats);
    if (!completed) {
      return canceledResult(callbacks);
    }
    done += pixels[problem.reference];
    stats.elapsed_seconds = base::time::secondsSince(started);
    result.reference_stats.push_back(stats);
    const FusionView& reference = views[problem.reference];
    std::ostringstream line;
    line << "stage=mvs_fusion reference=" << problem.reference << " image=" << reference.image_id
         << " projection=" << static_cast<std::uint32_t>(reference.camera.projection)
         << " depth_semantics=" << static_cast<unsigned>(reference.camera.depth_semantics)
         << " pinhole_fast_path=" << (cameras[problem.reference]->pinholeFastPath() ? 1 : 0);
    appendStats(line, stats);
    logLine(callbacks, line);
    if (callbacks.progress) {
      callbacks.progress(done, total);
    }
    if (stopRequested(callbacks)) {
      return canceledResult(callbacks);
    }
  }
  std::ostringstream line;
  line << "stage=mvs_fusion status=success points=" << result.points.size();
  logLine(callbacks, line);
  return result;
}

struct StreamingFusion::Impl {
  FusionOptions options_;
  std::vector<std::vector<std::uint64_t>> consumed_;  // one bit per pixel, per view
  std::vector<std::uint64_t> pixels_;                 // pixel count, 0 until first seen with a map
  std::vector<bool> seen_;                            // fused as a reference
  bool failed_ = false;

  // Availability across calls: admitted by `valid` of this call's view and not consumed.
  class BitAvailability {
   public:
    BitAvailability(Impl& impl, std::span<const FusionView> views) : impl_(impl), views_(views) {}
    bool available(std::uint64_t view, std::uint64_t pixel) const {
      checkRange(view, pixel);
      return admitted(views_[view], pixel) && (impl_.consumed_[view][pixel / 64U] & (1ULL << (pixel % 64U))) == 0U;
    }
    void consume(std::uint64_t view, std::uint64_t pixel) {
      checkRange(view, pixel);
      impl_.consumed_[view][pixel / 64U] |= 1ULL << (pixel % 64U);
    }

   private:
    void checkRange(std::uint64_t view, std::uint64_t pixel) const {
      RASSERT(view<impl_.consumed_.size()&&pixel<impl_.pixels_[view], 0x0d44fd5163fca62dULL, view, pixel);
    }

    Impl& impl_;
    std::span<const FusionView> views_;
  };

  FusionResult fuseOnce(std::span<const FusionView> views, std::span<const FusionProblem> problems,
                        const FusionCallbacks& callbacks) {
    RASSERT(!failed_&&views.size()==consumed_.size()&&!problems.empty(), 0x4c7d75f4ed4a7869ULL, failed_, views.size(),
            consumed_.size(), problems.size());
    RASSERT(roundsToNearest(), 0xb327bc356f7c7427ULL);
    if (stopRequested(callbacks)) {
      failed_ = true;
      return canceledResult(callbacks);
    }

    std::vector<std::optional<FusionCamera>> cameras(views.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
      const FusionView& view = views[i];
      const std::uint64_t n = pixelCount(view);
      checkPose(view);
      checkArrays(view, n);
      if (!isPresent(view)) {
        continue;
      }
      cameras[i].emplace(view);
      if (pixels_[i] == 0U) {
        pixels_[i] = n;
        consumed_[i].assign(n / 64U + (n % 64U != 0U ? 1U : 0U), 0U);
      }
      RASSERT(pixels_[i]==n, 0x2de19268ac1090a0ULL, view.image_id, pixels_[i], n);
      if (!admitPixels(view, n, callbacks, [](std::uint64_t, bool) {})) {
        failed_ = true;
        return canceledResult(callbacks);
      }
    }

    // Marking references as fused while validating also refuses a reference listed twice in one call.
    std::vector<bool> sourceSeen(views.size(), false);
    std::uint64_t total = 0;
    for (const FusionProblem& problem : problems) {
      RASSERT(problem.reference<views.size()&&!seen_[problem.reference]&&cameras[problem.reference].has_value(),
              0x2ffaa3a0c5c377d1ULL, problem.reference, views.size());
      seen_[problem.reference] = true;
      for (const std::uint64_t source : problem.sources) {
        RASSERT(source<views.size()&&source!=problem.reference&&!sourceSeen[source]&&cameras[source].has_value(),
                0xe605c7d5d4c58730ULL, problem.reference, source, views.size());
        sourceSeen[source] = true;
      }
      for (const std::uint64_t source : problem.sources) {
        sourceSeen[source] = false;
      }
      RASSERT(!problem.sources.empty(), 0x20f3873c7d176811ULL, "no available source maps", views[problem.reference].image_id);
      total = addReferencePixels(total, pixels_[problem.reference]);
    }

    const FusionScope scope = makeScope(views, cameras, options_, callbacks, total);
    BitAvailability availability(*this, views);
    FusionResult result;
    const auto emit = [&result, &callbacks](const FusedPoint& point) {
      if (callbacks.point_sink) {
        callbacks.point_sink(point);
      } else {
        result.points.push_back(point);
      }
    };
    std::uint64_t done = 0;
    for (const FusionProblem& problem : problems) {
      const auto started = std::chrono::steady_clock::now();
      FusionReferenceStats stats = startStats(problem.reference, problem.sources.size());
      if (!fuseReference(scope, problem, availability, emit, done, stats)) {
        failed_ = true;
        return canceledResult(callbacks);
      }
      done += pixels_[problem.reference];
      stats.elapsed_seconds = base::time::secondsSince(started);
      result.reference_stats.push_back(stats);
      std::ostringstream line;
      line << "stage=mvs_streaming_fusion reference=" << problem.reference
           << " image=" << views[problem.reference].image_id;
      appendStats(line, stats);
      logLine(callbacks, line);
      if (callbacks.progress) {
        callbacks.progress(done, total);
      }
    }
    std::ostringstream line;
    line << "stage=mvs_streaming_fusion batch_status=success references=" << problems.size()
         << " points=" << result.points.size() << " external_sink=" << (callbacks.point_sink ? 1 : 0);
    logLine(callbacks, line);
    return result;
  }
};

StreamingFusion::StreamingFusion(std::uint64_t view_count, const FusionOptions& options) {
  RASSERT(view_count>0, 0x56e97a5c4d20b448ULL);
  RASSERT(thresholdsValid(options), 0x6014bac8c6c4a7b8ULL, "invalid streaming fusion thresholds", options.maximum_relative_depth_error,
          options.maximum_reprojection_error_pixels, options.maximum_normal_angle_degrees);
  impl_ = std::make_unique<Impl>();
  impl_->options_ = options;
  impl_->consumed_.resize(view_count);
  impl_->pixels_.assign(view_count, 0U);
  impl_->seen_.assign(view_count, false);
}

StreamingFusion::~StreamingFusion() = default;
StreamingFusion::StreamingFusion(StreamingFusion&&) noexcept = default;
StreamingFusion& StreamingFusion::operator=(StreamingFusion&&) noexcept = default;

FusionResult StreamingFusion::fuse(std::span<const FusionView> views, std::span<const FusionProblem> problems,
                                   const FusionCallbacks& callbacks) {
  RASSERT(impl_ != nullptr, 0x2910a2690e057f5aULL);
  try {
    return impl_->fuseOnce(views, problems, callbacks);
  } catch (...) {
    impl_->failed_ = true;
    throw;
  }
}

}  // namespace halvestra::algorithms::mvs::cumvs
