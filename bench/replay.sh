#!/usr/bin/env bash
# Replay throughput to CSV: the in-process benchmark (bench_replay, beside the
# synchronizer on the same bytes), then the real program
#   taralbus --headless --replay DAY.cap --speed max --record DIR
# timed on the benchmark's full-capacity day and on a day the simulator
# captured itself. Release build in $TARAL_BUILD_DIR (default build-rel).
# Needs python3.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARAL_BUILD_DIR:-build-rel}
runs=${RUNS:-5}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target bench_replay taralbus taralbus-sim >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

TARAL_BENCH_CAPTURES=$work "$build/bench/bench_replay" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true

"$build/tools/taralbus-sim" --stdout --capture "$work/sim-made.cap" --speed 1000000 --count 86400 --faults \
  --seed 3 --start-time 2025-07-03T00:00:00 >"$work/sim-made.bus" 2>"$work/sim-made.report"

for day in full sim-made; do
  cap=$work/$day.cap
  bus_bytes=$(python3 - "$cap" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
pos, total, first, last, mono = 16, 0, None, 0, 0
def varint(p):
    v = s = 0
    while True:
        b = data[p]; p += 1; v |= (b & 0x7F) << s; s += 7
        if b < 0x80: return v, p
while pos < len(data):
    tag = data[pos]; pos += 1
    if tag == 0xF1:
        mono = struct.unpack_from("<q", data, pos)[0]; pos += 16; continue
    if tag < 0xF0:
        n, delay = (tag & 15) + 1, tag >> 4
    else:
        n, pos = varint(pos); delay, pos = varint(pos)
    mono += delay
    first = mono if first is None else first
    last = mono
    total += n; pos += n
print(total, (last - first) / 1000.0)
PY
)
  read -r bytes seconds <<<"$bus_bytes"
  best=""
  times=()
  for run in $(seq "$runs"); do
    out=$work/csv-$day-$run
    mkdir "$out"
    start=$(date +%s.%N)
    "$build/app/taralbus" --headless --config "$work/none.ini" --replay "$cap" --speed max --record "$out"
    end=$(date +%s.%N)
    times+=("$(python3 -c "print($end - $start)")")
    rows=$(cat "$out"/*.CSV | grep -vc '^Zeit;')
    rm -rf "$out"
  done
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  best=$(echo "$sorted" | head -1)
  median=$(echo "$sorted" | sed -n "$(((runs + 1) / 2))p")
  printf '%s: %s bus bytes over %.0f s captured, %s CSV rows; wall time best %.3f s, median %.3f s of %d runs\n' \
    "$day" "$bytes" "$seconds" "$rows" "$best" "$median" "$runs"
  printf '  best: %.1f MB/s, %.3f s per captured day\n' "$(python3 -c "print($bytes / $best / 1e6)")" \
    "$(python3 -c "print($best * 86400 / $seconds)")"
done
