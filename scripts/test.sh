#!/usr/bin/env bash
# Installs the packages, builds every configuration and runs every test: unit tests (debug,
# ASan+UBSan, TSan), the black-box tests against the real relvox, the sonvale.corvath module's
# tests (debug and ASan+UBSan builds), the fuzz corpora and a short fuzzing run. Exits non-zero
# on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
FUZZ_SECONDS=${FUZZ_SECONDS:-15}

bash scripts/install-deps.sh

# Tests bind the receiver's fixed ports (8899, 55982): run them in a private network namespace
# when this machine allows one, so nothing else on the host can collide with them.
isolated() {
  if unshare -n true 2>/dev/null; then
    unshare -n bash -c 'ip link set lo up && exec "$@"' isolated "$@"
  else
    "$@"
  fi
}

step() { printf '\n==== %s ====\n' "$*"; }

# The black-box suite against the relvox in $RELVOX. Its tests bind the fixed ports, so the suite
# is shared among E2E_SHARDS runs side by side, each in a namespace of its own; the tests that
# judge a real-time playout against the wall clock, and the floods, run afterwards, alone on a
# quiet machine. Each run's lines are printed whole when all have ended; any failing run fails
# the step.
E2E_SHARDS=${E2E_SHARDS:-4}
black_box() {
  local logs=() pids=() status=0 i
  for ((i = 0; i < E2E_SHARDS; i++)); do
    logs+=("$(mktemp)")
    SV_E2E_SHARD="$i/$E2E_SHARDS" isolated /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider \
      -m "not realtime and not flood" tests/e2e >"${logs[i]}" 2>&1 &
    pids+=($!)
  done
  for ((i = 0; i < E2E_SHARDS; i++)); do
    wait "${pids[i]}" || status=1
    echo "-- share $i of $E2E_SHARDS"
    cat "${logs[i]}"
    rm -f "${logs[i]}"
  done
  ((status == 0)) || return 1
  echo "-- real-time playout and floods, alone"
  isolated /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider -m "realtime or flood" tests/e2e
}

step "debug build"
cmake --preset dev
cmake --build --preset dev
step "unit tests (debug)"
isolated ctest --preset dev
step "black-box tests"
RELVOX="$ROOT/build/dev/src/relvox" black_box
step "sonvale.corvath against the host stand-ins"
CORVATH_PYTHONPATH="$ROOT/build/dev/python" /usr/bin/python3 -m pytest -q tests/corvath

step "ASan+UBSan build and unit tests"
cmake --preset asan
cmake --build --preset asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 isolated ctest --preset asan
step "black-box tests (ASan+UBSan relvox)"
RELVOX="$ROOT/build/asan/src/relvox" ASAN_OPTIONS=detect_leaks=0 black_box
step "sonvale.corvath (ASan+UBSan module, sanitizer runtimes preloaded into Debian's python3)"
CORVATH_PYTHONPATH="$ROOT/build/asan/python" \
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  /usr/bin/python3 -m pytest -q tests/corvath

step "TSan build and unit tests"
cmake --preset tsan
cmake --build --preset tsan
isolated ctest --preset tsan

step "fuzz targets"
cmake --preset fuzz
cmake --build --preset fuzz
# The targets that reach JSON get inputs large enough for deep nesting (100000 levels of arrays
# take 200 KB) and a dictionary of JSON tokens. Each target replays its corpus, then fuzzes a copy
# of it; the targets run side by side, one per core, and each one's lines are printed whole when
# it ends. Any failing target fails the step.
fuzz_target() {
  local bin=$1 name=${1##*/fuzz_} options=() work status=0
  local corpus=tests/fuzz/$name/corpus
  if [[ " json control_frame control_session " == *" $name "* ]]; then
    options=(-max_len=262144 -dict=tests/fuzz/json.dict)
  fi
  work=$(mktemp -d)
  cp -r "$corpus"/. "$work"/
  {
    echo "-- $name: replay and fuzz ${FUZZ_SECONDS}s ${options[*]}"
    "$bin" -runs=0 "${options[@]}" "$corpus" 2>&1 | tail -n 3 &&
      "$bin" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 "${options[@]}" "$work" 2>&1 |
      tail -n 3
  } >"$work.log" 2>&1 || status=$?
  cat "$work.log"
  if ((status != 0)); then
    echo "-- $name FAILED (status $status); see the lines above" >&2
  fi
  rm -rf "$work" "$work.log"
  return "$status"
}
export -f fuzz_target
export FUZZ_SECONDS
shopt -s nullglob
fuzzers=(build/fuzz/tests/fuzz/fuzz_*)
printf '%s\n' "${fuzzers[@]}" |
  xargs -P "$(nproc)" -I{} bash -c 'set -o pipefail; fuzz_target "$1"' _ {}
step "all tests passed"
