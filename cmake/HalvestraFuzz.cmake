# libFuzzer targets, built only with -DHALVESTRA_BUILD_FUZZERS=ON and clang (scripts/fuzz.sh).
#
#   halvestra_fuzzer(<name> SOURCES ... DEPS ... SEEDS <seed-tool>)
#       The program halvestra_fuzz_<name>, linked with libFuzzer's driver and AddressSanitizer.
#       <seed-tool> is a program run as `<seed-tool> <name> <directory>` that writes the first corpus;
#       building the fuzzer builds it, and its path is written to <build>/fuzz-seeders/<name>.
#
# These calls are the one list of fuzz targets: scripts/fuzz.sh reads the names from them.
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
  cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SEEDS)
    message(FATAL_ERROR "halvestra_fuzzer(${name}) needs SEEDS")
  endif()
  add_executable(halvestra_fuzz_${name} ${ARG_SOURCES})
  halvestra_apply_common(halvestra_fuzz_${name})
  target_link_libraries(halvestra_fuzz_${name} PRIVATE ${ARG_DEPS})
  target_link_options(halvestra_fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(halvestra_fuzz_${name} ${ARG_SEEDS})
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzz-seeders/${name}" CONTENT "$<TARGET_FILE:${ARG_SEEDS}>\n")
endfunction()
