#!/usr/bin/env bash
# AddressSanitizer and UndefinedBehaviorSanitizer build in build-sanitize/, then the tests on it.
# Not part of CI. Arguments are passed to ctest.
#
# Mesa's software Vulkan driver leaks a small block that is reported only after the loader has
# unloaded it (no symbols left to suppress it by), so Vulkan tests run with leak detection off.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BUILD_DIR="${BUILD_DIR:-$root/build-sanitize}"
export BUILD_TYPE=Debug
export CMAKE_ARGS="-DHALVESTRA_SANITIZE=ON -DHALVESTRA_BUILD_BENCHMARKS=OFF ${CMAKE_ARGS:-}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# pocl's LLVM puts its own alternate signal stack on the threads that discover OpenCL devices; the
# sanitizer's would otherwise be unmapped as if it were that one when such a thread ends.
asan_common="abort_on_error=0:use_sigaltstack=0"

status=0
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:$asan_common}" "$root/scripts/test.sh" -LE vulkan "$@" || status=$?
ASAN_OPTIONS="detect_leaks=0:$asan_common" ctest --test-dir "$BUILD_DIR" --output-on-failure \
  --parallel "${JOBS:-$(nproc)}" -L vulkan "$@" || status=$?
exit $status
