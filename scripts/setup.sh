#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the suite.
# Safe to run again: it only installs what is missing.
set -euo pipefail

PKGS=(cmake ninja-build g++ gcc make pkg-config git
      libgtest-dev googletest libbenchmark-dev
      libstb-dev libpng-dev libopenexr-dev
      python3-onnx openssl libhwy-dev)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# npm fetches the pinned npm packages (scripts/fetch_npm.sh); some machines
# have it from their nodejs package already.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Further fetches (npm packages for fonts and the inference runtime) hook in here.
if [ -x "$(dirname "$0")/fetch_npm.sh" ]; then
  "$(dirname "$0")/fetch_npm.sh"
fi
