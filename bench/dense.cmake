# Dense cloud node and depth map tile coding, and the depth-state EXR codec.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HALVESTRA_BENCH_ZSTD REQUIRED IMPORTED_TARGET libzstd)
halvestra_benchmark(halvestra_dense_bench
  SOURCES dense_bench.cpp
  DEPS halvestra_project_format halvestra_io PkgConfig::HALVESTRA_BENCH_ZSTD)
