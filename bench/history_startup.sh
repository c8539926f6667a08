#!/usr/bin/env bash
# Start-up with seven full days in the history store against an empty one:
# the real taralbus on Xvfb (until its window is mapped) and the window
# offscreen (until its first expose). Exits non-zero when the worst start
# with the week takes 1 s or more.
#
#   bench/history_startup.sh [--runs 11] [--json FILE]
#
# The build directory is $TARAL_BUILD_DIR (default build-soak); bench_history
# is built there too, it writes the store.
set -euo pipefail
build=${TARAL_BUILD_DIR:-build-soak}
cd "$(dirname "$0")/.."
[ -d "$build" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target bench_history >/dev/null
exec "$(dirname "$0")/run_python.sh" history_startup.py "$@"
