# Track building on synthetic match graphs: time and peak memory per builder, against a plain union-find.
halvestra_benchmark(halvestra_sfm_track_bench
  SOURCES sfm_track_bench.cpp
  DEPS halvestra_sfm)

# Seed pair scoring at 2,000 images: n x n pair tables against per-pair tables, time and peak memory.
halvestra_benchmark(halvestra_sfm_seed_pair_scorer_bench
  SOURCES seed_pair_scorer_bench.cpp
  DEPS halvestra_sfm_seed)
