# Keypoint detection: the SIFT CPU reference beside OpenCV's SIFT on a real photo.
find_package(OpenCV REQUIRED COMPONENTS core features2d)
halvestra_benchmark(halvestra_detection_bench
  SOURCES detection_bench.cpp
  DEPS halvestra_keypoints_detector halvestra_io ${OpenCV_LIBS})
target_include_directories(halvestra_detection_bench SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
target_compile_definitions(halvestra_detection_bench PRIVATE HALVESTRA_TEST_DATA_DIR="${HALVESTRA_TEST_DATA_DIR}")

# The Vulkan detector beside OpenCV's SIFT at two photo sizes, and keypoint text files for a folder of
# JPEGs (a plain program).
find_package(OpenCV REQUIRED COMPONENTS core features2d imgproc)
add_executable(halvestra_vulkan_detection_bench vulkan_detection_bench.cpp)
halvestra_apply_common(halvestra_vulkan_detection_bench)
target_link_libraries(halvestra_vulkan_detection_bench PRIVATE halvestra_keypoints_detector halvestra_io ${OpenCV_LIBS})
target_include_directories(halvestra_vulkan_detection_bench SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
target_compile_definitions(halvestra_vulkan_detection_bench PRIVATE HALVESTRA_TEST_DATA_DIR="${HALVESTRA_TEST_DATA_DIR}")
