# Helpers that give every library, test binary and benchmark of the tree the same shape.
#
#   halvestra_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#       A static library. Sources include each other from the repository root
#       ("base/parallel/bounded_blocking_queue.h").
#
#   halvestra_tests(<target> LABEL <folder> SOURCES ... [DEPS ...] [ENVIRONMENT ...])
#       One GoogleTest binary per library target. Every test case becomes its own CTest test,
#       labelled with the folder; suites whose name contains "OnVulkan" also get the label
#       "vulkan", suites whose name contains "Slow" also get "slow".
#
#   halvestra_benchmark(<target> SOURCES ... [DEPS ...])
#       A Google Benchmark program under bench/; built by default, never run by CTest.

set(HALVESTRA_WARNING_FLAGS
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
    -Wnull-dereference -Wimplicit-fallthrough -Wformat=2)

set(HALVESTRA_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
set(HALVESTRA_THREAD_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)

function(halvestra_apply_common target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX,C>:${HALVESTRA_WARNING_FLAGS}>)
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
  if(HALVESTRA_SANITIZE)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX,C>:${HALVESTRA_SANITIZER_FLAGS}>)
    target_link_options(${target} PUBLIC ${HALVESTRA_SANITIZER_FLAGS})
  endif()
  if(HALVESTRA_SANITIZE_THREAD)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX,C>:${HALVESTRA_THREAD_SANITIZER_FLAGS}>)
    target_link_options(${target} PUBLIC ${HALVESTRA_THREAD_SANITIZER_FLAGS})
  endif()
endfunction()

function(halvestra_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  halvestra_apply_common(${target})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(halvestra_tests target)
  if(NOT HALVESTRA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_LABEL)
    message(FATAL_ERROR "halvestra_tests(${target}) needs a LABEL naming its folder")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  halvestra_apply_common(${target})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                                          Threads::Threads)
  set(environment ${HALVESTRA_TEST_ENVIRONMENT} ${ARG_ENVIRONMENT})
  # Four disjoint selections so that each test case carries exactly the labels it needs.
  _halvestra_discover(${target} "*-*OnVulkan*:*Slow*" "${ARG_LABEL}" "${ARG_TIMEOUT}" "${environment}")
  _halvestra_discover(${target} "*OnVulkan*-*Slow*" "${ARG_LABEL};vulkan" "${ARG_TIMEOUT}" "${environment}")
  _halvestra_discover(${target} "*Slow*-*OnVulkan*" "${ARG_LABEL};slow" "${ARG_TIMEOUT}" "${environment}")
  _halvestra_discover(${target} "*OnVulkan*Slow*:*Slow*OnVulkan*" "${ARG_LABEL};vulkan;slow"
                      "${ARG_TIMEOUT}" "${environment}")
endfunction()

# CMake 3.25 flattens list-valued PROPERTIES of gtest_discover_tests (LABELS "a;b" becomes two
# arguments), so labels and environment are set by a small script that CTest includes right after the
# discovered tests, on the list of tests that the discovery reports.
function(_halvestra_discover target filter labels timeout environment)
  get_property(counter DIRECTORY PROPERTY HALVESTRA_DISCOVER_COUNTER)
  if(NOT counter)
    set(counter 0)
  endif()
  math(EXPR counter "${counter} + 1")
  set_property(DIRECTORY PROPERTY HALVESTRA_DISCOVER_COUNTER ${counter})
  set(list_variable "${target}_selection_${counter}_TESTS")
  gtest_discover_tests(${target}
    TEST_FILTER "${filter}"
    TEST_LIST ${list_variable}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT "${timeout}")
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${list_variable}_properties.cmake")
  file(WRITE "${script}"
    "if(${list_variable})\n"
    "  set_tests_properties(\${${list_variable}} PROPERTIES LABELS [==[${labels}]==])\n")
  if(environment)
    file(APPEND "${script}"
      "  set_tests_properties(\${${list_variable}} PROPERTIES ENVIRONMENT [==[${environment}]==])\n")
  endif()
  file(APPEND "${script}" "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

function(halvestra_benchmark target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  halvestra_apply_common(${target})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()
