#!/usr/bin/env bash
# Runs one libFuzzer target for a while. Not part of CI.
#   scripts/fuzz.sh TARGET SECONDS      for example: scripts/fuzz.sh keypoint_pack 60
#   scripts/fuzz.sh --list              the targets
# Builds with clang, AddressSanitizer and libFuzzer into build-fuzz/ (BUILD_DIR), starts from a corpus of
# small valid files written by halvestra_pack_fuzz_seeds, and keeps the corpus it grows in
# build-fuzz/fuzz-corpus/TARGET. A crashing input is written to build-fuzz/fuzz-artifacts/TARGET/ and
# the script fails; such inputs belong in the reader's tests.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build-fuzz}"
jobs="${JOBS:-3}"
targets=(keypoint_pack match_pack points3d_pack track_pack gaussian_pack deleted_mask_pack compact_coordinate_pack
         stored_zip xml_text dense_cloud_pack depth_map_pack)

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
if ! printf '%s\n' "${targets[@]}" | grep -qx "$target"; then
  echo "fuzz: unknown target '$target' (targets: ${targets[*]})" >&2
  exit 2
fi

# The fuzz-only packages, on top of those of the normal build.
"$root/scripts/setup.sh" "$root/scripts/fuzz/packages.txt"

CC=clang CXX=clang++ cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHALVESTRA_BUILD_FUZZERS=ON -DHALVESTRA_BUILD_TESTS=OFF -DHALVESTRA_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build_dir" --parallel "$jobs" --target "halvestra_fuzz_$target" halvestra_pack_fuzz_seeds

fuzzer="$(find "$build_dir" -type f -name "halvestra_fuzz_$target" -perm -u+x | head -n 1)"
seeder="$(find "$build_dir" -type f -name halvestra_pack_fuzz_seeds -perm -u+x | head -n 1)"
corpus="$build_dir/fuzz-corpus/$target"
artifacts="$build_dir/fuzz-artifacts/$target"
mkdir -p "$corpus" "$artifacts"
"$seeder" "$target" "$corpus"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
"$fuzzer" "$corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
  -artifact_prefix="$artifacts/" -print_final_stats=1
