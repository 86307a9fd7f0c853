#!/usr/bin/env bash
# Installs every Debian package that building and testing Halvestra need: the union of the lists in
# scripts/packages/*.txt and of any further list files given as arguments (one package per line, "#"
# starts a comment; scripts/fuzz.sh adds scripts/fuzz/packages.txt), then fetches the Ceres source
# (scripts/fetch_ceres_source.sh). Idempotent: when all of them are present it only asks dpkg, and
# `apt-get update` runs only when something is missing. When another apt or dpkg holds the package lock
# (an unattended upgrade, a second set-up), it waits for it, at most APT_LOCK_TIMEOUT seconds (default
# 900).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
lock_timeout="${APT_LOCK_TIMEOUT:-900}"
mapfile -t packages < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$root"/scripts/packages/*.txt "$@" | grep -v '^$' | sort -u)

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
  deadline=$((SECONDS + lock_timeout))

  # apt-get update does not wait for the lock of the package lists: it is retried while another apt
  # holds it. Any other failure ends set-up at once.
  while true; do
    status=0
    output="$("${sudo_cmd[@]}" apt-get update -qq 2>&1)" || status=$?
    if [ $status -eq 0 ]; then
      break
    fi
    if ! grep -q "Could not get lock" <<<"$output" || [ $SECONDS -ge $deadline ]; then
      echo "$output" >&2
      exit $status
    fi
    echo "setup: waiting for another apt to release its lock"
    sleep 5
  done
  # DPkg::Lock::Timeout makes the install wait for the dpkg lock.
  "${sudo_cmd[@]}" apt-get -o "DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 1))" install -y -qq \
    --no-install-recommends "${missing[@]}" </dev/null
fi

# The source of Debian's ceres-solver, which the build compiles (kept in a cache folder outside the
# tree; nothing happens when it is already there).
"$root/scripts/fetch_ceres_source.sh" >/dev/null
