#!/usr/bin/env bash
# Fetches the source package of Debian's ceres-solver (the version the build compiles) with
# `apt-get source`, through a source list and apt state of its own, so the machine's apt configuration
# stays as it is, and unpacks it with Debian's patches applied. apt checks the files against the signed
# source index. Idempotent: a completed copy is reused.
# Prints the source folder.
#
#   scripts/fetch_ceres_source.sh [CACHE_DIR]
#
# CACHE_DIR defaults to $HALVESTRA_CACHE_DIR, else $XDG_CACHE_HOME/halvestra, else ~/.cache/halvestra.
# HALVESTRA_DEBIAN_MIRROR names another Debian mirror (default http://deb.debian.org/debian).
set -euo pipefail

version="2.1.0+really2.1.0+dfsg-1"
if [ -n "${1:-}" ]; then
  cache="$1"
elif [ -n "${HALVESTRA_CACHE_DIR:-}" ]; then
  cache="$HALVESTRA_CACHE_DIR"
elif [ -n "${XDG_CACHE_HOME:-}" ]; then
  cache="$XDG_CACHE_HOME/halvestra"
elif [ -n "${HOME:-}" ]; then
  cache="$HOME/.cache/halvestra"
else
  echo "fetch_ceres_source: no cache folder: pass one or set HALVESTRA_CACHE_DIR" >&2
  exit 1
fi
mirror="${HALVESTRA_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
destination="$cache/ceres-solver-$version"
stamp="$destination/.halvestra-fetched"

if [ -f "$stamp" ]; then
  echo "$destination"
  exit 0
fi

for tool in apt-get dpkg-source flock; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "fetch_ceres_source: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
done

mkdir -p "$cache"
# One fetch at a time per cache folder; a second caller waits and then finds the completed copy.
exec 9>"$cache/ceres-solver.lock"
flock 9
if [ -f "$stamp" ]; then
  echo "$destination"
  exit 0
fi

work="$(mktemp -d "$cache/ceres-fetch.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/parts" "$work/state/lists/partial" "$work/cache/archives/partial" "$work/download"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm main" \
  >"$work/sources.list"
apt_options=(
  -o "Dir::Etc::SourceList=$work/sources.list"
  -o "Dir::Etc::SourceParts=$work/parts"
  -o "Dir::State=$work/state"
  -o "Dir::State::status=/var/lib/dpkg/status"
  -o "Dir::Cache=$work/cache"
  -o "Acquire::Retries=3"
)
if [ "$(id -u)" -eq 0 ]; then
  # The private folders belong to root; apt's download sandbox user could not write into them.
  apt_options+=(-o "APT::Sandbox::User=root")
fi

attempt() {
  local what="$1"
  shift
  local try
  for try in 1 2 3; do
    if "$@"; then
      return 0
    fi
    echo "fetch_ceres_source: $what failed (attempt $try of 3)" >&2
    sleep $((try * 5))
  done
  echo "fetch_ceres_source: $what failed; check the network and $mirror" >&2
  return 1
}

attempt "reading the source index of $mirror" apt-get -q "${apt_options[@]}" update >&2
if ! (cd "$work/download" && attempt "downloading ceres-solver $version" \
        apt-get -q "${apt_options[@]}" source --download-only "ceres-solver=$version" >&2); then
  echo "fetch_ceres_source: Debian's archive does not offer ceres-solver $version (or it could not be read)" >&2
  exit 1
fi
dsc="$work/download/ceres-solver_$version.dsc"
if [ ! -f "$dsc" ]; then
  echo "fetch_ceres_source: $dsc is missing after the download" >&2
  exit 1
fi
dpkg-source --no-copy -x "$dsc" "$work/source" >&2
touch "$work/source/.halvestra-fetched"
rm -rf "$destination"
mv "$work/source" "$destination"
echo "$destination"
