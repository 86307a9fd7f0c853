#include "project/project_format/colmap_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/testing/failure_text.h"
#include "project/project_format/colmap_test_models.h"

namespace halvestra::format {
namespace {

using halvestra::testing::thrownText;
using testing::smallColmapModel;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(ColmapCameraModelTableTest, FindsRowsByExactNameAndById) {
  ASSERT_TRUE(findColmapCameraModelByName("SIMPLE_PINHOLE"));
  EXPECT_EQ(findColmapCameraModelByName("SIMPLE_PINHOLE")->parameterCount, 3U);
  EXPECT_EQ(findColmapCameraModelByName("RAD_TAN_THIN_PRISM_FISHEYE")->parameterCount, 16U);
  EXPECT_EQ(findColmapCameraModelByName("RAD_TAN_THIN_PRISM_FISHEYE")->modelId, 11);
  for (const std::string_view name : {std::string_view("pinhole"), std::string_view("PINHOLE "), std::string_view(""),
                                      std::string_view("PINHOLE\0", 8)}) {
    EXPECT_FALSE(findColmapCameraModelByName(name)) << name;
  }
  ASSERT_TRUE(findColmapCameraModelById(15));
  EXPECT_EQ(findColmapCameraModelById(15)->name, "FISHEYE");
  EXPECT_EQ(findColmapCameraModelById(15)->parameterCount, 4U);
  EXPECT_FALSE(findColmapCameraModelById(16));
  EXPECT_FALSE(findColmapCameraModelById(-1));
  for (std::size_t i = 0; i < kColmapCameraModels.size(); ++i) {
    EXPECT_EQ(kColmapCameraModels[i].modelId, static_cast<std::int32_t>(i));
    EXPECT_EQ(findColmapCameraModelByName(kColmapCameraModels[i].name)->modelId, kColmapCameraModels[i].modelId);
  }
}

TEST(ColmapModelRecordsTest, NewRecordsHoldTheNeutralValues) {
  const ColmapImage image;
  EXPECT_EQ(image.qvec, (std::array<double, 4>{1.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(image.tvec, (std::array<double, 3>{0.0, 0.0, 0.0}));
  const ColmapPoint3D point;
  EXPECT_EQ(point.point3DId, 0U);
  EXPECT_EQ(point.rgb, (std::array<std::uint8_t, 3>{0, 0, 0}));
  EXPECT_EQ(point.error, 0.0);
  EXPECT_EQ(packColmapImagePoint2DKey(3, 9), (std::uint64_t{3} << 32U) | 9U);
  EXPECT_EQ(packColmapImagePoint2DKey(0xFFFFFFFFU, 0xFFFFFFFFU), std::numeric_limits<std::uint64_t>::max());
}

TEST(ColmapModelErrorTest, NamesThePathAndTheDetail) {
  EXPECT_EQ(thrownText<std::runtime_error>([] { throwColmapModelError("/m/x.bin", "detail 1"); }),
            "COLMAP model '/m/x.bin': detail 1");
}

TEST(ColmapValidationTest, AcceptsConsistentModels) {
  EXPECT_NO_THROW(validateColmapModel(ColmapModel{}, "/m"));
  EXPECT_NO_THROW(validateColmapModel(smallColmapModel(), "/m"));

  ColmapModel model = smallColmapModel();
  model.images[0].qvec = {2.0, 0.0, 0.0, 0.0};  // not of unit length
  model.images[0].name = "a b.jpg";              // only the text form forbids blanks
  model.points3D[2].point3DId = 0;               // id 0 with error 0
  model.points3D[2].error = 0.0;
  EXPECT_NO_THROW(validateColmapModel(model, "/m"));

  // A track naming one image at two of its observations, as COLMAP's mapper writes them.
  model.images[1].points2D[0].point3DId = 5;
  model.points3D[0].track.push_back({2, 0});
  EXPECT_NO_THROW(validateColmapModel(model, "/m"));
}

TEST(ColmapValidationTest, ReportsTheFirstViolation) {
  struct Case {
    const char* name;
    std::function<void(ColmapModel&)> change;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"camera id 0", [](ColmapModel& m) { m.cameras[0].cameraId = 0; }, "invalid or duplicate camera record 0"},
      {"zero width", [](ColmapModel& m) { m.cameras[1].width = 0; }, "invalid or duplicate camera record 2"},
      {"zero height", [](ColmapModel& m) { m.cameras[1].height = 0; }, "invalid or duplicate camera record 2"},
      {"three PINHOLE parameters", [](ColmapModel& m) { m.cameras[0].params.pop_back(); },
       "invalid or duplicate camera record 1"},
      {"unknown model", [](ColmapModel& m) { m.cameras[0].modelName = "pinhole"; },
       "invalid or duplicate camera record 1"},
      {"duplicate camera", [](ColmapModel& m) { m.cameras[1].cameraId = 1; }, "invalid or duplicate camera record 1"},
      {"NaN focal", [](ColmapModel& m) { m.cameras[0].params[0] = kNaN; }, "non-finite camera parameter"},
      {"zero quaternion", [](ColmapModel& m) { m.images[1].qvec = {0.0, 0.0, 0.0, 0.0}; },
       "invalid, duplicate, or camera-less image record 2"},
      {"infinite translation", [](ColmapModel& m) { m.images[1].tvec[2] = kInfinity; },
       "invalid, duplicate, or camera-less image record 2"},
      {"NaN quaternion", [](ColmapModel& m) { m.images[0].qvec[3] = kNaN; },
       "invalid, duplicate, or camera-less image record 1"},
      {"empty name", [](ColmapModel& m) { m.images[2].name.clear(); },
       "invalid, duplicate, or camera-less image record 3"},
      {"line feed in name", [](ColmapModel& m) { m.images[2].name = "c\n.png"; },
       "invalid, duplicate, or camera-less image record 3"},
      {"carriage return in name", [](ColmapModel& m) { m.images[2].name = "c.png\r"; },
       "invalid, duplicate, or camera-less image record 3"},
      {"NUL in name", [](ColmapModel& m) { m.images[2].name = std::string("c\0.png", 6); },
       "invalid, duplicate, or camera-less image record 3"},
      {"image id 0", [](ColmapModel& m) { m.images[2].imageId = 0; },
       "invalid, duplicate, or camera-less image record 0"},
      {"camera-less image", [](ColmapModel& m) { m.images[2].cameraId = 9; },
       "invalid, duplicate, or camera-less image record 3"},
      {"duplicate image", [](ColmapModel& m) { m.images[2].imageId = 1; },
       "invalid, duplicate, or camera-less image record 1"},
      {"NaN observation without a point", [](ColmapModel& m) { m.images[1].points2D[0].x = kNaN; },
       "invalid point2D in image 2"},
      {"negative error", [](ColmapModel& m) { m.points3D[2].error = -0.5; }, "invalid or duplicate point3D record"},
      {"NaN error", [](ColmapModel& m) { m.points3D[2].error = kNaN; }, "invalid or duplicate point3D record"},
      {"invalid point id", [](ColmapModel& m) { m.points3D[2].point3DId = kColmapInvalidPoint3DId; },
       "invalid or duplicate point3D record"},
      {"infinite position", [](ColmapModel& m) { m.points3D[2].xyz[0] = -kInfinity; },
       "invalid or duplicate point3D record"},
      {"duplicate point", [](ColmapModel& m) { m.points3D[2].point3DId = 5; }, "invalid or duplicate point3D record"},
      {"track on a missing image", [](ColmapModel& m) { m.points3D[2].track = {{9, 0}}; },
       "point3D track references an invalid image/point2D index"},
      {"track index at the end", [](ColmapModel& m) { m.points3D[2].track = {{1, 2}}; },
       "point3D track references an invalid image/point2D index"},
      {"same observation twice in a track", [](ColmapModel& m) { m.points3D[0].track.push_back({2, 1}); },
       "multiple point3D tracks reference one point2D"},
      {"two tracks on one observation", [](ColmapModel& m) { m.points3D[2].track = {{1, 0}}; },
       "multiple point3D tracks reference one point2D"},
      {"track on an observation naming another point",
       [](ColmapModel& m) {
         m.points3D[0].track.pop_back();
         m.points3D[2].track = {{2, 1}};
       },
       "point3D track disagrees with its point2D reference"},
      {"track on an observation without a point", [](ColmapModel& m) { m.points3D[2].track = {{2, 0}}; },
       "point3D track disagrees with its point2D reference"},
      {"observation of a missing point", [](ColmapModel& m) { m.images[1].points2D[0].point3DId = 6; },
       "point2D references a missing point3D id"},
      {"observation absent from its point's track", [](ColmapModel& m) { m.images[1].points2D[0].point3DId = 5; },
       "point2D reference is absent from its point3D track"},
      {"observation of a point with an empty track", [](ColmapModel& m) { m.images[2].points2D = {{1.0, 1.0, 0}}; },
       "point2D reference is absent from its point3D track"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColmapModel model = smallColmapModel();
    c.change(model);
    EXPECT_EQ(thrownText<std::runtime_error>([&] { validateColmapModel(model, "/dest/model"); }),
              "COLMAP model '/dest/model': " + c.detail);
  }
}

}  // namespace
}  // namespace halvestra::format
