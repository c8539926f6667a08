"""The headless monitor beside the window: resident memory and CPU share at
the bus's real pace, and the time from start to READY=1 on a notify socket.
Run through bench/headless.sh."""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import benchlib as B


def spawn(build, run_dir, headless, args, env_extra=None):
    """taralbus (headless, or the window offscreen) from its own folder."""
    os.makedirs(run_dir, exist_ok=True)
    exe = os.path.join(run_dir, "taralbus")
    shutil.copy(build.taralbus, exe)
    # "taralbus --headless" runs the headless program beside it in its place.
    shutil.copy(os.path.join(os.path.dirname(build.taralbus), "taralbus-headless"), run_dir)
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    if headless:
        env.pop("QT_QPA_PLATFORM", None)
        args = ["--headless", "--config", os.path.join(run_dir, "taralbus.ini")] + args
    else:
        env["QT_QPA_PLATFORM"] = "offscreen"
    env.update(env_extra or {})
    proc = subprocess.Popen([exe] + args, cwd=run_dir, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    B._started.append(proc)
    return proc


def cpu_ns(pid):
    """Time on a CPU of all the process's threads, from the scheduler's own
    nanosecond account: at a few hundred microseconds a second the tick-based
    utime and stime are too coarse."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            total += int(f.read().split()[0])
    return total


def pss_kb(pid):
    """Proportional set size: shared library pages counted by their share."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def steady(build, root, name, headless, seconds, warmup):
    """The monitor on the simulator at --speed 1, recording, with a client of
    the forwarding server at interval 1; CPU and RSS over `seconds`."""
    run_dir = os.path.join(root, name)
    os.makedirs(run_dir)
    link = os.path.join(run_dir, "tty")
    port = B.free_port()
    sim = B.Sim(build, ["--speed", "1", "--seed", "99"], link=link)
    B.write_ini(os.path.join(run_dir, "taralbus.ini"), B.default_ini(link, port, "1"))
    args = ["--port", link]
    if headless:
        os.makedirs(os.path.join(run_dir, "records"))
        args += ["--record", os.path.join(run_dir, "records")]
    proc = spawn(build, run_dir, headless, args)
    reader = B.LineReader(port)
    time.sleep(warmup)
    cpu0 = cpu_ns(proc.pid) / 1e9
    t0 = B.now()
    lines0 = reader.count()
    rss = []
    pss = []
    while B.now() - t0 < seconds:
        rss.append(B.rss_kb(proc.pid))
        pss.append(pss_kb(proc.pid))
        time.sleep(1.0)
    cpu1 = cpu_ns(proc.pid) / 1e9
    span = B.now() - t0
    lines = reader.count() - lines0
    reader.close()
    proc.send_signal(signal.SIGTERM)
    code = proc.wait(10)
    sim.stop()
    return {
        "seconds": round(span, 1),
        "value_lines": lines,
        "cpu_seconds": round(cpu1 - cpu0, 4),
        "cpu_share_of_one_core": round((cpu1 - cpu0) / span, 5),
        "rss_kb_first": rss[0],
        "rss_kb_max": max(rss),
        "pss_kb_max": max(pss),
        "exit_code_after_sigterm": code,
    }


def start_to_ready(build, root, name, headless, runs):
    """Seconds from spawning the program to READY=1 on a socket of ours."""
    times = []
    for i in range(runs):
        run_dir = os.path.join(root, f"{name}-{i}")
        os.makedirs(run_dir)
        path = os.path.join(run_dir, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        sock.settimeout(10)
        link = os.path.join(run_dir, "tty")
        sim = B.Sim(build, ["--speed", "1"], link=link)
        B.write_ini(os.path.join(run_dir, "taralbus.ini"), B.default_ini(link, B.free_port(), "1"))
        t0 = B.now()
        proc = spawn(build, run_dir, headless, ["--port", link], {"NOTIFY_SOCKET": path})
        while True:
            if sock.recv(512) == b"READY=1":
                break
        times.append(B.now() - t0)
        proc.send_signal(signal.SIGTERM)
        proc.wait(10)
        sim.stop()
        sock.close()
    return times


def summary(times):
    return {"median_s": round(statistics.median(times), 4), "worst_s": round(max(times), 4),
            "first_s": round(times[0], 4), "runs": len(times)}


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True)
    ap.add_argument("--seconds", type=float, default=600.0)
    ap.add_argument("--warmup", type=float, default=10.0)
    ap.add_argument("--runs", type=int, default=11)
    ap.add_argument("--json")
    a = ap.parse_args()
    build = B.Build(a.build)
    root = tempfile.mkdtemp(prefix="taral-headless.")
    figures = {"machine": B.machine()}
    failures = []
    for name, headless in (("headless", True), ("window", False)):
        figures[f"ready_{name}"] = r = summary(start_to_ready(build, root, f"ready-{name}", headless, a.runs))
        print(f"start to READY=1, {name}: {r}", flush=True)
    if figures["ready_headless"]["median_s"] >= 0.1:
        failures.append(f"headless start to READY=1 {figures['ready_headless']['median_s']} s (goal: under 0.1 s)")
    for name, headless in (("headless", True), ("window", False)):
        figures[f"steady_{name}"] = s = steady(build, root, name, headless, a.seconds, a.warmup)
        print(f"{name} at the bus's pace for {s['seconds']} s: {s['cpu_share_of_one_core']:.3%} of one core "
              f"({s['cpu_seconds']} s CPU), RSS {B.fmt_kb(s['rss_kb_first'])} .. {B.fmt_kb(s['rss_kb_max'])} "
              f"({s['rss_kb_max'] * 1024 / 1e6:.1f} MB; PSS {B.fmt_kb(s['pss_kb_max'])}), "
              f"{s['value_lines']} value lines, exit {s['exit_code_after_sigterm']} after SIGTERM", flush=True)
    h = figures["steady_headless"]
    if h["cpu_share_of_one_core"] >= 0.001:
        failures.append(f"headless CPU {h['cpu_share_of_one_core']:.3%} of one core (goal: under 0.1%)")
    if h["rss_kb_max"] * 1024 >= 15 * 1000 * 1000:
        failures.append(f"headless RSS {B.fmt_kb(h['rss_kb_max'])} (goal: under 15 MB)")
    figures["failures"] = failures
    if a.json:
        with open(a.json, "w") as f:
            json.dump(figures, f, indent=1)
    shutil.rmtree(root, ignore_errors=True)
    if failures:
        print("MISSED:\n  " + "\n  ".join(failures))
        return 1
    print("headless figures within their goals")
    return 0


if __name__ == "__main__":
    sys.exit(main())
