#!/usr/bin/env bash
# Our end-to-end alignment (halvestra_alignment_bench, run twice: the two runs must give identical
# poses) beside COLMAP (feature extraction, exhaustive matching and the mapper, on the CPU) on the same
# photos, both scored against the surveyed cameras of the multiview data (similarity fit on the camera
# centres, then centre and rotation error per photo), and one table of the results with the ratios
# ours / COLMAP.
#
#   bench/alignment_compare.sh [--downscale N] [--threads T] [--build DIR] [--work DIR]
#                              [--keypoints-per-megapixel N] [SET...]
#
# SETs default to fountain-p11 and herzjesu-p8. --keypoints-per-megapixel sets our detector's density
# cap (default the matching run's 2000). With --downscale N both programs see the same
# box-filtered copies (written by the bench program, EXIF focal lengths kept). Installs Debian's colmap
# package with apt when the colmap command is missing (CI never runs this script). Our program needs a
# Vulkan device: lavapipe is admitted here through HALVESTRA_VK_ALLOW_SOFTWARE_DEVICE=1.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
downscale=1
threads=4
ours_options=()
build="$root/build"
work="${TMPDIR:-/tmp}/halvestra_alignment_compare"
sets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --downscale) downscale="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --keypoints-per-megapixel) ours_options+=(--keypoints-per-megapixel "$2"); shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) sets+=("$1"); shift ;;
  esac
