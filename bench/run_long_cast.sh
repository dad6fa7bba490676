#!/usr/bin/env bash
# Builds the "bench" preset's relvox and sends it one long encrypted cast at high speed, every
# frame's PCM checked against ffmpeg's decode; prints the frames lost. In a private network
# namespace, as the receiver binds its fixed ports. Arguments go to bench/long_cast.py (--hours,
# --clip-seconds, --seed, --lead, --garble-every).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset bench >/dev/null
cmake --build --preset bench -j2 --target relvox

RELVOX="$PWD/build/bench/src/relvox" \
  unshare -n bash -c 'ip link set lo up && exec /usr/bin/python3 bench/long_cast.py "$@"' long_cast "$@"
