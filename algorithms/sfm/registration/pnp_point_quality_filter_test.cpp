#include "algorithms/sfm/registration/pnp_point_quality_filter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;
using geometry::PinholeIntrinsics;

// Cameras looking along +z from chosen centres, read through a frame calibration or pinhole intrinsics
// (f = 500, 640 x 480, principal point at the centre, no distortion: the same pixels either way).
// Images 0 .. 3 keep dense keypoint lists; higher ids are sparse.
class PnpPointQualityFilter : public ::testing::Test {
 protected:
  PnpPointQualityFilter() { keypoints_.dense_coordinates.resize(4); }

  enum class Lens { Frame, Pinhole, None };

  void addCamera(std::int32_t image, double cx, double cz, Lens lens) {
    cameras_.push_back(RegisteredCamera{image, {1.0, 0.0, 0.0, 0.0, cx, 0.0, cz}});
    addView(image, cx, cz, lens);
  }

  // An image that is not registered (its observations must not count).
  void addView(std::int32_t image, double cx, double cz, Lens lens) {
    centres_[image] = {cx, cz};
    if (lens == Lens::Frame) {
      CentralCameraCalibration calibration;
      calibration.width = 640;
      calibration.height = 480;
      calibration.f = 500.0;
      frames_[image] = calibration;
    } else if (lens == Lens::Pinhole) {
      pinholes_[image] = PinholeIntrinsics{500.0, 320.0, 240.0, 0.0, 0.0};
    }
  }

  // A track with its point; each observation is (image, error in pixels along u).
  void addPoint(const std::vector<std::pair<std::int32_t, double>>& observations, double x = 0.2, double z = 6.0) {
    Track track;
    track.track_id = tracks_.size() * 2U + 1U;  // ordered ids with gaps
    for (const auto& [image, error] : observations) {
      const auto [cx, cz] = centres_.at(image);
      const double u = 500.0 * (x - cx) / (z - cz) + 320.0 + error;
      const double v = 500.0 * 0.1 / (z - cz) + 240.0;
      std::uint64_t keypoint = 0;
      if (image < 4) {
        auto& dense = keypoints_.dense_coordinates[static_cast<std::size_t>(image)];
        keypoint = dense.size();
        dense.emplace_back(u, v);
      } else {
        auto& sparse = keypoints_.map[static_cast<std::uint64_t>(image)];
        keypoint = sparse.size();
        sparse[keypoint] = {u, v};
      }
      track.observations.push_back({static_cast<std::uint64_t>(image), keypoint});
    }
    TriangulatedPoint point;
    point.track_id = static_cast<std::int32_t>(track.track_id);
    point.x = x;
    point.y = 0.1;
    point.z = z;
    tracks_.push_back(track);
    points_.push_back(point);
  }

  std::vector<std::int32_t> goodIds(std::int32_t workers = 1, std::int32_t* used = nullptr) {
    std::vector<std::int32_t> ids;
    for (const TrackPoint& point :
         buildGoodTrackPointsForIncrementalPnp(points_, cameras_, tracks_, keypoints_, pinholes_, frames_, workers, used)) {
      ids.push_back(point.track_id);
    }
    return ids;
  }

  std::vector<RegisteredCamera> cameras_;
  std::map<std::int32_t, std::pair<double, double>> centres_;
  std::unordered_map<std::int32_t, CentralCameraCalibration> frames_;
  std::unordered_map<std::int32_t, PinholeIntrinsics> pinholes_;
  SfmKeypointMap keypoints_;
  std::vector<Track> tracks_;
  std::vector<TriangulatedPoint> points_;
};

TEST_F(PnpPointQualityFilter, MeanErrorGateOverAtLeastTwoMeasuredViews) {
  addCamera(0, 0.0, 0.0, Lens::Frame);
  addCamera(1, 1.0, 0.0, Lens::Pinhole);
  addCamera(9, -1.0, 0.0, Lens::Frame);  // sparse view above the dense capacity
  addView(2, 2.0, 0.0, Lens::Frame);     // not registered
  addPoint({{0, 0.0}});                                // 1: one registered view only
  addPoint({{0, 2.5}, {1, 3.5}});                      // 3: mean 3.0 passes
  addPoint({{0, 3.0}, {9, 3.25}});                     // 5: mean 3.125 fails
  addPoint({{0, 0.5}, {2, 50.0}, {9, 0.5}});           // 7: the unregistered view does not count
  addPoint({{0, 0.0}, {2, 0.0}});                      // 9: only one registered view
  addPoint({{1, -1.0}, {9, 1.0}});                     // 11
  tracks_[5].observations.push_back({0, 4242});        //    a missing keypoint is skipped
  std::vector<std::string> lines;
  const ScopedSfmLogCapture capture([&lines](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(goodIds(), (std::vector<std::int32_t>{3, 7, 11}));
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].rfind("[pnp-point-quality] calibration_lookup=prepared_per_registered_view "
                           "cache_lifetime=one_immutable_validation cameras=3 points=6 dense_image_capacity=4 "
                           "sparse_view_entries=1 accepted=3 mean_error_gate_px=3 workers=1 preparation_ms=",
                           0),
            0U)
      << lines[0];
}

