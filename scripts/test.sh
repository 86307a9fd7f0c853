#!/usr/bin/env bash
# The test command: set-up, configure, build, then every CTest test in parallel.
#   scripts/test.sh                 everything
#   scripts/test.sh -L base         only tests labelled "base" (any ctest arguments are passed on)
# BUILD_DIR (default build/) and JOBS (default: the number of processors) may be set.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
jobs="${JOBS:-$(nproc)}"

"$root/scripts/setup.sh"

if [ "${CI:-}" = "true" ]; then
  export HALVESTRA_TEST_REQUIRE_VULKAN=1
fi

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" ${CMAKE_ARGS:-}
cmake --build "$build_dir" --parallel "$jobs"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs" --no-tests=error "$@"
