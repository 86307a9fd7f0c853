#include "base/gpu/libgpu/opencl/utils.h"

#include <CL/cl.h>

#include <algorithm>

#include "base/gpu/libgpu/gpu_exceptions.h"

namespace ocl {

namespace {

#define HALVESTRA_CL_RESULT_NAME(code) \
  case code:                           \
    return #code;

const char* knownErrorName(std::int32_t result) {
  switch (result) {
    HALVESTRA_CL_RESULT_NAME(CL_SUCCESS)
    HALVESTRA_CL_RESULT_NAME(CL_DEVICE_NOT_FOUND)
    HALVESTRA_CL_RESULT_NAME(CL_DEVICE_NOT_AVAILABLE)
    HALVESTRA_CL_RESULT_NAME(CL_COMPILER_NOT_AVAILABLE)
    HALVESTRA_CL_RESULT_NAME(CL_MEM_OBJECT_ALLOCATION_FAILURE)
    HALVESTRA_CL_RESULT_NAME(CL_OUT_OF_RESOURCES)
    HALVESTRA_CL_RESULT_NAME(CL_OUT_OF_HOST_MEMORY)
    HALVESTRA_CL_RESULT_NAME(CL_PROFILING_INFO_NOT_AVAILABLE)
    HALVESTRA_CL_RESULT_NAME(CL_MEM_COPY_OVERLAP)
    HALVESTRA_CL_RESULT_NAME(CL_IMAGE_FORMAT_MISMATCH)
    HALVESTRA_CL_RESULT_NAME(CL_IMAGE_FORMAT_NOT_SUPPORTED)
    HALVESTRA_CL_RESULT_NAME(CL_BUILD_PROGRAM_FAILURE)
    HALVESTRA_CL_RESULT_NAME(CL_MAP_FAILURE)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_VALUE)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_DEVICE_TYPE)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_PLATFORM)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_DEVICE)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_CONTEXT)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_QUEUE_PROPERTIES)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_COMMAND_QUEUE)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_HOST_PTR)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_MEM_OBJECT)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_IMAGE_FORMAT_DESCRIPTOR)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_IMAGE_SIZE)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_SAMPLER)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_BINARY)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_BUILD_OPTIONS)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_PROGRAM)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_PROGRAM_EXECUTABLE)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_KERNEL_NAME)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_KERNEL_DEFINITION)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_KERNEL)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_ARG_INDEX)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_ARG_VALUE)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_ARG_SIZE)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_KERNEL_ARGS)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_WORK_DIMENSION)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_WORK_GROUP_SIZE)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_WORK_ITEM_SIZE)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_GLOBAL_OFFSET)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_EVENT_WAIT_LIST)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_EVENT)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_OPERATION)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_GL_OBJECT)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_BUFFER_SIZE)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_MIP_LEVEL)
    HALVESTRA_CL_RESULT_NAME(CL_INVALID_GLOBAL_WORK_SIZE)
    default:
      return nullptr;
  }
}

#undef HALVESTRA_CL_RESULT_NAME

}  // namespace

std::string errorName(std::int32_t result) {
  const char* name = knownErrorName(result);
  if (name != nullptr) {
    return name;
  }
  return "CL_UNKNOWN_ERROR_CODE_" + std::to_string(result);
}

void checkResult(std::int32_t result, int line, const std::string& prefix) {
  if (result == CL_SUCCESS) {
    return;
  }
  const std::string message =
      prefix + errorName(result) + " (" + std::to_string(result) + ") at line " + std::to_string(line);
  if (result == CL_MEM_OBJECT_ALLOCATION_FAILURE) {
    throw ocl_bad_alloc(message);
  }
  throw ocl_exception(message);
}

bool isOpenCLAvailable() {
  static const bool available = [] {
    cl_uint platforms = 0;
    return clGetPlatformIDs(0, nullptr, &platforms) == CL_SUCCESS && platforms != 0;
  }();
  return available;
}

std::set<std::string> splitExtensions(std::string_view text, bool keep_empty) {
  const std::size_t end = text.find('\0');
  if (end != std::string_view::npos) {
    text = text.substr(0, end);
  }
  std::set<std::string> names;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = text.find(' ', start);
    const std::string_view piece =
        text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (keep_empty || !piece.empty()) {
      names.emplace(piece);
    }
    if (space == std::string_view::npos) {
      break;
    }
    start = space + 1;
  }
  return names;
}

std::string textUpToNul(const std::vector<char>& buffer) {
  return std::string(buffer.begin(), std::find(buffer.begin(), buffer.end(), '\0'));
}

}  // namespace ocl
