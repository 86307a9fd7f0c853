#include "algorithms/sfm/dataset/sfm_dataset.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

SfmFrameCalibration cornerCalibration(std::int32_t width, std::int32_t height, double f) {
  SfmFrameCalibration calibration;
  calibration.width = width;
  calibration.height = height;
  calibration.f = f;
  calibration.cx = 0.5 * width + 3.0;
  calibration.cy = 0.5 * height - 2.0;
  calibration.k1 = -0.05;
  calibration.k2 = 0.01;
  return calibration;
}

// Three images: 0 and 2 in group 4 (4000 x 3000), 1 in group 1 (1000 x 800), three natural tracks and the
// adapters the state implies, with frame calibrations.
struct DatasetFixture {
  std::int32_t image_count = 3;
  std::vector<FeatureTrack> tracks;
  CovisibilityReport covisibility;
  SfmKeypointMap keypoints;
  SfmCalibrationState state;
  PinholeCompatibilityByImage pinholes;
  SfmFrameCalibrationByImage frames;
  RigModel rig_model;
  bool with_rig = false;
  PinholeCompatibility compatibility;

  DatasetFixture() {
    state.groups = {SfmCalibrationGroup{4, cornerCalibration(4000, 3000, 3500.0)},
                    SfmCalibrationGroup{1, cornerCalibration(1000, 800, 900.0)}};
    state.group_by_image = {{0, 4}, {1, 1}, {2, 4}};
    state.image_extent_by_image = {{0, {4000, 3000}}, {1, {1000, 800}}, {2, {4000, 3000}}};
    const SfmProjectionAdapters adapters = buildSfmProjectionAdapters(state, image_count, true);
    pinholes = adapters.pinhole_by_image;
    frames = adapters.frame_by_image;
    compatibility = adapters.compatibility_intrinsics;
    for (std::uint64_t id = 0; id < 3; ++id) {
      FeatureTrack track;
      track.track_id = id;
      track.observations = {{0, id}, {1, id}, {2, id}};
      tracks.push_back(track);
    }
    covisibility = computeCovisibilityReport(tracks, 3, CovisibilityStorage::Dense);
  }

  SfmDataset dataset() const {
    return SfmDataset{image_count, &tracks,  &covisibility, &keypoints, &state, &pinholes,
                      &frames,     with_rig ? &rig_model : nullptr, compatibility};
  }
};

struct DatasetCase {
  const char* code;
  std::function<void(DatasetFixture&, SfmDataset&)> craft;  // the dataset is made first, then crafted
};

