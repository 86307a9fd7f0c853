# Track building on synthetic match graphs: time and peak memory per builder, against a plain union-find.
halvestra_benchmark(halvestra_sfm_track_bench
  SOURCES sfm_track_bench.cpp
  DEPS halvestra_sfm)
