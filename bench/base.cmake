halvestra_benchmark(halvestra_base_bench
  SOURCES base_parallel_bench.cpp
  DEPS halvestra_base)

halvestra_benchmark(halvestra_gpu_bench
  SOURCES gpu_kernel_bench.cpp gpu_transfer_bench.cpp
  DEPS halvestra_gpu halvestra_gpu_test_kernels)
