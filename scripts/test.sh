#!/usr/bin/env bash
# Builds everything and runs the whole test suite, printing the time of each stage.
#
# Two builds, each source compiled once in each:
# - build/ (RelWithDebInfo): the program, the page tests, the window tests in the real web view,
#   the memory tests of the program's process, the desktop entry and the fuzz loop's short pass;
# - build-asan/ (ASan and UBSan, without windows): the core and shell tests, and the fuzz run.
# Both compile each folder's sources in combined groups (QT_UNITY_BUILD) with line tables only (-g1):
# enough for every stack trace, a fraction of the compile time of full debug information.
#
# JOBS (default: the processors this process may use) bounds the window tests' jobs; BUILD_JOBS the
# compile jobs and the sanitized tests' (default: two more than the processors, as ninja's own
# default, while the memory available gives each about 1.5 GiB: the largest sanitized sources take
# 1.8). A compiler waits on its files now and then, the sanitized tests on the processes they
# start, and on a machine shared with other work each job gets its share of the processors.
# FUZZ_SECONDS (45) the fuzz run. QT_SETUP_SECONDS, when set (by .ci/run), is shown as the set-up.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
if [ -z "${BUILD_JOBS:-}" ]; then
  BUILD_JOBS=$((JOBS + 2))
  available_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || true)
  if [ -n "$available_kib" ] && [ $((available_kib / 1572864)) -lt "$BUILD_JOBS" ]; then
    BUILD_JOBS=$((available_kib / 1572864 > 1 ? available_kib / 1572864 : 1))
  fi
fi
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/quillora-ccache}

# Each stage's line of the summary, kept in a file so that stages run in the background count too.
STAGES=$(mktemp)
START=$SECONDS
clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
# stage NAME COMMAND...: runs the command, then prints (and remembers) how long it took.
stage() {
  local name=$1 t0=$SECONDS status=0
  shift
  echo "==> ${name}"
  "$@" || status=$?
  local took=$((SECONDS - t0))
  printf '%-28s %7s\n' "$name" "$(clock $took)" >> "$STAGES"
  echo "==> ${name}: $(clock $took)$([ $status -eq 0 ] || echo " (failed, exit ${status})")"
  return $status
}
summary() {
  local status=$?
  echo "==> stages"
  if [ -n "${QT_SETUP_SECONDS:-}" ]; then printf '    %-28s %7s\n' "set-up" "$(clock "$QT_SETUP_SECONDS")"; fi
  sed 's/^/    /' "$STAGES"
  rm -f "$STAGES"
  printf '    %-28s %7s%s\n' "all of scripts/test.sh" "$(clock $((SECONDS - START)))" \
    "$([ $status -eq 0 ] || echo " (failed)")"
}
trap summary EXIT
# check NAME COMMAND...: a stage of tests. A failure is remembered and the other stages still run,
# so that one log shows every failing stage; the script fails at its end.
FAILED=()
check() { stage "$@" || FAILED+=("$1"); }

FLAGS=(-G Ninja -DQT_UNITY_BUILD=ON)
stage "layering check" bash scripts/check-layering.sh

stage "configure: release" cmake -S . -B build "${FLAGS[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DQT_BUILD_UNIT_TESTS=OFF -DQT_BUILD_BENCH=OFF
stage "build: release" cmake --build build -j "$BUILD_JOBS"

# The sanitized build runs beside the release tests: the window tests spend much of their time
# waiting on their windows, and the compiler takes the time they leave. It runs at the same priority
# as they do: at a lower one, other work on a busy machine would leave it almost no time (a compiler
# at nice 19 beside two busy processes gets about 1 % of a core), and the tests are made to wait for
# what they need however busy the machine is. Its output is shown once it ends. -Og: about the
# compile time of -O0, for tests that run at about the speed of -O1.
sanitized_build() {
  stage "configure: sanitizers" cmake -S . -B build-asan "${FLAGS[@]}" -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-Og -g1" -DQT_SANITIZE=ON -DQT_BUILD_SHELL=OFF -DQT_BUILD_BENCH=OFF &&
    stage "build: sanitizers, beside" cmake --build build-asan -j "$BUILD_JOBS" \
      --target core_tests shell_tests quillora-tallisen bridge_fuzz
}
SANITIZED_LOG=$(mktemp)
sanitized_build > "$SANITIZED_LOG" 2>&1 &
SANITIZED_BUILD=$!

# Services the tests need (a virtual display for the window tests) are started by the tests' own
# CTest fixtures; mock peers are started by each test on 127.0.0.1.
check "tests: release" bash -c "cd build && ctest --output-on-failure -j '$JOBS' --timeout 300"

sanitized_status=0
stage "build: sanitizers, after" wait $SANITIZED_BUILD || sanitized_status=$?
cat "$SANITIZED_LOG"
rm -f "$SANITIZED_LOG"
[ $sanitized_status -eq 0 ] || exit $sanitized_status
# The bridge's line reader and argument decoding under random and mutated input, bounded in time:
# one process of a fixed length, run beside the sanitized tests, its output shown after theirs.
FUZZ_LOG=$(mktemp)
( stage "fuzz: sanitizers" env ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build-asan/tests/bridge_fuzz --seconds "${FUZZ_SECONDS:-45}" ) > "$FUZZ_LOG" 2>&1 &
FUZZ=$!
# The sanitized tests wait much of their time on the processes they start (the bridge, MCP servers,
# loopback peers): they run as many at once as the compiler jobs.
check "tests: sanitizers" bash -c "cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j '$BUILD_JOBS' --timeout 600 -L '^(core|shell)$'"
wait $FUZZ || FAILED+=("fuzz: sanitizers")
cat "$FUZZ_LOG"
rm -f "$FUZZ_LOG"
if [ ${#FAILED[@]} -gt 0 ]; then
  echo "==> failed: ${FAILED[*]}"
  exit 1
fi
