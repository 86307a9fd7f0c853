# Track building on synthetic match graphs: time and peak memory per builder, against a plain union-find.
halvestra_benchmark(halvestra_sfm_track_bench
  SOURCES sfm_track_bench.cpp
  DEPS halvestra_sfm_tracks)

# Seed pair scoring at 2,000 images: n x n pair tables against per-pair tables, time and peak memory.
halvestra_benchmark(halvestra_sfm_seed_pair_scorer_bench
  SOURCES seed_pair_scorer_bench.cpp
  DEPS halvestra_sfm_seed)

# The incremental SfM engine on synthetic grids of 50, 200 and 1,000 cameras against COLMAP's mapper
# (needs the colmap and sqlite3 commands, scripts/packages/ba.txt): time and peak memory.
if(TARGET halvestra_sfm_dataset_test_support)
  halvestra_benchmark(halvestra_sfm_engine_bench
    SOURCES sfm_engine_bench.cpp
    DEPS halvestra_sfm_engine halvestra_sfm_registration_test_support halvestra_sfm_dataset_test_support
         halvestra_sfm_test_support)
endif()
