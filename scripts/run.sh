#!/usr/bin/env bash
# Builds the program and starts it from the folder that holds its shipped data files.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/quillora-ccache}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS" --target quillora-tallisen
exec ./build/quillora-tallisen "$@"
