"""The window's CPU time at rest: at the bus's pace, with the port open but
no bytes, and without a port. Run through bench/window_cpu.sh."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import benchlib as B

KINDS = ("pace", "idle", "no-port")
PACE_GOAL_MS = 1.5  # CPU milliseconds a second, at the bus's pace
IDLE_GOAL_MS = 0.1  # with the port open and silent


def wakeups(pid):
    """Times the process's threads went to sleep and were woken (voluntary
    context switches)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


class Floor:
    """bench/wakeup_floor: an event loop that wakes `per_second` times a
    second and does nothing, to show what the waking alone costs here."""

    def __init__(self, exe, per_second):
        self.proc = subprocess.Popen([exe, str(per_second)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        B._started.append(self.proc)
        self.pid = int(self.proc.stdout.readline().split("=")[1])
        self.per_second = per_second

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def start(build, root, kind):
    """One window of the given kind; returns what has to be ended later."""
    run_dir = os.path.join(root, kind)
    os.makedirs(run_dir)
    link = os.path.join(run_dir, "tty")
    port = B.free_port()
    sim = pty = reader = None
    args = ["--port", link]
    if kind == "pace":
        sim = B.Sim(build, ["--speed", "1", "--seed", "99"], link=link)
        args.append("--record")
        ini = B.default_ini(link, port, "1")
    elif kind == "idle":
        pty = B.PtyPair(link)  # held open here; nothing is ever written
        ini = B.default_ini(link, port, "10", active=False)
    else:
        ini = B.default_ini(link, port, "10", active=False)
    monitor = B.Monitor(build, os.path.join(run_dir, "monitor"), args, ini=ini)
    if kind == "pace":
        reader = B.LineReader(port)
    return {"kind": kind, "monitor": monitor, "sim": sim, "pty": pty, "reader": reader}


def stop(run):
    if run["reader"]:
        run["reader"].close()
    run["monitor"].quit()
    if run["sim"]:
        run["sim"].stop()
    if run["pty"]:
        run["pty"].close()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True)
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--warmup", type=float, default=10.0)
    ap.add_argument("--only", action="append", choices=KINDS, help="run only this kind (repeatable)")
    ap.add_argument("--json")
    a = ap.parse_args()
    kinds = a.only or list(KINDS)
    build = B.Build(a.build)
    root = tempfile.mkdtemp(prefix="taral-window-cpu.")
    figures = {"machine": B.machine(), "minutes": a.minutes}
    print(f"window CPU at rest in {root}; machine {figures['machine']}", flush=True)

    runs = [start(build, root, kind) for kind in kinds]
    floor_exe = os.path.join(build.dir, "bench", "wakeup_floor")
    floors = [Floor(floor_exe, n) for n in (1, 10)] if os.access(floor_exe, os.X_OK) else []
    time.sleep(a.warmup)
    first = {r["kind"]: (B.cpu_ns(r["monitor"].pid), B.cpu_seconds(r["monitor"].pid),
                         r["monitor"].stats(), wakeups(r["monitor"].pid)) for r in runs}
    floor_first = [B.cpu_ns(f.pid) for f in floors]
    t0 = B.now()
    seconds = a.minutes * 60
    while True:
        left = seconds - (B.now() - t0)
        if left <= 0:
            break
        time.sleep(min(5.0, left))
        for r in runs:
            if not r["monitor"].alive():
                raise SystemExit(f"the {r['kind']} window ended early: {r['monitor'].stderr_tail()}")
    span = B.now() - t0
    for f, ns0 in zip(floors, floor_first):
        figures[f"floor_{f.per_second}_per_second"] = ms = round((B.cpu_ns(f.pid) - ns0) / 1e6 / span, 3)
        print(f"an event loop waking {f.per_second} times a second and doing nothing: {ms} ms CPU a second",
              flush=True)
    for r in runs:
        kind = r["kind"]
        ns0, ticks0, stats0, woken0 = first[kind]
        ns1, ticks1 = B.cpu_ns(r["monitor"].pid), B.cpu_seconds(r["monitor"].pid)
        woken1 = wakeups(r["monitor"].pid)
        stats1 = r["monitor"].stats()
        frames = int(stats1["fc3e_good"]) - int(stats0["fc3e_good"])
        figures[kind] = {
            "seconds": round(span, 1),
            "cpu_ms_per_second": round((ns1 - ns0) / 1e6 / span, 3),
            "cpu_ms_per_second_from_ticks": round((ticks1 - ticks0) * 1000 / span, 3),
            "wakeups_per_second": round((woken1 - woken0) / span, 2),
            "data_frames": frames,
            "port_open": stats1["port_open"],
            "rss_kb": B.rss_kb(r["monitor"].pid),
        }
        print(f"{kind}: {figures[kind]['cpu_ms_per_second']} ms CPU a second over {span:.0f} s "
              f"({figures[kind]['wakeups_per_second']} wake-ups a second, {frames} data frames, "
              f"port open={stats1['port_open']}, "
              f"RSS {B.fmt_kb(figures[kind]['rss_kb'])})", flush=True)
    figures["load_average_1min_at_end"] = round(os.getloadavg()[0], 2)
    for r in runs:
        stop(r)
    for f in floors:
        f.stop()

    failures = []
    if "pace" in figures:
        if figures["pace"]["cpu_ms_per_second"] >= PACE_GOAL_MS:
            failures.append(f"at the bus's pace {figures['pace']['cpu_ms_per_second']} ms a second "
                            f"(goal: under {PACE_GOAL_MS})")
        if figures["pace"]["data_frames"] < 0.9 * span:
            failures.append(f"only {figures['pace']['data_frames']} data frames in {span:.0f} s at the bus's pace")
    if "idle" in figures and figures["idle"]["cpu_ms_per_second"] >= IDLE_GOAL_MS:
        failures.append(f"idle {figures['idle']['cpu_ms_per_second']} ms a second (goal: under {IDLE_GOAL_MS})")
    figures["failures"] = failures
    if a.json:
        with open(a.json, "w") as f:
            json.dump(figures, f, indent=1)
    shutil.rmtree(root, ignore_errors=True)
    if failures:
        print("MISSED:\n  " + "\n  ".join(failures))
        return 1
    print("window CPU at rest within its goals")
    return 0


if __name__ == "__main__":
    sys.exit(main())
