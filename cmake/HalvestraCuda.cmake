# CUDA kernel units: .cu files compiled by nvcc and linked into a library.
#
#   halvestra_cuda_units(<target> SOURCES <file.cu>...)
#       Compiles each unit and adds its object to <target> (a library of halvestra_library()), which
#       must also link CUDA::cudart_static for the kernels' registration and launches.
#   halvestra_cuda_check(<name> SOURCES <file.cu>...)
#       Compiles each unit only (nothing links it): a build-time check that shared code compiles for
#       the device.
#
# Every unit gets machine code and PTX for each of HALVESTRA_CUDA_ARCHITECTURES, C++20, the repository
# root on the include path and -fmad=false: device code contracts a * b + c into a fused multiply-add
# only where the source spells out fmaf, as the host code of the CPU references does (-ffp-contract=off),
# so both evaluate the shared kernel bodies with the same roundings. Headers are tracked through nvcc's
# dependency files; ccache wraps nvcc when it is installed.

set(HALVESTRA_CUDA_ARCHITECTURES 75 86 89 CACHE STRING "Compute capabilities the CUDA units are built for")
find_package(CUDAToolkit REQUIRED)

function(_halvestra_cuda_object source out_object)
  get_filename_component(absolute "${source}" ABSOLUTE)
  file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${absolute}")
  set(object "${PROJECT_BINARY_DIR}/cuda_units/${relative}.o")
  get_filename_component(object_dir "${object}" DIRECTORY)
  file(MAKE_DIRECTORY "${object_dir}")
  set(gencode "")
  foreach(architecture IN LISTS HALVESTRA_CUDA_ARCHITECTURES)
    list(APPEND gencode -gencode "arch=compute_${architecture},code=[sm_${architecture},compute_${architecture}]")
  endforeach()
  set(launcher "")
  if(HALVESTRA_CCACHE)
    set(launcher "${HALVESTRA_CCACHE}")
  endif()
  string(REPLACE ";" ", sm_" architectures "${HALVESTRA_CUDA_ARCHITECTURES}")
  add_custom_command(
    OUTPUT "${object}"
    COMMAND ${launcher} "${CUDAToolkit_NVCC_EXECUTABLE}" -std=c++20 -O3 -fmad=false -Xcompiler=-fPIC
            -I "${PROJECT_SOURCE_DIR}" ${gencode} -MD -MF "${object}.d" -c "${absolute}" -o "${object}"
    DEPENDS "${absolute}"
    DEPFILE "${object}.d"
    COMMENT "Compiling CUDA unit ${relative} for sm_${architectures}"
    VERBATIM)
  set(${out_object} "${object}" PARENT_SCOPE)
endfunction()

function(halvestra_cuda_units target)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  foreach(source IN LISTS ARG_SOURCES)
    _halvestra_cuda_object("${source}" object)
    # An object file among a library's sources is archived as it is.
    target_sources(${target} PRIVATE "${object}")
  endforeach()
endfunction()

function(halvestra_cuda_check name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  set(objects "")
  foreach(source IN LISTS ARG_SOURCES)
    _halvestra_cuda_object("${source}" object)
    list(APPEND objects "${object}")
  endforeach()
  add_custom_target(${name} ALL DEPENDS ${objects})
endfunction()
