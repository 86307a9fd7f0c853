# End-to-end alignment of a folder of JPEGs (photos, calibration bootstrap, Vulkan SIFT, streamed
# matching, tracks, seed, incremental engine) with time and peak memory per step, and its scoring
# against surveyed cameras (the camera reader of the surveyed views pulls in OpenCV and Eigen);
# bench/alignment_compare.sh runs it beside COLMAP (a plain program).
if(TARGET halvestra_sfm_test_support)
  find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs features2d)
  find_package(Eigen3 3.3 REQUIRED NO_MODULE)
  add_executable(halvestra_alignment_bench alignment_bench.cpp
                 ../algorithms/keypoints_matching/testing/in_memory_matching_store.cpp)
  halvestra_apply_common(halvestra_alignment_bench)
  target_link_libraries(halvestra_alignment_bench PRIVATE halvestra_sfm_engine halvestra_sfm_seed
                        halvestra_sfm_calibration halvestra_sfm_dataset halvestra_sfm_tracks halvestra_keypoints_matching halvestra_io
                        halvestra_sfm_test_support Eigen3::Eigen ${OpenCV_LIBS})
  target_include_directories(halvestra_alignment_bench SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
endif()
