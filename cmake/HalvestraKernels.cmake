# Embedded compute kernels: GLSL compute shaders compiled ahead of time to SPIR-V and built into the
# executable as generated C++ arrays.
#
#   halvestra_kernels(<target>
#     NAMESPACE <ns>                       programs live in avk2::kernels::<ns>
#     SOURCES <file.comp|file.spvasm>...   one module each
#     [SWITCHED_SOURCES <file.comp>... SWITCHES <NAME>...]
#                                          one module per combination of the switches, each set to 0
#                                          or 1 with -D<NAME>=<value> and named
#                                          "<stem>_<NAME>_<value>..._comp"
#     [HEADER <path>]                      generated header, included as "<path>"; default
#                                          "<folder>/<target>.h"
#     [UNLISTED])                          keep the programs out of the catalogue (for modules that
#                                          break the catalogue's rules on purpose)
#
# Each GLSL module is compiled with glslang for Vulkan 1.2 (SPIR-V 1.5) without debug information,
# SPIR-V assembly with spirv-as; every module is checked with spirv-val. Kernels include shared GLSL
# from the repository root: #include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl".
#
# <target> is an interface library: linking it puts the modules' object files on the link line of
# every executable that links it, directly or through other libraries, so no program is dropped by
# the linker and every listed program is in the catalogue.

