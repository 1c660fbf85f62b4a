#!/usr/bin/env bash
# Builds everything and runs the whole test suite, then the core tests again under ASan/UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/check-layering.sh
JOBS=${JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/quillora-ccache}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"
# Services the tests need (a virtual display for the window tests) are started by the tests' own
# CTest fixtures; mock peers are started by each test on 127.0.0.1.
(cd build && ctest --output-on-failure -j "$JOBS" --timeout 300)

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQT_SANITIZE=ON -DQT_BUILD_SHELL=OFF -DQT_BUILD_BENCH=OFF
cmake --build build-asan -j "$JOBS" --target core_tests shell_tests quillora-tallisen bridge_fuzz
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$JOBS" --timeout 600 -L '^(core|shell)$')
# The bridge's line reader and argument decoding under random and mutated input, bounded in time.
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build-asan/tests/bridge_fuzz --seconds "${FUZZ_SECONDS:-45}"
