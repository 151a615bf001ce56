#!/usr/bin/env bash
# fetch_npm.sh: fetches the npm packages pinned in scripts/npm_packages.txt
# into third_party/npm/<package>/ (fonts, the inference runtime).
#
# Each line of the list: PACKAGE VERSION INTEGRITY, the integrity being the
# registry's "sha512-<base64>" of the package tarball. A package is taken with
# `npm pack` (which runs none of its scripts), its tarball is checked against
# the pinned integrity before anything is unpacked, and a package already
# unpacked at that version and integrity is not fetched again.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
LIST="$ROOT/scripts/npm_packages.txt"
DEST="$ROOT/third_party/npm"
[ -f "$LIST" ] || exit 0

if ! command -v npm >/dev/null 2>&1; then
  echo "fetch_npm: npm is not installed" >&2
  exit 1
fi

mkdir -p "$DEST/.tarballs"
while read -r pkg ver integ rest; do
  case "$pkg" in ''|'#'*) continue ;; esac
  if [ -z "$ver" ] || [ -z "$integ" ] || [ -n "${rest:-}" ]; then
    echo "fetch_npm: bad line in $LIST: $pkg $ver $integ $rest" >&2
    exit 1
  fi
  case "$pkg" in
    *..*|/*) echo "fetch_npm: bad package name $pkg" >&2; exit 1 ;;
  esac
  case "$integ" in
    sha512-*) ;;
    *) echo "fetch_npm: $pkg: only sha512 integrities are accepted" >&2; exit 1 ;;
  esac
  dir="$DEST/$pkg"
  stamp="$pkg $ver $integ"
  if [ -f "$dir/.narv-fetched" ] && [ "$(cat "$dir/.narv-fetched")" = "$stamp" ]; then
    continue
  fi

  # npm pack names a scoped package's tarball @scope/name -> scope-name-VERSION.tgz.
  tgzname="$(echo "${pkg#@}" | tr '/' '-')-$ver.tgz"
  tgz="$DEST/.tarballs/$tgzname"
  if [ ! -f "$tgz" ]; then
    echo "fetch_npm: npm pack $pkg@$ver"
    (cd "$DEST/.tarballs" && npm pack --silent --ignore-scripts "$pkg@$ver" >/dev/null)
  fi
  if [ ! -f "$tgz" ]; then
    echo "fetch_npm: npm pack $pkg@$ver left no $tgzname" >&2
    exit 1
  fi
  got="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
  if [ "$got" != "$integ" ]; then
    echo "fetch_npm: $pkg@$ver: integrity mismatch (got $got), tarball removed" >&2
    rm -f "$tgz"
    exit 1
  fi

  tmp="$(mktemp -d "$DEST/.unpack.XXXXXX")"
  tar -xzf "$tgz" -C "$tmp" --no-same-owner --no-same-permissions
  if [ ! -d "$tmp/package" ]; then
    echo "fetch_npm: $pkg@$ver: tarball has no package/ folder" >&2
    rm -rf "$tmp"
    exit 1
  fi
  rm -rf "$dir"
  mkdir -p "$(dirname "$dir")"
  mv "$tmp/package" "$dir"
  rm -rf "$tmp"
  printf '%s\n' "$stamp" > "$dir/.narv-fetched"
  echo "fetch_npm: $pkg@$ver unpacked into third_party/npm/$pkg"
done < "$LIST"
