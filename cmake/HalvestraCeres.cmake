# Ceres Solver, compiled from the source package of Debian's ceres-solver as a static library inside
# this build (once per build folder), so that the program can reach Ceres's internal headers. Nothing of
# Ceres's source is committed: scripts/fetch_ceres_source.sh fetches it with `apt-get source` into a
# cache folder outside the source tree (set-up does this; configuring does it too when it is missing;
# without any cache folder in the environment the copy goes below the build folder).
#
#   halvestra_add_ceres()      defines the targets ceres and Ceres::ceres (once), and
#                              halvestra_ceres_internal: Ceres::ceres plus Ceres's internal headers
#                              (internal/ceres/*.h) for code that reaches into Ceres
#   halvestra_ceres_replace_schur_eliminator(<object library>)
#                              puts the Schur eliminator family of an object library in place of
#                              Ceres's own (see below)
#
# The configuration follows Debian's own static build of the package (debian/rules): no shared
# library, no tests, examples or documentation, SuiteSparse and CXSparse from Debian's packages,
# LAPACK when present; in addition no CUDA and no benchmarks. Ceres gets this project's compiler,
# language standard, position-independent code and ccache, and is always optimised (-O2, no debug
# information: the debug information of its templates would be about a gigabyte per build folder).
#
# HALVESTRA_CERES_SCHUR_SPECIALIZATIONS (default OFF) switches Ceres's fixed-size partitioned
# matrix views back on; they are most of its compile time. Ceres's own Schur eliminators are never
# compiled: the program's family (algorithms/sfm/ba/backends/ceres/schur/) replaces them with all of
# its block-size variants, whatever this option says.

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

  # Ceres's internal headers as system headers, for the code that reaches into Ceres. The generator
  # expression gives the include folders with those of Ceres's own dependencies (Eigen, glog).
  add_library(halvestra_ceres_internal INTERFACE)
  target_include_directories(halvestra_ceres_internal SYSTEM INTERFACE
                             $<TARGET_PROPERTY:ceres,INCLUDE_DIRECTORIES>)
  target_link_libraries(halvestra_ceres_internal INTERFACE Ceres::ceres)
endfunction()

# Ceres's Schur-complement solvers and its Schur preconditioners create their eliminator through
# SchurEliminatorBase::Create, which Ceres defines in internal/ceres/schur_eliminator.cc next to its
# own eliminator family (generated/schur_eliminator_*.cc). This drops those files from the Ceres
# library and compiles the given object library into it instead: that library defines
# SchurEliminatorBase::Create and the eliminators it returns. The fetched source stays untouched; the
# object library is compiled with Ceres's include folders and definitions, without linking Ceres (the
# library it goes into).
function(halvestra_ceres_replace_schur_eliminator objects)
  get_target_property(sources ceres_internal SOURCES)
  set(kept "")
  set(dropped "")
  foreach(source IN LISTS sources)
    if(source MATCHES "(^|/)schur_eliminator\\.cc$" OR source MATCHES "(^|/)generated/schur_eliminator_[^/]*\\.cc$")
      list(APPEND dropped "${source}")
    else()
      list(APPEND kept "${source}")
    endif()
  endforeach()
  if(NOT dropped MATCHES "(^|;|/)schur_eliminator\\.cc(;|$)")
    message(FATAL_ERROR "Ceres's Schur eliminator factory (schur_eliminator.cc) is not among the sources "
                        "of ceres_internal; this Ceres source does not fit the program's eliminator")
  endif()
  set_property(TARGET ceres_internal PROPERTY SOURCES ${kept})
  target_include_directories(${objects} SYSTEM PRIVATE $<TARGET_PROPERTY:ceres,INCLUDE_DIRECTORIES>)
  target_compile_definitions(${objects} PRIVATE $<TARGET_PROPERTY:ceres,COMPILE_DEFINITIONS>)
  target_sources(ceres PRIVATE $<TARGET_OBJECTS:${objects}>)
endfunction()