TEST(SfmDatasetTest, EveryValidationCodeComesFromACraftedDataset) {
  using F = DatasetFixture;
  using D = SfmDataset;
  const DatasetCase cases[] = {
      {"", [](F&, D&) {}},
      {"NO_SFM_IMAGES", [](F&, D& d) { d.image_count = 0; d.tracks = nullptr; }},
      {"MISSING_SFM_TRACKS", [](F&, D& d) { d.tracks = nullptr; }},
      {"MISSING_SFM_COVISIBILITY", [](F&, D& d) { d.covisibility = nullptr; }},
      {"MISSING_SFM_KEYPOINTS", [](F&, D& d) { d.keypoints = nullptr; }},
      {"MISSING_SFM_CALIBRATION_STATE", [](F&, D& d) { d.calibration_state = nullptr; }},
      {"MISSING_SFM_PINHOLE_CALIBRATIONS", [](F&, D& d) { d.pinhole_calibrations = nullptr; }},
      {"MISSING_SFM_FRAME_CALIBRATIONS", [](F&, D& d) { d.frame_calibrations = nullptr; }},
      {"SFM_COVISIBILITY_SIZE_MISMATCH",
       [](F& f, D&) { f.covisibility = computeCovisibilityReport(f.tracks, 4, CovisibilityStorage::Dense); }},
      {"SFM_COVISIBILITY_SIZE_MISMATCH", [](F& f, D&) { f.covisibility.raw_support.resize(8); }},
      {"MISSING_SFM_CALIBRATION_GROUPS", [](F& f, D&) { f.state.groups.clear(); }},
      {"SFM_CALIBRATION_OWNERSHIP_SIZE_MISMATCH", [](F& f, D&) { f.state.group_by_image[3] = 1; }},
      {"SFM_IMAGE_EXTENT_SIZE_MISMATCH", [](F& f, D&) { f.state.image_extent_by_image.erase(2); }},
      {"INVALID_SFM_CALIBRATION_GROUP_ID",
       [](F& f, D&) {
         f.state.groups[0].group_id = -1;
         f.state.groups.push_back(f.state.groups[0]);  // a duplicate follows; the id is reported first
       }},
      {"INVALID_SFM_CALIBRATION_GROUP_VALUE",
       [](F& f, D&) { f.state.groups[1].calibration.k1 = std::numeric_limits<double>::quiet_NaN(); }},
      {"INVALID_SFM_CALIBRATION_GROUP_VALUE",
       [](F& f, D&) { f.state.groups[1].calibration.projection = static_cast<CentralCameraProjection>(3); }},
      {"DUPLICATE_SFM_CALIBRATION_GROUP_ID", [](F& f, D&) { f.state.groups[1].group_id = 4; }},
      {"MISSING_SFM_IMAGE_CALIBRATION_OWNER",
       [](F& f, D&) {
         f.state.group_by_image.erase(2);
         f.state.group_by_image[7] = 4;
       }},
      {"UNKNOWN_SFM_IMAGE_CALIBRATION_GROUP", [](F& f, D&) { f.state.group_by_image[2] = 9; }},
      {"MISSING_OR_INVALID_SFM_IMAGE_EXTENT", [](F& f, D&) { f.state.image_extent_by_image[1].height = 0; }},
      {"SFM_IMAGE_EXTENT_CALIBRATION_MISMATCH",
       [](F& f, D&) { f.state.image_extent_by_image[0] = SfmImageExtent{3000, 4000}; }},
      {"UNOWNED_SFM_CALIBRATION_GROUP",
       [](F& f, D&) { f.state.groups.push_back(SfmCalibrationGroup{8, cornerCalibration(10, 10, 5.0)}); }},
      {"SFM_PINHOLE_CALIBRATION_SIZE_MISMATCH", [](F& f, D&) { f.pinholes.erase(1); }},
      {"SFM_FRAME_CALIBRATION_SIZE_MISMATCH", [](F& f, D&) { f.frames.erase(1); }},
      {"MISSING_OR_INVALID_SFM_PINHOLE_CALIBRATION",
       [](F& f, D&) { f.pinholes[1].k1 = std::numeric_limits<double>::quiet_NaN(); }},
      {"MISSING_OR_INVALID_SFM_PINHOLE_CALIBRATION",
       [](F& f, D&) {
         f.pinholes[5] = f.pinholes[1];
         f.pinholes.erase(1);
       }},
      {"SFM_PINHOLE_CALIBRATION_GROUP_MISMATCH", [](F& f, D&) { f.pinholes[2].cy += 0.5; }},
      {"SFM_PINHOLE_CALIBRATION_GROUP_MISMATCH",
       [](F& f, D&) {  // without frame calibrations the group must be what the pinhole record implies
         f.frames.clear();
         f.state.groups[1].calibration.b1 = 0.25;
       }},
      {"SFM_PINHOLE_CALIBRATION_GROUP_MISMATCH",
       [](F& f, D&) {
         f.frames.clear();
         f.state.groups[1].calibration.projection = CentralCameraProjection::Equidistant;
       }},
      {"MISSING_SFM_FRAME_CALIBRATION",
       [](F& f, D&) {
         f.frames[6] = f.frames[2];
         f.frames.erase(2);
       }},
      {"SFM_FRAME_CALIBRATION_GROUP_MISMATCH", [](F& f, D&) { f.frames[1].p2 = 1e-9; }},
      {"SFM_FRAME_CALIBRATION_GROUP_MISMATCH", [](F& f, D&) { f.frames[2].width = 4001; }},
      {"SFM_COMPATIBILITY_INTRINSICS_MISMATCH", [](F& f, D& d) { d.compatibility_intrinsics = f.pinholes[1]; }},
      {"RIG_CAPTURES_WITHOUT_DEFINITIONS",
       [](F& f, D& d) {
         f.rig_model.captures.push_back(RigCapture{0, 0, "c", {{0, 0}}});
         d.rig_model = &f.rig_model;
       }},
      {"SFM_TRACK_EVIDENCE_INVALID", [](F& f, D&) { f.tracks[1].evidence.weight = 2.0; }},
      {"SFM_FIDUCIAL_TRACK_IDENTITY_INVALID",
       [](F& f, D&) {
         f.tracks[2].evidence = CorrespondenceEvidence{CorrespondenceEvidenceSource::FiducialGeometry, 0.5, 17};
       }},
      {"SFM_FIDUCIAL_TRACK_IDENTITY_INVALID",
       [](F& f, D&) {
         f.tracks[2].evidence = CorrespondenceEvidence{CorrespondenceEvidenceSource::FiducialGeometry, 0.5, 17};
         f.tracks[2].fiducial_family = "square_36h11";
         f.tracks[2].fiducial_semantic_index = 4;
       }},
      {"SFM_TRACK_IMAGE_OUT_OF_RANGE", [](F& f, D&) { f.tracks[0].observations.push_back({3, 0}); }},
  };
  for (const DatasetCase& c : cases) {
    DatasetFixture fixture;
    SfmDataset dataset = fixture.dataset();
    c.craft(fixture, dataset);
    const ScopedSfmLogCapture quiet([](std::string_view) {});
    EXPECT_EQ(validateSfmDataset(dataset), c.code) << c.code;
  }
}

