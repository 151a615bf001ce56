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

rendered=0
# Each line of samples.txt: NAME OUTPUT-STEM host-arguments...
while read -r name stem args; do
  case "$name" in ''|'#'*) continue ;; esac
  bundle="$BUNDLES/$name.ofx.bundle"
  if [ ! -d "$bundle" ]; then
    echo "skip $name (not built yet)"
    continue
  fi
  echo "render $name -> $OUT/$stem"
  # shellcheck disable=SC2086
  "$HOST" render "$bundle" -o "$OUT/$stem" $args
  rendered=$((rendered + 1))
done < "$ROOT/scripts/samples.txt"

echo "rendered $rendered sample set(s) into $OUT"
