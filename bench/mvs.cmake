# Depth-map fusion on Blender renders beside Open3D's TSDF integration of the same depth maps (a plain
# program; the large render is made with Blender on first use in the build folder).
if(TARGET halvestra_mvs_test_support)
  find_package(Open3D REQUIRED)
  find_package(OpenMP REQUIRED COMPONENTS CXX)
  add_executable(halvestra_mvs_fusion_bench mvs_fusion_bench.cpp)
  halvestra_apply_common(halvestra_mvs_fusion_bench)
  target_link_libraries(halvestra_mvs_fusion_bench PRIVATE halvestra_mvs_test_support Open3D::Open3D
                        OpenMP::OpenMP_CXX)
  target_compile_definitions(halvestra_mvs_fusion_bench PRIVATE
    HALVESTRA_BENCH_RENDER_DIR="${CMAKE_CURRENT_BINARY_DIR}")
endif()
