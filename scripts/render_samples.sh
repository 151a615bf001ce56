#!/usr/bin/env bash
# Sets up, builds, and renders sample frames through every bundle that can
# render into out/samples/.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" release
HOST="$ROOT/build/release/tools/ofxhost/ofxhost"
BUNDLES="$ROOT/build/release/bundles"
OUT="$ROOT/out/samples"
mkdir -p "$OUT"
# NARV Depth writes its own log and model caches; keep them with the samples.
export NARV_DEPTH_LOG="${NARV_DEPTH_LOG:-$OUT/NARV Depth.log}"
export NARV_DEPTH_CACHE="${NARV_DEPTH_CACHE:-$OUT/depth-cache}"

rendered=0
# Each line of samples.txt: NAME OUTPUT-STEM host-arguments...; @OUT@ in the
# arguments is the samples folder, so a line can take an earlier line's frame
# (e.g. a depth map rendered above as another bundle's Depth clip), and
# @ROOT@ the source tree (for input files kept in scripts/samples/).
while read -r name stem args; do
  case "$name" in ''|'#'*) continue ;; esac
  bundle="$BUNDLES/$name.ofx.bundle"
  if [ ! -d "$bundle" ]; then
    echo "skip $name (not built yet)"
    continue
  fi
  args="${args//@OUT@/$OUT}"
  args="${args//@ROOT@/$ROOT}"
  echo "render $name -> $OUT/$stem"
  # shellcheck disable=SC2086
  "$HOST" render "$bundle" -o "$OUT/$stem" $args
  rendered=$((rendered + 1))
done < "$ROOT/scripts/samples.txt"

echo "rendered $rendered sample set(s) into $OUT"
