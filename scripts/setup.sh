#!/usr/bin/env bash
# Installs everything the build, the program and the tests need. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  libboost1.81-dev libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev
  libsqlite3-dev libssl-dev libbrotli-dev libfmt-dev gperf libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth x11-utils webkit2gtk-driver minisign
  python3 python3-cryptography
  nodejs xdg-utils
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm ships with some Node.js packages and not with others.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get install -y -q --no-install-recommends npm
fi

# Front-end and test-peer packages, exactly as the lock files pin them.
for dir in frontend tests/peers; do
  if [ -f "$dir/package-lock.json" ]; then
    stamp="$dir/node_modules/.lock-stamp"
    sum=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
      echo "$sum" > "$stamp"
    fi
  fi
done
