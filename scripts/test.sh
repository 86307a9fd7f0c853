#!/usr/bin/env bash
# The test command: set-up, configure, build, then the CTest tests in parallel.
#   scripts/test.sh                 every test except those labelled "slow"
#   scripts/test.sh --all           every test
#   scripts/test.sh -L base         only tests labelled "base" (any ctest arguments are passed on and
#                                   replace the default selection)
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
if [ "${1:-}" = "--all" ]; then
  shift
elif [ $# -eq 0 ]; then
  set -- -LE slow
fi
ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs" --no-tests=error "$@"
