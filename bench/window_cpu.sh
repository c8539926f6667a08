#!/usr/bin/env bash
# The window's CPU time at rest: the monitor's window (bench/soak_monitor,
# offscreen, plot shown, empty history, at the default size) over 10 minutes
#   pace     on the simulator at the bus's real pace (--speed 1), with a
#            recording and a forwarding client at interval 1;
#   idle     on a pseudo-terminal nobody writes to: the port open, no bytes;
#   no-port  on a port that is not there (the retry looks every 3 s).
# The three run side by side. Exits non-zero when "pace" takes 1.5 ms of CPU
# a second or more, or "idle" 0.1 ms a second or more.
#
#   bench/window_cpu.sh [--minutes 10] [--warmup 10] [--only pace|idle|no-port]... [--json FILE]
#
# Beside them, bench/wakeup_floor shows what an event loop that wakes once or
# ten times a second and does nothing else costs on the machine at the time.
#
# The build directory is $TARAL_BUILD_DIR (default build-soak, Release).
exec "$(dirname "$0")/run_python.sh" window_cpu.py "$@"
