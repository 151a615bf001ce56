#!/usr/bin/env bash
# libFuzzer runs of the title engine's readers (font files, .srt text,
# credits text) for a set time each, beside the short fixed-seed runs that
# ctest does. Not part of CI.
#
#   scripts/fuzz_titles.sh [SECONDS_PER_TARGET] [TARGET...]
#
# TARGET: font, srt, credits (default all). Needs clang with libFuzzer
# (Debian: clang and libclang-rt-<version>-dev). Builds into build/fuzz,
# keeps the corpora in build/fuzz/corpus-TARGET and any crash as
# build/fuzz/crash-*; exits non-zero when a target found one.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECS="${1:-300}"
shift || true
TARGETS=("$@")
((${#TARGETS[@]})) || TARGETS=(font srt credits)
CXX="${CXX_FUZZ:-clang++}"
OUT="$ROOT/build/fuzz"
FONTS="$ROOT/build/release/bundles/NARVTitles.ofx.bundle/Contents/Resources/fonts"
STB="$(dirname "$(find /usr/include -name stb_truetype.h -print -quit)")"
mkdir -p "$OUT"

if ! command -v "$CXX" >/dev/null; then
  echo "fuzz_titles: $CXX not found (apt-get install clang libclang-rt-dev)" >&2
  exit 2
fi

SRC=("$ROOT"/titles/src/tq_*.cpp "$ROOT"/common/nr/nr_pool.cpp "$ROOT"/common/nr/nr_blocks.cpp)
SRC=("${SRC[@]/*tq_ofx.cpp/}")
SRC=("${SRC[@]/*tq_gpu.cpp/}")
FLAGS=(-std=c++17 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -I"$ROOT/titles/src" -I"$ROOT/common/nr" -I"$STB"
       -I"$ROOT/tests/titles" -DTQ_FONT_DIR="\"$FONTS\"" -pthread)

status=0
for t in "${TARGETS[@]}"; do
  bin="$OUT/tq_libfuzz_$t"
  echo "== build $t"
  $CXX "${FLAGS[@]}" -DTQ_TARGET="tq_fuzz_$t" "$ROOT/tests/titles/tq_libfuzz.cpp" \
    $(printf '%s ' "${SRC[@]}") -o "$bin"
  corpus="$OUT/corpus-$t"
  mkdir -p "$corpus"
  if [ "$t" = font ]; then
    # the bundle's faces that the ctest run also starts from, and the
    # built-in faces (compact outlines, wild INDEX fields, a huge lookup list)
    for f in RussoOne-Regular.ttf PressStart2P-Regular.ttf Inter-Medium.ttf; do
      [ -f "$FONTS/$f" ] && cp -n "$FONTS/$f" "$corpus/"
    done
    "$ROOT/build/release/tests/titles/tq_fuzz" seeds "$corpus" "$FONTS/RussoOne-Regular.ttf"
  else
    printf '1\n00:00:01,000 --> 00:00:02,500\n<i>Hi</i> {\\an8}<font color="#ff0">x</font>\n\n' \
      > "$corpus/seed.srt"
    printf 'Director \xE2\x80\x94 Jane\n# Cast\nName only\n\nA: B - C\n' > "$corpus/seed.txt"
  fi
  echo "== fuzz $t for $SECS s"
  ( cd "$OUT" && UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      ASAN_OPTIONS="detect_leaks=1" "$bin" -max_total_time="$SECS" -rss_limit_mb=2048 \
      -max_len=1048576 -timeout=10 "$corpus" ) || status=1
done
exit $status