done
[ ${#sets[@]} -gt 0 ] || sets=(fountain-p11 herzjesu-p8)

data="${HALVESTRA_TEST_DATA_DIR:-$root/../shared/data}/multiview"
bench="$build/bench/halvestra_alignment_bench"
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build --target halvestra_alignment_bench)" >&2; exit 1; }
# A private copy: a rebuild while the script runs must not pull the program from under it.
mkdir -p "$work"
cp "$bench" "$work/halvestra_alignment_bench"
bench="$work/halvestra_alignment_bench"
if ! command -v colmap >/dev/null; then
  echo "installing Debian's colmap package" >&2
  apt-get install -y colmap >&2
fi
export HALVESTRA_VK_ALLOW_SOFTWARE_DEVICE=1

now() { date +%s.%N; }
# Peak resident memory (MiB) of a command from GNU time's log; "-" without one.
peak_mib() { awk -F': ' '/Maximum resident set size/ {printf "%.0f", $2 / 1024; found=1} END {if (!found) printf "-"}' "$1"; }
run_timed() {  # LOG TIMELOG CMD...
  local log="$1" timelog="$2"; shift 2
  if [ -x /usr/bin/time ]; then /usr/bin/time -v -o "$timelog" "$@" >>"$log" 2>&1; else "$@" >>"$log" 2>&1; fi
}

# COLMAP's model with the most images, as "name qw qx qy qz tx ty tz f" lines.
colmap_poses() {  # SPARSE_DIR OUT
  local best="" best_count=-1 model count
  for model in "$1"/*/; do
    [ -f "$model/images.bin" ] || continue
    colmap model_converter --input_path "$model" --output_path "$model" --output_type TXT >/dev/null 2>&1
    count=$(awk '!/^#/ && NF > 0 {n++} END {print int(n / 2)}' "$model/images.txt")
    if [ "$count" -gt "$best_count" ]; then best="$model"; best_count="$count"; fi
  done
  : >"$2"
  [ -n "$best" ] || return 0
  awk 'FNR == NR { if ($0 !~ /^#/ && NF > 0) focal[$1] = $5; next }
       /^#/ || NF == 0 { next }
       { if (++line % 2 == 1) print $10, $2, $3, $4, $5, $6, $7, $8, focal[$9] }' \
    "$best/cameras.txt" "$best/images.txt" | sort >"$2"
}

field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" "$2" | head -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || a == "nan" || b == "nan" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }

rows=()
for set in "${sets[@]}"; do
  out="$work/$set"
  rm -rf "$out"
  mkdir -p "$out"
  images="$data/$set/images"
  if [ "$downscale" -gt 1 ]; then
    "$bench" downscale "$images" "$out/images" "$downscale"
    images="$out/images"
  fi
  photos=$(find "$images" -maxdepth 1 -iname '*.jp*g' | wc -l)

  echo "== $set: $photos photos, downscale $downscale, $threads threads ($out)" >&2
  start=$(now)
  status=0
  # The repeat runs beside the timed run (it can only slow the timed run down).
  run_timed "$out/ours2.log" "$out/ours2.time" "$bench" align "$images" "$out/ours2.txt" "$threads" \
    ${ours_options[@]+"${ours_options[@]}"} &
  repeat_pid=$!
  # The timed run also keeps its keypoints and matches (realign reruns tracks, seed and engine from
  # them) and the poses before the final bundle adjustment.
  run_timed "$out/ours.log" "$out/ours.time" "$bench" align "$images" "$out/ours.txt" "$threads" \
    --save-matches "$out/matches.bin" --pre-final-poses "$out/ours_pre_final.txt" \
    ${ours_options[@]+"${ours_options[@]}"} || status=$?
  ours_seconds=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
  [ "$status" -eq 0 ] || echo "ours exited with $status; see $out/ours.log" >&2
  grep '^\[align-bench\]' "$out/ours.log" >&2 || true
  wait "$repeat_pid" || true
  if cmp -s "$out/ours.txt" "$out/ours2.txt"; then repeat="identical"; else repeat="DIFFERENT"; fi

  start=$(now)
  run_timed "$out/colmap.log" "$out/colmap.time" bash -ec '
    colmap feature_extractor --database_path "$1/colmap.db" --image_path "$2" \
      --ImageReader.single_camera 1 --SiftExtraction.use_gpu 0 --SiftExtraction.num_threads "$3"
    colmap exhaustive_matcher --database_path "$1/colmap.db" --SiftMatching.use_gpu 0 --SiftMatching.num_threads "$3"
    mkdir -p "$1/sparse"
    colmap mapper --database_path "$1/colmap.db" --image_path "$2" --output_path "$1/sparse" --Mapper.num_threads "$3"
  ' _ "$out" "$images" "$threads" || echo "colmap failed; see $out/colmap.log" >&2
  colmap_seconds=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
  colmap_poses "$out/sparse" "$out/colmap.txt"

  "$bench" score "$data/$set/cameras" "$out/ours.txt" >"$out/ours.score"
  "$bench" score "$data/$set/cameras" "$out/colmap.txt" >"$out/colmap.score"
  "$bench" score "$data/$set/cameras" "$out/ours_pre_final.txt" >"$out/ours_pre_final.score"
  grep '^\[align-bench\] final_calibration' "$out/ours.log" >&2 || true
  for who in ours_pre_final ours colmap; do
    echo "-- $who" >&2
    cat "$out/$who.score" >&2
  done
  rows+=("$set|$photos|$repeat|ours|$(field registered "$out/ours.score")|$(field centre_median "$out/ours.score")|$(field centre_max "$out/ours.score")|$(field rotation_median_deg "$out/ours.score")|$ours_seconds|$(peak_mib "$out/ours.time")")
  rows+=("$set|$photos|$repeat|colmap|$(field registered "$out/colmap.score")|$(field centre_median "$out/colmap.score")|$(field centre_max "$out/colmap.score")|$(field rotation_median_deg "$out/colmap.score")|$colmap_seconds|$(peak_mib "$out/colmap.time")")
done

echo
printf '| set | engine | registered | centre median (m) | centre max (m) | rotation median (deg) | wall (s) | peak RSS (MiB) |\n'
printf '|---|---|---|---|---|---|---|---|\n'
for row in "${rows[@]}"; do
  IFS='|' read -r set photos repeat who registered cmed cmax rmed wall peak <<<"$row"
  printf '| %s | %s | %s/%s | %s | %s | %s | %s | %s |\n' "$set" "$who" "$registered" "$photos" "$cmed" "$cmax" "$rmed" \
    "$wall" "$peak"
done
echo
printf '| set | ratio ours/COLMAP: registered | centre median | centre max | rotation median | wall | two runs of ours |\n'
printf '|---|---|---|---|---|---|---|\n'
for ((i = 0; i < ${#rows[@]}; i += 2)); do
  IFS='|' read -r set _ repeat _ oreg ocmed ocmax ormed owall _ <<<"${rows[i]}"
  IFS='|' read -r _ _ _ _ creg ccmed ccmax crmed cwall _ <<<"${rows[i + 1]}"
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$set" "$(ratio "$oreg" "$creg")" "$(ratio "$ocmed" "$ccmed")" \
    "$(ratio "$ocmax" "$ccmax")" "$(ratio "$ormed" "$crmed")" "$(ratio "$owall" "$cwall")" "$repeat"
done
