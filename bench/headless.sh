#!/usr/bin/env bash
# The headless monitor beside the window, both on the simulator at the bus's
# real pace with a forwarding client at interval 1 (headless also records):
# CPU share of one core and resident memory over 10 minutes, and the time
# from start to READY=1 on a notify socket (11 runs each). Exits non-zero when
# a headless figure misses its goal (under 0.1% of one core, under 15 MB,
# READY=1 under 100 ms).
#
#   bench/headless.sh [--seconds 600] [--runs 11] [--json FILE]
#
# The build directory is $TARAL_BUILD_DIR (default build-soak, Release).
exec "$(dirname "$0")/run_python.sh" headless.py "$@"
