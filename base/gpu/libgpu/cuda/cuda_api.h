#pragma once

// The CUDA driver entry points the GPU context needs, loaded at run time from the driver library, and
// the checks that turn failed CUDA driver and runtime calls into exceptions of the GPU family.
//
//   cuda::checkDriverCall(cuda::ctxSetCurrent(context), __LINE__, "");
//   cuda::reportError(cudaMalloc(&pointer, nbytes), __LINE__, "");
//
// The messages read "<prefix><error text> at line <line>"; out-of-memory results throw
// cuda::cuda_bad_alloc, every other failure cuda::cuda_exception.

#include <string>

struct CUctx_st;

namespace cuda {

// The driver's result code, device ordinal and context handle, with the driver API's layout.
using DriverResult = int;
using DriverDevice = int;
using DriverContext = CUctx_st*;

inline constexpr DriverResult kDriverSuccess = 0;
inline constexpr DriverResult kDriverOutOfMemory = 2;
inline constexpr DriverResult kDriverNotInitialized = 3;
inline constexpr int kRuntimeMemoryAllocation = 2;

// The driver library's file name on this platform.
const char* driverLibraryName() noexcept;

// Loads the driver library and resolves the entry table once; true when all six entries are present.
// A failed attempt leaves the table as it was and is repeated by the next call. Thread-safe.
bool loadDriverEntryPoints();

// Forwarders to the loaded driver. Before a successful load each returns kDriverNotInitialized
// without calling anything.
DriverResult deviceGet(DriverDevice* device, int ordinal);
DriverResult ctxCreate(DriverContext* context, unsigned int flags, DriverDevice device);
DriverResult ctxDestroy(DriverContext context);
DriverResult ctxGetCurrent(DriverContext* context);
DriverResult ctxSetCurrent(DriverContext context);

// "CUDA_ERROR_INVALID_CONTEXT"; codes outside the known set are "CUDA_ERROR_UNKNOWN_CODE_<code>".
std::string driverErrorName(DriverResult code);
// "<name> (<code>)".
std::string driverErrorText(DriverResult code);
// "<runtime error string> (<code>)".
std::string runtimeErrorText(int code);

// Nothing for 0; otherwise throws with prefix + driverErrorText(code) + " at line " + line.
void checkDriverCall(DriverResult code, int line, const std::string& prefix);
// Nothing for 0; otherwise throws with prefix + runtimeErrorText(code) + " at line " + line. An
// allocation failure adds the device's free and total memory when the runtime can tell them.
void reportError(int code, int line, const std::string& prefix);

}  // namespace cuda
