# Two-view geometry on a real pair: our relative-pose estimators against OpenCV's findEssentialMat and
# OpenGV's own RANSAC on the same correspondences (OpenCV's SIFT matches of a surveyed pair).
find_package(OpenCV REQUIRED COMPONENTS core calib3d features2d imgcodecs)
find_package(opengv REQUIRED)
halvestra_benchmark(halvestra_geometry_bench
  SOURCES geometry_bench.cpp
  DEPS halvestra_sfm_relative_pose ${OpenCV_LIBS} opengv)
target_include_directories(halvestra_geometry_bench SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
target_compile_definitions(halvestra_geometry_bench PRIVATE HALVESTRA_TEST_DATA_DIR="${HALVESTRA_TEST_DATA_DIR}")

# Absolute pose on a synthetic kit camera: our parallel PnP RANSAC against cv::solvePnPRansac.
halvestra_benchmark(halvestra_pnp_bench
  SOURCES pnp_bench.cpp
  DEPS halvestra_sfm_geometry halvestra_sfm_test_support ${OpenCV_LIBS})
target_include_directories(halvestra_pnp_bench SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
