# Bundle adjustment: our Ceres back end against COLMAP's bundle_adjuster on the same synthetic scenes
# (needs the test support of algorithms/sfm/ba and the colmap command, scripts/packages/ba.txt).
if(TARGET halvestra_sfm_ba_test_support)
  halvestra_benchmark(halvestra_ba_bench
    SOURCES ba_bench.cpp
    DEPS halvestra_sfm_ba halvestra_sfm_ba_test_support)
endif()

# The native Levenberg-Marquardt back end against the Ceres back end on the same synthetic scenes.
if(TARGET halvestra_sfm_ba_test_support)
  halvestra_benchmark(halvestra_ba_native_bench
    SOURCES ba_native_bench.cpp
    DEPS halvestra_sfm_ba halvestra_sfm_ba_test_support)
endif()
