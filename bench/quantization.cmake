# Descriptor quantization: PCA plus ITQ training on the CPU and Vulkan correlation routes and the CPU
# and Vulkan applies, in rows per second, with OpenCV's PCA as the peer of the PCA step and the CPU apply.
find_package(OpenCV REQUIRED COMPONENTS core)
halvestra_benchmark(halvestra_quantization_bench
  SOURCES quantization_bench.cpp
  DEPS halvestra_descriptor_quantization ${OpenCV_LIBS})
target_include_directories(halvestra_quantization_bench SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
