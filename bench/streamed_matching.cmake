# The streamed matching run over fountain-p11 and herzjesu-p8 (real photos, OpenCV SIFT keypoints) on
# lavapipe: wall time per stage and peak resident memory, beside OpenCV's brute-force L2 ratio-test
# matching of the same pairs (a plain program).
find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs features2d)
add_executable(halvestra_streamed_matching_bench streamed_matching_bench.cpp
               ../algorithms/keypoints_matching/matching/testing/surveyed_matching_data.cpp
               ../algorithms/keypoints_matching/testing/in_memory_matching_store.cpp)
halvestra_apply_common(halvestra_streamed_matching_bench)
target_link_libraries(halvestra_streamed_matching_bench PRIVATE halvestra_keypoints_matching halvestra_test_support
                      ${OpenCV_LIBS})
target_include_directories(halvestra_streamed_matching_bench SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
target_compile_definitions(halvestra_streamed_matching_bench PRIVATE
                           HALVESTRA_TEST_DATA_DIR="${HALVESTRA_TEST_DATA_DIR}")
