# The Schur eliminator of the Ceres back end against Ceres's own eliminator (the pristine copy built
# from the same Ceres source) on a bundle-adjustment shaped problem, at 1, 2, 4 and 8 threads.
if(TARGET halvestra_ceres_schur_test_support)
  add_executable(halvestra_ceres_schur_bench ceres_schur_bench.cpp)
  halvestra_apply_common(halvestra_ceres_schur_bench)
  target_link_libraries(halvestra_ceres_schur_bench PRIVATE halvestra_ceres_schur_test_support Threads::Threads)
endif()
