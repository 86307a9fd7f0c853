# Hamming matching: the Vulkan matcher beside OpenCV's brute-force Hamming kNN matcher on the same
# codes, and the masked-batch throughput (a plain program).
find_package(OpenCV REQUIRED COMPONENTS core features2d)
add_executable(halvestra_vulkan_matching_bench vulkan_matching_bench.cpp)
halvestra_apply_common(halvestra_vulkan_matching_bench)
target_link_libraries(halvestra_vulkan_matching_bench PRIVATE halvestra_keypoints_matching ${OpenCV_LIBS})
target_include_directories(halvestra_vulkan_matching_bench SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})

# Basic matching of all pairs of an image set through the matching dispatch (batched and pair by pair)
# beside OpenCV's brute-force Hamming kNN matcher (a plain program).
add_executable(halvestra_matching_dispatch_bench matching_dispatch_bench.cpp)
halvestra_apply_common(halvestra_matching_dispatch_bench)
target_link_libraries(halvestra_matching_dispatch_bench PRIVATE halvestra_keypoints_matching ${OpenCV_LIBS})
target_include_directories(halvestra_matching_dispatch_bench SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})

# Basic, coarse and fine matching of one pair and of every pair of fountain-p11 (real photos, OpenCV
# SIFT keypoints quantized by a model trained on them) beside OpenCV's brute-force Hamming matcher on
# the same codes (a plain program).
find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs features2d)
add_executable(halvestra_pair_matchers_bench pair_matchers_bench.cpp
               ../algorithms/keypoints_matching/matching/testing/surveyed_matching_data.cpp)
halvestra_apply_common(halvestra_pair_matchers_bench)
target_link_libraries(halvestra_pair_matchers_bench PRIVATE halvestra_keypoints_matching halvestra_test_support
                      ${OpenCV_LIBS})
target_include_directories(halvestra_pair_matchers_bench SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
target_compile_definitions(halvestra_pair_matchers_bench PRIVATE HALVESTRA_TEST_DATA_DIR="${HALVESTRA_TEST_DATA_DIR}")
