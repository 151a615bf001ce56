#!/usr/bin/env bash
# build.sh [release|asan|tsan]: configures and builds into build/<mode>.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
MODE="${1:-release}"
case "$MODE" in
  release) FLAGS=(-DCMAKE_BUILD_TYPE=Release -DNARV_SANITIZE=OFF) ;;
  asan)    FLAGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNARV_SANITIZE=ON -DNARV_BUILD_BENCH=OFF) ;;
  tsan)    FLAGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNARV_SANITIZE=OFF -DNARV_TSAN=ON -DNARV_BUILD_BENCH=OFF) ;;
  *) echo "build.sh: unknown mode '$MODE' (release, asan or tsan)" >&2; exit 2 ;;
esac
GEN=()
if command -v ninja >/dev/null 2>&1; then GEN=(-G Ninja); fi
cmake -S "$ROOT" -B "$ROOT/build/$MODE" "${GEN[@]}" "${FLAGS[@]}" >/dev/null
cmake --build "$ROOT/build/$MODE" -j "${NARV_JOBS:-$(nproc)}"
