# libFuzzer targets, built only with -DHALVESTRA_BUILD_FUZZERS=ON and clang (scripts/fuzz.sh).
#
#   halvestra_fuzzer(<name> SOURCES ... DEPS ...)
#       The program halvestra_fuzz_<name>, linked with libFuzzer's driver and AddressSanitizer.
#
# With the option on, every target of the tree is compiled with AddressSanitizer and libFuzzer's
# coverage instrumentation, so that the fuzzers see into the libraries they call.

option(HALVESTRA_BUILD_FUZZERS "Build the libFuzzer targets (clang only)" OFF)

if(HALVESTRA_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HALVESTRA_BUILD_FUZZERS needs clang (see scripts/fuzz.sh)")
  endif()
  add_compile_options(-fsanitize=address,fuzzer-no-link -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
endif()

function(halvestra_fuzzer name)
  if(NOT HALVESTRA_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(halvestra_fuzz_${name} ${ARG_SOURCES})
  halvestra_apply_common(halvestra_fuzz_${name})
  target_link_libraries(halvestra_fuzz_${name} PRIVATE ${ARG_DEPS})
  target_link_options(halvestra_fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()
