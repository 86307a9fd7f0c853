halvestra_benchmark(halvestra_media_bench
  SOURCES media_bench.cpp
  DEPS halvestra_io halvestra_image_analysis)