TEST(SfmDatasetTest, FiducialTracksWithAnIdentityPass) {
  DatasetFixture fixture;
  FeatureTrack& track = fixture.tracks[2];
  track.evidence = CorrespondenceEvidence{CorrespondenceEvidenceSource::FiducialGeometry, 0.5, 17};
  track.fiducial_family = "square_36h11";
  track.fiducial_semantic_index = 3;
  EXPECT_EQ(validateSfmDataset(fixture.dataset()), "");
  track.fiducial_semantic_index = 9;
  track.fiducial_center = true;
  EXPECT_EQ(validateSfmDataset(fixture.dataset()), "");
  track.fiducial_center = false;
  track.has_canonical_position = true;
  EXPECT_EQ(validateSfmDataset(fixture.dataset()), "");
}

TEST(SfmDatasetTest, AFrameCalibrationWithACornerPrincipalPointWritesTheMismatchLine) {
  DatasetFixture fixture;
  fixture.frames[2].cx = fixture.state.groups[0].calibration.cx;  // corner form instead of the centred one
  std::vector<std::string> lines;
  {
    const ScopedSfmLogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(validateSfmDataset(fixture.dataset()), "SFM_FRAME_CALIBRATION_GROUP_MISMATCH");
  }
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0],
            "[sfm-dataset] stage=calibration_admission reason=SFM_FRAME_CALIBRATION_GROUP_MISMATCH image=2 group=4 "
            "field=cx representation=metashape_centered policy=exact_forward canonical=2003 expected=3 actual=2003 "
            "abs_delta=2000 actual_finite=1\n");
}

TEST(SfmDatasetTest, CalibrationStateValidatorStandsAlone) {
  DatasetFixture fixture;
  EXPECT_EQ(validateSfmCalibrationState(fixture.state, 3), "");
  EXPECT_EQ(validateSfmCalibrationState(fixture.state, 0), "NO_SFM_IMAGES");
  EXPECT_EQ(validateSfmCalibrationState(fixture.state, 2), "SFM_CALIBRATION_OWNERSHIP_SIZE_MISMATCH");
}

