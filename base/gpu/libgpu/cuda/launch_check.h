#pragma once

// The check that follows every CUDA kernel launch:
//
//   kernel<<<grid, block, 0, stream>>>(...);
//   cuda::checkKernelLaunch(stream, __LINE__);
//
// It reports launch errors with the prefix "Kernel failed: " and the launch's line. With
// HALVESTRA_CUDA_LAUNCH_SYNC=1 it also waits for the stream, so that a fault inside the kernel is
// reported by the launch that caused it.

struct CUstream_st;

namespace cuda {

// HALVESTRA_CUDA_LAUNCH_SYNC is exactly "1"; read at every call.
bool launchSyncEnabled();

// Throws cuda_exception (or cuda_bad_alloc) for the thread's last CUDA error, and with the switch on
// for a failed synchronisation of the stream.
void checkKernelLaunch(CUstream_st* stream, int line);

}  // namespace cuda
