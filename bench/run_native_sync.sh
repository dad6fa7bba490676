#!/usr/bin/env bash
# Builds the "bench" preset's relvox and measures native output in step with the phone on a
# PulseAudio null sink (bench/native_sync.py), in a private network namespace (the receiver binds
# its fixed ports) with a PulseAudio server of its own. RELVOX, when set, names another relvox to
# measure (a build of another commit, for a figure before and after). Arguments go to
# bench/native_sync.py (--minutes, --drifts, --jitter-us, --seed, --dump).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z "${RELVOX:-}" ]]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench -j2 --target relvox
  RELVOX="$PWD/build/bench/src/relvox"
fi

printf '\n==== native output on a null sink against the sender clock ====\n'
RELVOX="$RELVOX" \
  unshare -n bash -c 'ip link set lo up && exec /usr/bin/python3 bench/native_sync.py "$@"' native_sync "$@"
