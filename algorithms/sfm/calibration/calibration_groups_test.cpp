#include "algorithms/sfm/calibration/calibration_groups.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace halvestra::algorithms::sfm {
namespace {

CalibrationGroupInput image(std::int32_t id, std::int32_t width = 6000, std::int32_t height = 4000) {
  CalibrationGroupInput input;
  input.image_id = id;
  input.width = width;
  input.height = height;
  return input;
}

TEST(CalibrationGroupsTest, KeyTextReproducesTheDocumentedExampleByteForByte) {
  CalibrationGroupKey key;
  key.width = 6000;
  key.height = 4000;
  key.focal_mm = 24.0;
  key.camera_make = "acme";
  key.camera_model = "acme one";
  EXPECT_EQ(calibrationGroupKeyText(key),
            "calibration-group-key-v2|w=6000|h=4000|focal_mm=24|digital_zoom=unknown|camera_make#4:acme|"
            "camera_model#8:acme one|lens_make#0:|lens_model#0:|physical_hint#0:");
}

TEST(CalibrationGroupsTest, KeyTextWritesSeventeenSignificantDigitsAndByteLengths) {
  CalibrationGroupKey key;
  key.width = 1;
  key.height = 2;
  key.focal_mm = 4.3;
  key.digital_zoom = 1.5;
  key.lens_model = "z\xc3\xa9iss";  // two bytes for one non-ASCII character
  EXPECT_EQ(calibrationGroupKeyText(key),
            "calibration-group-key-v2|w=1|h=2|focal_mm=4.2999999999999998|digital_zoom=1.5|camera_make#0:|"
            "camera_model#0:|lens_make#0:|lens_model#6:z\xc3\xa9iss|physical_hint#0:");
}

TEST(CalibrationGroupsTest, NormalizationFoldsWhitespaceAndLowersAsciiOnly) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"  Acme   Corp\t", "acme corp"},
      {" \t\n\v\f\r", ""},
      {"", ""},
      {"ACME ", "acme"},
      {"A\xc3\x84 B", "a\xc3\x84 b"},  // bytes above 0x7f pass unchanged
      {"x\r\ny", "x y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeCalibrationText(c.in), c.out) << c.in;
  }
}

TEST(CalibrationGroupsTest, EmptyInputGivesNothing) {
  const CalibrationGroups groups = buildCalibrationGroups({});
  EXPECT_TRUE(groups.groups.empty());
  EXPECT_TRUE(groups.group_id_by_image.empty());
  EXPECT_EQ(groups.invalid_image_count, 0);
  EXPECT_EQ(groups.duplicate_image_count, 0);
}

TEST(CalibrationGroupsTest, InvalidAndDuplicateRecordsAreCountedAndTheFirstRecordWins) {
  CalibrationGroupInput first = image(5);
  first.camera_make = "first";
  CalibrationGroupInput second = image(5);
  second.camera_make = "second";
  const std::vector<CalibrationGroupInput> inputs = {
      image(1000001), image(-1), image(3, 0, 10), image(4, 10, 0), first, second, image(0), image(1000000, 10, 10)};
  const CalibrationGroups groups = buildCalibrationGroups(inputs);
  EXPECT_EQ(groups.invalid_image_count, 4);
  EXPECT_EQ(groups.duplicate_image_count, 1);
  ASSERT_EQ(groups.group_id_by_image.size(), 1000001U);
  EXPECT_EQ(groups.group_id_by_image[1], -1);
  EXPECT_EQ(groups.group_id_by_image[4], -1);
  const std::int32_t group_of_5 = groups.group_id_by_image[5];
  ASSERT_GE(group_of_5, 0);
  EXPECT_EQ(groups.groups[static_cast<std::size_t>(group_of_5)].key.camera_make, "first");
  EXPECT_EQ(groups.groups[static_cast<std::size_t>(group_of_5)].image_ids, (std::vector<std::int32_t>{5}));
}

