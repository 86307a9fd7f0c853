#!/usr/bin/env bash
# Runs one libFuzzer target for a while. Not part of CI.
#   scripts/fuzz.sh TARGET SECONDS      for example: scripts/fuzz.sh keypoint_pack 60
#   scripts/fuzz.sh --list              the targets
# Builds with clang, AddressSanitizer and libFuzzer into build-fuzz/ (BUILD_DIR), starts from a corpus of
# small valid inputs written by the target's seed tool, and keeps the corpus it grows in
# build-fuzz/fuzz-corpus/TARGET. A crashing input is written to build-fuzz/fuzz-artifacts/TARGET/ and
# the script fails; such inputs belong in the reader's tests. The targets are the halvestra_fuzzer()
# calls of the CMakeLists.txt files (cmake/HalvestraFuzz.cmake), the one list of them.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build-fuzz}"
jobs="${JOBS:-3}"
mapfile -t targets < <(find "$root" -name CMakeLists.txt -not -path "$root/build*" -print0 |
                         xargs -0 grep -hoE 'halvestra_fuzzer\([a-z0-9_]+' | sed 's/.*(//' | sort)

if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${targets[@]}"
  exit 0
fi
if [ $# -ne 2 ] || ! [[ "$2" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS   (targets: ${targets[*]})" >&2
  exit 2
fi
target="$1"
seconds="$2"
# grep reads the whole list: with -q it could stop early and fail printf (and so, under pipefail, the test) on
# a target named first.
if ! printf '%s\n' "${targets[@]}" | grep -x "$target" >/dev/null; then
  echo "fuzz: unknown target '$target' (targets: ${targets[*]})" >&2
  exit 2
fi

# The fuzz-only packages, on top of those of the normal build.
"$root/scripts/setup.sh" "$root/scripts/fuzz/packages.txt"

CC=clang CXX=clang++ cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHALVESTRA_BUILD_FUZZERS=ON -DHALVESTRA_BUILD_TESTS=OFF -DHALVESTRA_BUILD_BENCHMARKS=OFF >/dev/null
# Building the fuzzer builds its seed tool too.
cmake --build "$build_dir" --parallel "$jobs" --target "halvestra_fuzz_$target"

fuzzer="$(find "$build_dir" -type f -name "halvestra_fuzz_$target" -perm -u+x | head -n 1)"
seeder="$(cat "$build_dir/fuzz-seeders/$target")"
corpus="$build_dir/fuzz-corpus/$target"
artifacts="$build_dir/fuzz-artifacts/$target"
mkdir -p "$corpus" "$artifacts"
"$seeder" "$target" "$corpus"

# Images may declare up to 2^28 pixels, which with the decoder's own buffers can take more than 2 GiB.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
"$fuzzer" "$corpus" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=10 \
  -artifact_prefix="$artifacts/" -print_final_stats=1
