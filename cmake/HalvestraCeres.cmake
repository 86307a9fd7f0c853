# Ceres Solver, compiled from the source package of Debian's ceres-solver as a static library inside
# this build (once per build folder), so that the program can reach Ceres's internal headers. Nothing of
# Ceres's source is committed: scripts/fetch_ceres_source.sh fetches it with `apt-get source` into a
# cache folder outside the source tree (set-up does this; configuring does it too when it is missing;
# without any cache folder in the environment the copy goes below the build folder).
#
#   halvestra_add_ceres()      defines the targets ceres and Ceres::ceres (once)
#
# The configuration follows Debian's own static build of the package (debian/rules): no shared
# library, no tests, examples or documentation, SuiteSparse and CXSparse from Debian's packages,
# LAPACK when present; in addition no CUDA and no benchmarks. Ceres gets this project's compiler,
# language standard, position-independent code and ccache, and is always optimised (-O2, no debug
# information: the debug information of its templates would be about a gigabyte per build folder).
#
# HALVESTRA_CERES_SCHUR_SPECIALIZATIONS (default OFF) switches Ceres's own fixed-size Schur
# eliminators back on; they are about 60 % of its compile time.

set(HALVESTRA_CERES_DEBIAN_VERSION "2.1.0+really2.1.0+dfsg-1")
set(HALVESTRA_CERES_SOURCE_DIR "" CACHE PATH
    "Unpacked source of Debian's ceres-solver ${HALVESTRA_CERES_DEBIAN_VERSION} (fetched when empty)")
option(HALVESTRA_CERES_SCHUR_SPECIALIZATIONS "Compile Ceres's fixed-size Schur eliminator specializations" OFF)

function(_halvestra_ceres_cache_dir out)
  if(DEFINED ENV{HALVESTRA_CACHE_DIR} AND NOT "$ENV{HALVESTRA_CACHE_DIR}" STREQUAL "")
    set(dir "$ENV{HALVESTRA_CACHE_DIR}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(dir "$ENV{XDG_CACHE_HOME}/halvestra")
  elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
    set(dir "$ENV{HOME}/.cache/halvestra")
  else()
    set(dir "${CMAKE_BINARY_DIR}/_deps/cache")
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

function(halvestra_add_ceres)
  if(TARGET ceres)
    return()
  endif()

  set(source_dir "${HALVESTRA_CERES_SOURCE_DIR}")
  if(NOT source_dir)
    _halvestra_ceres_cache_dir(cache_dir)
    set(source_dir "${cache_dir}/ceres-solver-${HALVESTRA_CERES_DEBIAN_VERSION}")
    if(NOT EXISTS "${source_dir}/.halvestra-fetched")
      message(STATUS "Fetching the source of Debian's ceres-solver ${HALVESTRA_CERES_DEBIAN_VERSION}")
      execute_process(
        COMMAND "${PROJECT_SOURCE_DIR}/scripts/fetch_ceres_source.sh" "${cache_dir}"
        OUTPUT_VARIABLE fetched
        OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE status)
      if(NOT status EQUAL 0 OR NOT EXISTS "${source_dir}/.halvestra-fetched")
        message(FATAL_ERROR "Could not fetch the source of Debian's ceres-solver "
                            "${HALVESTRA_CERES_DEBIAN_VERSION} into ${cache_dir} (see the messages above); "
                            "run scripts/fetch_ceres_source.sh by hand or set HALVESTRA_CERES_SOURCE_DIR")
      endif()
    endif()
  endif()
  if(NOT EXISTS "${source_dir}/CMakeLists.txt" OR NOT EXISTS "${source_dir}/internal/ceres")
    message(FATAL_ERROR "${source_dir} does not hold the Ceres source")
  endif()
  message(STATUS "Ceres source: ${source_dir}")

  # Options as Debian's static build sets them; option() honours these normal variables.
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
  set(BUILD_SHARED_LIBS OFF)
  set(BUILD_TESTING OFF)
  set(BUILD_EXAMPLES OFF)
  set(BUILD_BENCHMARKS OFF)
  set(BUILD_DOCUMENTATION OFF)
  set(CUDA OFF)
  set(PROVIDE_UNINSTALL_TARGET OFF)
  set(EXPORT_BUILD_DIR OFF)
  set(SCHUR_SPECIALIZATIONS ${HALVESTRA_CERES_SCHUR_SPECIALIZATIONS})
  set(SUITESPARSE_LIBRARY_DIR_HINTS "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/")
  set(SUITESPARSE_INCLUDE_DIR_HINTS "/usr/include/suitesparse/")
  set(CXSPARSE_LIBRARY_DIR_HINTS "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/")
  set(CXSPARSE_INCLUDE_DIR "/usr/include/suitesparse/")

  # Optimised without debug information, whatever the build type.
  foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_CXX_FLAGS_${config} "-O2 -DNDEBUG")
    set(CMAKE_C_FLAGS_${config} "-O2 -DNDEBUG")
  endforeach()

  add_subdirectory("${source_dir}" "${CMAKE_BINARY_DIR}/_deps/ceres" EXCLUDE_FROM_ALL SYSTEM)
  if(NOT TARGET Ceres::ceres)
    message(FATAL_ERROR "The Ceres source in ${source_dir} did not define Ceres::ceres")
  endif()
endfunction()