TEST(CalibrationGroupsTest, GroupsAreNumberedInKeyOrderWhateverTheInputOrder) {
  std::vector<CalibrationGroupInput> inputs;
  CalibrationGroupInput a = image(0);
  a.focal_mm = 35.0;
  CalibrationGroupInput b = image(1);  // no focal: sorts before every focal
  CalibrationGroupInput c = image(2, 4000, 3000);  // narrower: first of all
  CalibrationGroupInput d = image(3);
  d.focal_mm = 24.0;
  CalibrationGroupInput e = image(4);
  e.focal_mm = 24.0;
  CalibrationGroupInput f = image(5);
  f.focal_mm = std::numeric_limits<double>::quiet_NaN();  // absent like image 1
  inputs = {a, b, c, d, e, f};
  const CalibrationGroups forward = buildCalibrationGroups(inputs);
  std::vector<CalibrationGroupInput> reversed(inputs.rbegin(), inputs.rend());
  const CalibrationGroups backward = buildCalibrationGroups(reversed);
  EXPECT_EQ(forward, backward);
  ASSERT_EQ(forward.groups.size(), 4U);
  EXPECT_EQ(forward.groups[0].image_ids, (std::vector<std::int32_t>{2}));
  EXPECT_EQ(forward.groups[1].image_ids, (std::vector<std::int32_t>{1, 5}));
  EXPECT_EQ(forward.groups[2].image_ids, (std::vector<std::int32_t>{3, 4}));
  EXPECT_EQ(forward.groups[3].image_ids, (std::vector<std::int32_t>{0}));
  EXPECT_EQ(forward.group_id_by_image, (std::vector<std::int32_t>{3, 1, 0, 2, 2, 1}));
}

TEST(CalibrationGroupsTest, KeyMembersDecideTheGrouping) {
  const auto grouped = [](CalibrationGroupInput x, CalibrationGroupInput y) {
    x.image_id = 0;
    y.image_id = 1;
    const CalibrationGroups groups = buildCalibrationGroups({x, y});
    return groups.group_id_by_image[0] == groups.group_id_by_image[1];
  };
  CalibrationGroupInput acme_blank = image(0);
  acme_blank.camera_make = "Acme ";
  CalibrationGroupInput acme_upper = image(0);
  acme_upper.camera_make = "ACME";
  CalibrationGroupInput acme_corp = image(0);
  acme_corp.camera_make = "acme corp";
  EXPECT_TRUE(grouped(acme_blank, acme_upper));
  EXPECT_FALSE(grouped(acme_upper, acme_corp));

  CalibrationGroupInput zoom = image(0);
  zoom.digital_zoom = 1.0;
  EXPECT_FALSE(grouped(zoom, image(0)));
  for (const double focal : {0.0, -3.0, std::numeric_limits<double>::infinity()}) {
    CalibrationGroupInput odd = image(0);
    odd.focal_mm = focal;
    EXPECT_TRUE(grouped(odd, image(0))) << focal;
  }

  // An authoritative hint replaces the EXIF identity; a blank one does not.
  CalibrationGroupInput hinted_a = image(0);
  hinted_a.physical_hint = "Rig Left";
  hinted_a.physical_hint_authoritative = true;
  hinted_a.focal_mm = 24.0;
  hinted_a.camera_make = "a";
  CalibrationGroupInput hinted_b = hinted_a;
  hinted_b.focal_mm = 50.0;
  hinted_b.camera_make = "b";
  hinted_b.physical_hint = "rig  left";
  EXPECT_TRUE(grouped(hinted_a, hinted_b));
  hinted_a.physical_hint = "   ";
  hinted_b.physical_hint = "\t";
  EXPECT_FALSE(grouped(hinted_a, hinted_b));
}

TEST(CalibrationGroupsTest, AuthoritativeHintKeyKeepsOnlySizeAndHint) {
  CalibrationGroupInput input = image(0);
  input.physical_hint = " Cam 7 ";
  input.physical_hint_authoritative = true;
  input.focal_mm = 24.0;
  input.digital_zoom = 2.0;
  input.lens_model = "wide";
  const CalibrationGroups groups = buildCalibrationGroups({input});
  ASSERT_EQ(groups.groups.size(), 1U);
  EXPECT_EQ(calibrationGroupKeyText(groups.groups[0].key),
            "calibration-group-key-v2|w=6000|h=4000|focal_mm=unknown|digital_zoom=unknown|camera_make#0:|"
            "camera_model#0:|lens_make#0:|lens_model#0:|physical_hint#5:cam 7");
}

TEST(CalibrationGroupsTest, IdsZeroAndFiveLeaveHolesInTheTable) {
  const CalibrationGroups groups = buildCalibrationGroups({image(5), image(0)});
  EXPECT_EQ(groups.group_id_by_image, (std::vector<std::int32_t>{0, -1, -1, -1, -1, 0}));
  ASSERT_EQ(groups.groups.size(), 1U);
  EXPECT_EQ(groups.groups[0].image_ids, (std::vector<std::int32_t>{0, 5}));
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
