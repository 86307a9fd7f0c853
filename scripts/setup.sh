#!/usr/bin/env bash
# Installs every Debian package that building and testing Halvestra need: the union of the lists in
# scripts/packages/*.txt (one package per line, "#" starts a comment), then fetches the Ceres source
# (scripts/fetch_ceres_source.sh). Idempotent: when all of them are present it only asks dpkg, and
# `apt-get update` runs only when something is missing.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mapfile -t packages < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$root"/scripts/packages/*.txt | grep -v '^$' | sort -u)

# One dpkg query for all of them; a package dpkg has never heard of is not listed and is missing too.
declare -A installed=()
while read -r package status; do
  [ "$status" = "install ok installed" ] && installed["$package"]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for package in "${packages[@]}"; do
  [ -n "${installed[$package]:-}" ] || missing+=("$package")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# The source of Debian's ceres-solver, which the build compiles (kept in a cache folder outside the
# tree; nothing happens when it is already there).
"$root/scripts/fetch_ceres_source.sh" >/dev/null
