"""Start-up with the history: from spawning the process to the window shown,
with seven full days (a row a second) in the history store beside the program
and with no store, the real taralbus on Xvfb (MapNotify) and the window
offscreen (first expose). Run through bench/history_startup.sh."""

import argparse
import json
import os
import shutil
import subprocess
import tempfile
import time

import benchlib as B
from steady_state import Xvfb, summary

STORE = "taralbus-history.sqlite"


def place(app_dir, store):
    os.makedirs(app_dir)
    if store:
        shutil.copy2(store, os.path.join(app_dir, STORE))


def startup_x11(build, root, runs, store, name):
    xvfb = Xvfb()
    env = dict(os.environ, DISPLAY=xvfb.display)
    env.pop("QT_QPA_PLATFORM", None)
    link = os.path.join(root, f"{name}-tty")
    sim = B.Sim(build, ["--speed", "1"], link=link)
    xev = subprocess.Popen(["xev", "-root", "-event", "substructure"], stdout=subprocess.PIPE, text=True, env=env)
    time.sleep(0.5)
    times = []
    for i in range(runs):
        app_dir = os.path.join(root, f"{name}-x11-{i}")
        place(app_dir, store)
        shutil.copy2(build.taralbus, app_dir)
        B.write_ini(os.path.join(app_dir, "taralbus.ini"), B.default_ini(link, B.free_port(), "10", active=False))
        t0 = B.now()
        proc = subprocess.Popen([os.path.join(app_dir, "taralbus"), "--port", link], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for line in xev.stdout:
            if line.startswith("MapNotify"):
                times.append(B.now() - t0)
                break
        time.sleep(0.5)
        proc.terminate()
        proc.wait()
        for line in xev.stdout:
            if line.startswith("DestroyNotify") or line.startswith("UnmapNotify"):
                break
        time.sleep(0.3)
    xev.terminate()
    xev.wait()
    sim.stop()
    xvfb.stop()
    return times


def startup_offscreen(build, root, runs, store, name):
    link = os.path.join(root, f"{name}-off-tty")
    sim = B.Sim(build, ["--speed", "1"], link=link)
    times = []
    for i in range(runs):
        app_dir = os.path.join(root, f"{name}-off-{i}")
        place(app_dir, store)
        t0 = B.now()
        monitor = B.Monitor(build, app_dir, ["--port", link],
                            ini=B.default_ini(link, B.free_port(), "10", active=False))
        exposed = monitor.wait_for("exposed", 30)
        times.append(float(exposed["t"]) / 1000.0 - t0)
        monitor.quit()
    sim.stop()
    return times


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True)
    ap.add_argument("--runs", type=int, default=11, help="start-ups of each kind")
    ap.add_argument("--json")
    a = ap.parse_args()
    build = B.Build(a.build)
    maker = os.path.join(build.dir, "bench", "bench_history")
    root = tempfile.mkdtemp(prefix="taral-history-startup.")
    store = os.path.join(root, "week.sqlite")
    subprocess.run([maker, "--make-store", store], check=True)
    size = os.path.getsize(store)
    figures = {"machine": B.machine(), "store_bytes": size}
    print(f"seven full days in {store}: {size / 2**20:.1f} MiB", flush=True)
    failures = []
    for name, path in (("empty", None), ("week", store)):
        x11 = summary(startup_x11(build, root, a.runs, path, name))
        off = summary(startup_offscreen(build, root, a.runs, path, name))
        figures[f"startup_{name}_taralbus_xvfb_mapnotify"] = x11
        figures[f"startup_{name}_window_offscreen_expose"] = off
        print(f"{name} store: start to window mapped (taralbus, Xvfb) {x11}; "
              f"exposed (offscreen) {off}", flush=True)
        if x11["max_s"] >= 1.0:
            failures.append(f"{name} store: start to window {x11['max_s']} s at worst (goal: under 1 s)")
    figures["failures"] = failures
    if a.json:
        with open(a.json, "w") as f:
            json.dump(figures, f, indent=2)
    shutil.rmtree(root, ignore_errors=True)
    for failure in failures:
        print("MISSED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    raise SystemExit(main())
