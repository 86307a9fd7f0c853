#include "algorithms/sfm/calibration/calibration_bootstrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace halvestra::algorithms::sfm {
namespace {

CalibrationBootstrapImage image(std::int32_t id, std::int32_t width = 6000, std::int32_t height = 4000) {
  CalibrationBootstrapImage input;
  input.image_id = id;
  input.width = width;
  input.height = height;
  input.camera_make = "acme";
  return input;
}

// An image whose focal-plane estimate is f pixels (focal 10 mm times f / 10 pixels per mm).
CalibrationBootstrapImage focalPlane(std::int32_t id, double f) {
  CalibrationBootstrapImage input = image(id);
  input.focal_mm = 10.0;
  input.focal_plane_pixels_per_mm = f / 10.0;
  return input;
}

// An image whose 35 mm estimate is f pixels on the 6000-pixel side; a focal length of 10 mm keeps it in
// the group of focalPlane.
CalibrationBootstrapImage equivalent35mm(std::int32_t id, double f) {
  CalibrationBootstrapImage input = image(id);
  input.focal_mm = 10.0;
  input.focal_length_35mm_equivalent = f * 36.0 / 6000.0;
  return input;
}

TEST(CalibrationBootstrapTest, FocalPlaneValuesWinOverThirtyFiveMillimetreValues) {
  const std::vector<CalibrationBootstrapImage> images = {focalPlane(0, 3000.0), equivalent35mm(1, 2500.0),
                                                         focalPlane(2, 3200.0), equivalent35mm(3, 4000.0),
                                                         focalPlane(4, 3100.0)};
  const SharedCalibrationBootstrap bootstrap = buildSharedCalibrationBootstrap(images);
  ASSERT_TRUE(bootstrap.ok) << bootstrap.error;
  ASSERT_EQ(bootstrap.group_reports.size(), 1U);
  const CalibrationBootstrapGroupReport& group = bootstrap.group_reports[0];
  EXPECT_DOUBLE_EQ(group.selected_f_px, 3100.0);
  EXPECT_EQ(group.selected_evidence, CalibrationFocalSource::ExifFocalPlaneResolution);
  EXPECT_EQ(group.source, CalibrationFocalSource::SharedExifGroup);
  EXPECT_DOUBLE_EQ(group.direct_exif_f_px_min, 2500.0);
  EXPECT_DOUBLE_EQ(group.direct_exif_f_px_max, 4000.0);
  EXPECT_EQ(group.direct_exif_images, 5U);
  EXPECT_EQ(group.focal_plane_images, 3U);
  EXPECT_EQ(group.equiv_35mm_images, 2U);
  ASSERT_EQ(bootstrap.calibration_state.groups.size(), 1U);
  const SfmFrameCalibration& calibration = bootstrap.calibration_state.groups[0].calibration;
  EXPECT_DOUBLE_EQ(calibration.f, 3100.0);
  EXPECT_DOUBLE_EQ(calibration.cx, 3000.0);
  EXPECT_DOUBLE_EQ(calibration.cy, 2000.0);
  EXPECT_EQ(calibration.width, 6000);
  EXPECT_EQ(calibration.height, 4000);
  EXPECT_EQ(bootstrap.direct_exif_focal_count, 5U);
  EXPECT_EQ(bootstrap.image_reports[1].direct_source, CalibrationFocalSource::Exif35mmEquivalent);
  EXPECT_EQ(bootstrap.image_reports[1].active_source, CalibrationFocalSource::SharedExifGroup);
  EXPECT_DOUBLE_EQ(bootstrap.image_reports[1].active.f, 3100.0);
  EXPECT_STREQ(calibrationFocalSourceName(group.selected_evidence), "exif_focal_plane_resolution");
}

TEST(CalibrationBootstrapTest, FourThirtyFiveMillimetreValuesSelectTheLowerMedian) {
  const SharedCalibrationBootstrap bootstrap = buildSharedCalibrationBootstrap(
      {equivalent35mm(0, 40.0), equivalent35mm(1, 10.0), equivalent35mm(2, 30.0), equivalent35mm(3, 20.0)});
  ASSERT_TRUE(bootstrap.ok) << bootstrap.error;
  EXPECT_NEAR(bootstrap.group_reports[0].selected_f_px, 20.0, 1e-9);
  EXPECT_EQ(bootstrap.group_reports[0].selected_evidence, CalibrationFocalSource::Exif35mmEquivalent);
}

TEST(CalibrationBootstrapTest, ImagesWithoutExifFallBackToTheLongerSide) {
  const SharedCalibrationBootstrap bootstrap =
      buildSharedCalibrationBootstrap({image(0, 3000, 4000), image(1, 3000, 4000), image(2, 640, 480)});
  ASSERT_TRUE(bootstrap.ok) << bootstrap.error;
  ASSERT_EQ(bootstrap.group_reports.size(), 2U);
  EXPECT_DOUBLE_EQ(bootstrap.group_reports[0].selected_f_px, 640.0);
  EXPECT_DOUBLE_EQ(bootstrap.group_reports[1].selected_f_px, 4000.0);
  for (const CalibrationBootstrapGroupReport& group : bootstrap.group_reports) {
    EXPECT_EQ(group.source, CalibrationFocalSource::MaxDimFallback);
    EXPECT_STREQ(calibrationFocalSourceName(group.source), "max_dim_fallback");
    EXPECT_EQ(group.direct_exif_f_px_min, 0.0);
    EXPECT_EQ(group.direct_exif_f_px_max, 0.0);
  }
  EXPECT_EQ(bootstrap.direct_fallback_count, 3U);
  EXPECT_EQ(bootstrap.pinhole_compatibility_fallback_count, 3U);
  EXPECT_EQ(bootstrap.shared_exif_inherited_count, 0U);
  EXPECT_EQ(bootstrap.calibration_state.image_extent_by_image.at(2), (SfmImageExtent{640, 480}));
}

TEST(CalibrationBootstrapTest, AnImageWithoutUsableFocalEvidenceInheritsTheGroupFocal) {
  CalibrationBootstrapImage bare = image(0);
  bare.focal_mm = 10.0;  // a focal length but nothing to turn it into pixels
  const SharedCalibrationBootstrap bootstrap = buildSharedCalibrationBootstrap({bare, focalPlane(1, 5000.0)});
  ASSERT_TRUE(bootstrap.ok) << bootstrap.error;
  ASSERT_EQ(bootstrap.group_reports.size(), 1U);
  EXPECT_EQ(bootstrap.image_reports[0].direct_source, CalibrationFocalSource::MaxDimFallback);
  EXPECT_EQ(bootstrap.image_reports[0].active_source, CalibrationFocalSource::SharedExifGroup);
  EXPECT_TRUE(bootstrap.image_reports[0].direct.fallback);
  EXPECT_DOUBLE_EQ(bootstrap.image_reports[0].direct.intrinsics.f, 6000.0);
  EXPECT_DOUBLE_EQ(bootstrap.image_reports[0].active.f, 5000.0);
  EXPECT_EQ(bootstrap.shared_exif_inherited_count, 1U);
  EXPECT_EQ(bootstrap.pinhole_compatibility_fallback_count, 0U);
}

TEST(CalibrationBootstrapTest, ThirtySixMillimetreEquivalentMapsOntoTheLongerSide) {
  CalibrationBootstrapImage input = image(0);
  input.focal_length_35mm_equivalent = 36.0;
  const SharedCalibrationBootstrap bootstrap = buildSharedCalibrationBootstrap({input});
  ASSERT_TRUE(bootstrap.ok);
  EXPECT_DOUBLE_EQ(bootstrap.group_reports[0].selected_f_px, 6000.0);
}

TEST(CalibrationBootstrapTest, BadInputsEndWithTheirReasonAndNothingElse) {
  // Ids 0, 1, 1 are all below n = 3, so the duplicate is met first.
  const SharedCalibrationBootstrap duplicate = buildSharedCalibrationBootstrap({image(0), image(1), image(1)});
  EXPECT_FALSE(duplicate.ok);
  EXPECT_EQ(duplicate.error, "CALIBRATION_BOOTSTRAP_DUPLICATE_IMAGE_ID");
  EXPECT_TRUE(duplicate.grouping.groups.empty());
  EXPECT_TRUE(duplicate.image_reports.empty());
  EXPECT_EQ(duplicate.direct_exif_focal_count + duplicate.direct_fallback_count, 0U);

  EXPECT_EQ(buildSharedCalibrationBootstrap({}).error, "CALIBRATION_BOOTSTRAP_INPUT_EMPTY");
  EXPECT_EQ(buildSharedCalibrationBootstrap({image(0), image(2)}).error, "CALIBRATION_BOOTSTRAP_INVALID_DENSE_IMAGE");
  EXPECT_EQ(buildSharedCalibrationBootstrap({image(0), image(1, 0, 10)}).error,
            "CALIBRATION_BOOTSTRAP_INVALID_DENSE_IMAGE");
  EXPECT_EQ(buildSharedCalibrationBootstrap({image(-1)}).error, "CALIBRATION_BOOTSTRAP_INVALID_DENSE_IMAGE");
}

TEST(CalibrationBootstrapTest, InputOrderChangesNothing) {
  std::vector<CalibrationBootstrapImage> images = {focalPlane(0, 3000.0), equivalent35mm(1, 2500.0), image(2),
                                                   image(3, 4000, 3000), focalPlane(4, 3100.0), image(5, 4000, 3000)};
  const SharedCalibrationBootstrap reference = buildSharedCalibrationBootstrap(images);
  ASSERT_TRUE(reference.ok);
  std::mt19937 shuffle_generator(11);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(images.begin(), images.end(), shuffle_generator);
    const SharedCalibrationBootstrap shuffled = buildSharedCalibrationBootstrap(images);
    ASSERT_TRUE(shuffled.ok);
    EXPECT_EQ(shuffled.grouping, reference.grouping);
    EXPECT_EQ(shuffled.calibration_state, reference.calibration_state);
    ASSERT_EQ(shuffled.image_reports.size(), reference.image_reports.size());
    for (std::size_t i = 0; i < shuffled.image_reports.size(); ++i) {
      EXPECT_EQ(shuffled.image_reports[i].dense_image_id, static_cast<std::int32_t>(i));
      EXPECT_EQ(shuffled.image_reports[i].group_id, reference.image_reports[i].group_id);
      EXPECT_EQ(shuffled.image_reports[i].active.f, reference.image_reports[i].active.f);
    }
  }
  EXPECT_EQ(validateSfmCalibrationState(reference.calibration_state, 6), "");
}

TEST(CalibrationBootstrapTest, UnfilledImageReportHoldsTheFallbackDefaults) {
  const CalibrationBootstrapImageReport report;
  EXPECT_EQ(report.dense_image_id, -1);
  EXPECT_EQ(report.group_id, -1);
  EXPECT_EQ(report.direct.focal_source, 2);
  EXPECT_TRUE(report.direct.fallback);
  EXPECT_EQ(report.direct.intrinsics.f, 0.0);
  EXPECT_EQ(report.direct_source, CalibrationFocalSource::MaxDimFallback);
  EXPECT_EQ(report.active_source, CalibrationFocalSource::MaxDimFallback);
  EXPECT_STREQ(calibrationFocalSourceName(static_cast<CalibrationFocalSource>(4)), "invalid");
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