TEST(SfmDatasetTest, AdaptersCarryTheGroupCalibrationPerImage) {
  DatasetFixture fixture;
  const SfmProjectionAdapters without = buildSfmProjectionAdapters(fixture.state, 3, false);
  EXPECT_TRUE(without.frame_by_image.empty());
  ASSERT_EQ(without.pinhole_by_image.size(), 3U);
  EXPECT_EQ(without.pinhole_by_image.at(1).f, 900.0);
  EXPECT_EQ(without.pinhole_by_image.at(1).cx, 503.0);
  EXPECT_EQ(without.compatibility_intrinsics.f, 3500.0);
  const SfmProjectionAdapters with = buildSfmProjectionAdapters(fixture.state, 3, true);
  ASSERT_EQ(with.frame_by_image.size(), 3U);
  EXPECT_EQ(with.frame_by_image.at(2).cx, 3.0);
  EXPECT_EQ(with.frame_by_image.at(2).cy, -2.0);
  EXPECT_EQ(with.frame_by_image.at(2).k2, 0.01);
  EXPECT_EQ(denseCalibrationOwnership(fixture.state, 3), (std::vector<std::int32_t>{4, 1, 4}));

  SfmCalibrationState broken = fixture.state;
  broken.groups.clear();
  EXPECT_THROW(buildSfmProjectionAdapters(broken, 3, true), RuntimeAssertError);
  EXPECT_THROW(denseCalibrationOwnership(broken, 3), RuntimeAssertError);
  EXPECT_THROW(sfmCalibrationStateCanonicalHash(broken, 3), RuntimeAssertError);
}

TEST(SfmDatasetTest, CanonicalHashIgnoresOrderButNotContent) {
  DatasetFixture fixture;
  const std::uint64_t hash = sfmCalibrationStateCanonicalHash(fixture.state, 3);
  SfmCalibrationState reversed;
  reversed.groups.assign(fixture.state.groups.rbegin(), fixture.state.groups.rend());
  for (std::int32_t image = 2; image >= 0; --image) {
    reversed.group_by_image.emplace(image, fixture.state.group_by_image.at(image));
    reversed.image_extent_by_image.emplace(image, fixture.state.image_extent_by_image.at(image));
  }
  EXPECT_EQ(sfmCalibrationStateCanonicalHash(reversed, 3), hash);
  SfmCalibrationState changed = fixture.state;
  changed.groups[1].calibration.p4 = 1e-12;
  EXPECT_NE(sfmCalibrationStateCanonicalHash(changed, 3), hash);
  // A hand-computed value pins the word-wise mixing of a one-group, one-image state.
  SfmCalibrationState single;
  single.groups = {SfmCalibrationGroup{0, cornerCalibration(2, 2, 1.0)}};
  single.groups[0].calibration = SfmFrameCalibration{};
  single.groups[0].calibration.width = 2;
  single.groups[0].calibration.height = 2;
  single.groups[0].calibration.f = 1.0;
  single.group_by_image = {{0, 0}};
  single.image_extent_by_image = {{0, {2, 2}}};
  std::uint64_t expected = 1469598103934665603ULL;
  const auto mix = [&expected](std::uint64_t word) { expected = (expected ^ word) * 1099511628211ULL; };
  for (const std::uint64_t word : {0ULL, 0ULL, 2ULL, 2ULL, 0x3ff0000000000000ULL}) {
    mix(word);
  }
  for (int i = 0; i < 12; ++i) {
    mix(0);
  }
  for (const std::uint64_t word : {0ULL, 0ULL, 2ULL, 2ULL}) {
    mix(word);
  }
  EXPECT_EQ(sfmCalibrationStateCanonicalHash(single, 1), expected);
}

TEST(SfmDatasetTest, PinholeConversionAndValidity) {
  const PinholeCompatibility pinhole{1200.0, 640.0, 360.0, -0.1, 0.02};
  const SfmFrameCalibration frame = frameCalibrationFromPinhole(pinhole, 1280, 720);
  EXPECT_EQ(frame.projection, CentralCameraProjection::Frame);
  EXPECT_EQ(frame.cx, 640.0);
  EXPECT_EQ(frame.k2, 0.02);
  EXPECT_EQ(frame.b1, 0.0);
  EXPECT_TRUE(isValidSfmFrameCalibration(frame));
  SfmFrameCalibration bad = frame;
  bad.width = 0;
  EXPECT_FALSE(isValidSfmFrameCalibration(bad));
  bad = frame;
  bad.f = 0.0;
  EXPECT_FALSE(isValidSfmFrameCalibration(bad));
  bad = frame;
  bad.p3 = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(isValidSfmFrameCalibration(bad));
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