find_program(HALVESTRA_GLSLANG glslangValidator)
find_program(HALVESTRA_SPIRV_VAL spirv-val)
find_program(HALVESTRA_SPIRV_AS spirv-as)
set(HALVESTRA_EMBED_SPIRV_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_spirv.cmake")

function(_halvestra_kernel_module target namespace source defines module_name identifier generated_dir
         register out_cpp)
  set(spv "${generated_dir}/${module_name}.spv")
  set(cpp "${generated_dir}/${module_name}.cpp")
  get_filename_component(extension "${source}" LAST_EXT)
  if(extension STREQUAL ".spvasm")
    add_custom_command(OUTPUT "${spv}"
      COMMAND "${HALVESTRA_SPIRV_AS}" --target-env vulkan1.2 --preserve-numeric-ids -o "${spv}" "${source}"
      COMMAND "${HALVESTRA_SPIRV_VAL}" --target-env vulkan1.2 "${spv}"
      DEPENDS "${source}"
      COMMENT "Assembling kernel ${module_name}"
      VERBATIM)
  else()
    set(define_flags)
    foreach(define IN LISTS defines)
      list(APPEND define_flags "-D${define}")
    endforeach()
    add_custom_command(OUTPUT "${spv}"
      COMMAND "${HALVESTRA_GLSLANG}" --quiet --target-env vulkan1.2 -g0 "-I${PROJECT_SOURCE_DIR}" ${define_flags}
              --depfile "${spv}.d" -o "${spv}" "${source}"
      COMMAND "${HALVESTRA_SPIRV_VAL}" --target-env vulkan1.2 "${spv}"
      DEPENDS "${source}"
      DEPFILE "${spv}.d"
      COMMENT "Compiling kernel ${module_name}"
      VERBATIM)
  endif()
  file(RELATIVE_PATH relative_source "${PROJECT_SOURCE_DIR}" "${source}")
  add_custom_command(OUTPUT "${cpp}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=${spv}" "-DOUTPUT=${cpp}" "-DNAME=${module_name}_comp"
            "-DIDENTIFIER=${identifier}" "-DNAMESPACE=${namespace}" "-DREGISTER=${register}"
            "-DSOURCE=${relative_source}" -P "${HALVESTRA_EMBED_SPIRV_SCRIPT}"
    DEPENDS "${spv}" "${HALVESTRA_EMBED_SPIRV_SCRIPT}"
    COMMENT "Embedding kernel ${module_name}_comp"
    VERBATIM)
  set(${out_cpp} "${cpp}" PARENT_SCOPE)
endfunction()

function(halvestra_kernels target)
  cmake_parse_arguments(ARG "UNLISTED" "NAMESPACE;HEADER" "SOURCES;SWITCHED_SOURCES;SWITCHES" ${ARGN})
  if(NOT ARG_NAMESPACE)
    message(FATAL_ERROR "halvestra_kernels(${target}) needs a NAMESPACE")
  endif()
  foreach(tool HALVESTRA_GLSLANG HALVESTRA_SPIRV_VAL HALVESTRA_SPIRV_AS)
    if(NOT ${tool})
      message(FATAL_ERROR "halvestra_kernels(${target}): ${tool} not found (packages glslang-tools, spirv-tools)")
    endif()
  endforeach()
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT ARG_HEADER)
    set(ARG_HEADER "${folder}/${target}.h")
  endif()
  set(generated_root "${CMAKE_BINARY_DIR}/generated")
  set(generated_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  file(MAKE_DIRECTORY "${generated_dir}")
  if(ARG_UNLISTED)
    set(register OFF)
  else()
    set(register ON)
  endif()

  # Every module: its source, the defines it is built with and its name without "_comp".
  set(modules)
  set(index 0)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(stem "${source}" NAME_WE)
    list(APPEND modules "${index}")
    set(module_${index}_source "${source}")
    set(module_${index}_defines "")
    set(module_${index}_name "${stem}")
    math(EXPR index "${index} + 1")
  endforeach()
  list(LENGTH ARG_SWITCHES switch_count)
  if(ARG_SWITCHED_SOURCES AND switch_count EQUAL 0)
    message(FATAL_ERROR "halvestra_kernels(${target}): SWITCHED_SOURCES need SWITCHES")
  endif()
  math(EXPR combinations "(1 << ${switch_count}) - 1")
  foreach(source IN LISTS ARG_SWITCHED_SOURCES)
    get_filename_component(stem "${source}" NAME_WE)
    foreach(combination RANGE 0 ${combinations})
      set(name "${stem}")
      set(defines)
      set(bit ${switch_count})
      foreach(switch IN LISTS ARG_SWITCHES)
        # The first switch is the most significant bit, so the names sort in combination order.
        math(EXPR bit "${bit} - 1")
        math(EXPR value "(${combination} >> ${bit}) & 1")
        string(APPEND name "_${switch}_${value}")
        list(APPEND defines "${switch}=${value}")
      endforeach()
      list(APPEND modules "${index}")
      set(module_${index}_source "${source}")
      set(module_${index}_defines "${defines}")
      set(module_${index}_name "${name}")
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()

  set(generated_sources)
  set(declarations "")
  foreach(module IN LISTS modules)
    set(name "${module_${module}_name}")
    if(NOT name MATCHES "^[A-Za-z0-9_]+$")
      message(FATAL_ERROR "halvestra_kernels(${target}): kernel name '${name}' is not an identifier")
    endif()
    get_filename_component(source "${module_${module}_source}" ABSOLUTE)
    _halvestra_kernel_module(${target} ${ARG_NAMESPACE} "${source}" "${module_${module}_defines}" "${name}"
                             "program_${name}" "${generated_dir}" ${register} cpp)
    list(APPEND generated_sources "${cpp}")
    string(APPEND declarations "extern const EmbeddedShaderBlob blob_${name};\n"
                               "extern const EmbeddedShaderProgram program_${name};  // \"${name}_comp\"\n")
  endforeach()

  set(header "${generated_root}/${ARG_HEADER}")
  file(CONFIGURE OUTPUT "${header}" CONTENT
"#pragma once

// Generated by halvestra_kernels(${target}); do not edit.

#include \"base/gpu/libgpu/vulkan/embedded_shader.h\"

namespace avk2::kernels::${ARG_NAMESPACE} {

${declarations}
}  // namespace avk2::kernels::${ARG_NAMESPACE}
" @ONLY)

  add_library(${target}_objects OBJECT ${generated_sources})
  halvestra_apply_common(${target}_objects)
  target_link_libraries(${target}_objects PRIVATE halvestra_gpu)
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE "${generated_root}")
  target_link_libraries(${target} INTERFACE halvestra_gpu $<TARGET_OBJECTS:${target}_objects>)
  add_dependencies(${target} ${target}_objects)
endfunction()
