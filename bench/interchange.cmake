# Interchange model files: reading and validating a generated COLMAP model of 1,000,000 points and
# 10,000,000 observations in both forms, beside COLMAP's model_converter on the same files.
halvestra_benchmark(halvestra_interchange_bench
  SOURCES interchange_bench.cpp
  DEPS halvestra_interchange_format)