// One bad view rejects the whole point: a pinhole view with the point behind it, a registered image with
// no calibration at all, or a frame projection that fails.
TEST_F(PnpPointQualityFilter, ABadViewRejectsTheWholePoint) {
  addCamera(0, 0.0, 0.0, Lens::Frame);
  addCamera(1, 1.0, 0.0, Lens::Frame);
  addCamera(2, 0.0, 10.0, Lens::Pinhole);  // behind it: z = 6 < 10
  addCamera(3, 0.0, 6.0, Lens::Frame);     // the point lies in its camera plane
  addCamera(5, 0.5, 0.0, Lens::None);
  addView(8, 0.0, 0.0, Lens::None);        // unregistered and uncalibrated: harmless
  addPoint({{0, 0.0}, {1, 0.0}, {8, 0.0}});    // 1: good
  addPoint({{0, 0.0}, {1, 0.0}, {2, 0.0}});    // 3: behind the pinhole view
  addPoint({{0, 0.0}, {1, 0.0}, {5, 0.0}});    // 5: no calibration in image 5
  addPoint({{0, 0.0}, {1, 0.0}});              // 7: good
  // Point 7 is observed by camera 3 in its plane (keypoint of any value): the projection fails.
  keypoints_.dense_coordinates[3].emplace_back(320.0, 240.0);
  tracks_[3].observations.push_back({3, 0});
  EXPECT_EQ(goodIds(), (std::vector<std::int32_t>{1}));
}

// The output does not depend on the worker count; fewer than 10000 points always run on one worker.
TEST_F(PnpPointQualityFilter, WorkersOnlyFromTenThousandPoints) {
  addCamera(0, 0.0, 0.0, Lens::Frame);
  addCamera(1, 1.0, 0.0, Lens::Pinhole);
  for (int i = 0; i < 9999; ++i) {
    const double error = (i % 7 == 0) ? 4.0 : 0.5;
    addPoint({{0, error}, {1, error}}, 0.001 * (i % 500), 5.0 + 0.001 * i);
  }
  std::int32_t used = 0;
  const std::vector<std::int32_t> serial = goodIds(8, &used);
  EXPECT_EQ(used, 1);
  EXPECT_EQ(serial.size(), 9999U - 1429U);
  addPoint({{0, 0.0}, {1, 0.0}});
  const std::vector<std::int32_t> one = goodIds(1, &used);
  EXPECT_EQ(used, 1);
  const std::vector<std::int32_t> eight = goodIds(8, &used);
  EXPECT_GE(used, 1);
  EXPECT_LE(used, 8);
  EXPECT_EQ(eight, one);
  EXPECT_EQ(one.size(), serial.size() + 1U);
}

TEST_F(PnpPointQualityFilter, EmptyInputAndBadWorkerCount) {
  addCamera(0, 0.0, 0.0, Lens::Frame);
  std::vector<std::string> lines;
  const ScopedSfmLogCapture capture([&lines](std::string_view line) { lines.emplace_back(line); });
  std::int32_t used = -1;
  EXPECT_TRUE(goodIds(4, &used).empty());
  EXPECT_EQ(used, 1);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find(" points=0 "), std::string::npos);
  EXPECT_NE(lines[0].find(" accepted=0 "), std::string::npos);
  try {
    goodIds(0);
    ADD_FAILURE() << "no assertion";
  } catch (const RuntimeAssertError& error) {
    EXPECT_EQ(error.condition(), "maximum_workers >= 1");
  }
  // The caller's lookup is used when given.
  addCamera(1, 1.0, 0.0, Lens::Frame);
  addPoint({{0, 0.0}, {1, 0.0}});
  const FeatureTrackLookup lookup(tracks_, FeatureTrackIdLayout::OrderedOriginalIds);
  EXPECT_EQ(buildGoodTrackPointsForIncrementalPnpImpl(points_, cameras_, tracks_, keypoints_, pinholes_, frames_, 2,
                                                      nullptr, &lookup)
                .size(),
            1U);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
