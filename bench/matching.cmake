# Hamming matching: the Vulkan matcher beside OpenCV's brute-force Hamming kNN matcher on the same
# codes, and the masked-batch throughput (a plain program).
find_package(OpenCV REQUIRED COMPONENTS core features2d)
add_executable(halvestra_vulkan_matching_bench vulkan_matching_bench.cpp)
halvestra_apply_common(halvestra_vulkan_matching_bench)
target_link_libraries(halvestra_vulkan_matching_bench PRIVATE halvestra_keypoints_matching ${OpenCV_LIBS})
target_include_directories(halvestra_vulkan_matching_bench SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
