#!/usr/bin/env bash
# AddressSanitizer and UndefinedBehaviorSanitizer build in build-sanitize/, then the tests on it.
# Not part of CI. Arguments are passed to ctest.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BUILD_DIR="${BUILD_DIR:-$root/build-sanitize}"
export BUILD_TYPE=Debug
export CMAKE_ARGS="-DHALVESTRA_SANITIZE=ON -DHALVESTRA_BUILD_BENCHMARKS=OFF ${CMAKE_ARGS:-}"
# pocl's LLVM puts its own alternate signal stack on the threads that discover OpenCL devices; the
# sanitizer's would otherwise be unmapped as if it were that one when such a thread ends.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:use_sigaltstack=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$root/scripts/test.sh" "$@"
