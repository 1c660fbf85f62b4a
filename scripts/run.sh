#!/usr/bin/env bash
# Builds the program and starts it from the folder that holds its shipped data files.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/quillora-ccache}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS" --target quillora-tallisen
# Register the quillora:// link handler for this user (the .desktop file of the build).
[ -f build/quillora-tallisen.desktop ] && bash scripts/install-desktop-entry.sh build/quillora-tallisen.desktop >/dev/null || true
exec ./build/quillora-tallisen "$@"
