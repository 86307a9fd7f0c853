# The layering rules of the source tree, as a test; fails listing every offending include.
#
# 1. A lower layer never includes a higher one: base < io, project < algorithms < gui.
# 2. Inside a folder with an order, a sub-folder includes only the sub-folders before it (and itself);
#    "." stands for the files directly in the folder. Every sub-folder must have its place in the order,
#    so that a new folder is placed on purpose. The algorithms come in this order: the folder's own files
#    (the correspondence evidence), image analysis, markers, keypoint detection, matching, structure
#    from motion, dense stereo; structure from motion from its core to the calibration scouts, its own top level
#    last (it holds at most umbrella headers over the sub-folders).
# 3. Only test code includes a testing/ folder: a production file never does. Test code is what sits in
#    a testing/ or test_support/ folder, a fuzz source, a file whose name says test (foo_test.cpp,
#    foo_test_support.h, foo_test_models.h) and any file that includes GoogleTest.
#
# Run as: cmake -DSOURCE_DIR=<tree> -P check_layering.cmake
cmake_minimum_required(VERSION 3.25)
set(layers "base" "io|project" "algorithms" "gui")  # "|" joins the folders of one layer
set(orders
  "algorithms: . image_analysis markers keypoints_detector keypoints_matching sfm mvs"
  "algorithms/sfm: core geometry tracks dataset calibration ba registration seed insertion rig engine scouts .")

set(test_code_pattern "(^|/)(testing|test_support)/|_fuzz\\.cpp$|_test[_.][^/]*$")

list(LENGTH layers layer_count)
math(EXPR last_layer "${layer_count} - 1")
set(layer_folders "")
foreach(index RANGE ${last_layer})
  list(GET layers ${index} folders)
  string(REPLACE "|" ";" folders "${folders}")
  foreach(folder IN LISTS folders)
    list(APPEND layer_folders ${folder})
    set(layer_of_${folder} ${index})
  endforeach()
endforeach()

set(offences "")
set(scopes "")
foreach(entry IN LISTS orders)
  string(REGEX MATCH "^[^:]+" scope "${entry}")
  string(REGEX REPLACE "^[^:]+:[ ]*" "" order "${entry}")
  string(REPLACE " " ";" order "${order}")
  list(APPEND scopes ${scope})
  set(order_of_${scope} ${order})
  # Every sub-folder has its place in the order.
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}/${scope}" "${SOURCE_DIR}/${scope}/*")
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${SOURCE_DIR}/${scope}/${child}" AND NOT child IN_LIST order)
      string(APPEND offences "  ${scope}/${child}/ has no place in the order of ${scope}/ (cmake/check_layering.cmake)\n")
    endif()
  endforeach()
endforeach()

# The sub-folder of `scope` that holds `path` ("." for a file directly in it), in `result`.
function(_layering_child scope path result)
  string(LENGTH "${scope}/" prefix_length)
  string(SUBSTRING "${path}" ${prefix_length} -1 rest)
  if(rest MATCHES "/")
    string(REGEX MATCH "^[^/]+" child "${rest}")
  else()
    set(child ".")
  endif()
  set(${result} "${child}" PARENT_SCOPE)
endfunction()

set(sources "")
foreach(folder IN LISTS layer_folders)
  file(GLOB_RECURSE folder_sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${folder}/*.h"
       "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.cu" "${SOURCE_DIR}/${folder}/*.cuh")
  list(APPEND sources ${folder_sources})
endforeach()

foreach(source IN LISTS sources)
  file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  string(REGEX MATCH "^[^/]+" source_top "${source}")
  set(source_is_test FALSE)
  if(source MATCHES "${test_code_pattern}" OR lines MATCHES "<(gtest|gmock)/")
    set(source_is_test TRUE)
  endif()
  list(FILTER lines INCLUDE REGEX "\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" target "${line}")
    string(STRIP "${line}" line)
    # 1. Layers.
    string(REGEX MATCH "^[^/]+" target_top "${target}")
    if(DEFINED layer_of_${target_top} AND layer_of_${target_top} GREATER layer_of_${source_top})
      string(APPEND offences "  ${source}: ${line} (a lower layer includes a higher one)\n")
    endif()
    # 2. The order of the folders' sub-folders.
    foreach(scope IN LISTS scopes)
      if(source MATCHES "^${scope}/" AND target MATCHES "^${scope}/")
        _layering_child("${scope}" "${source}" source_child)
        _layering_child("${scope}" "${target}" target_child)
        list(FIND order_of_${scope} "${source_child}" source_rank)
        list(FIND order_of_${scope} "${target_child}" target_rank)
        if(source_rank GREATER_EQUAL 0 AND target_rank GREATER source_rank)
          string(APPEND offences
                 "  ${source}: ${line} (${scope}/${source_child} comes before ${scope}/${target_child})\n")
        endif()
      endif()
    endforeach()
    # 3. Test support stays with the tests.
    if(NOT source_is_test AND target MATCHES "(^|/)testing/")
      string(APPEND offences "  ${source}: ${line} (production code includes test support)\n")
    endif()
  endforeach()
endforeach()

if(offences)
  message(FATAL_ERROR "the layering of the source tree is broken:\n${offences}")
endif()
