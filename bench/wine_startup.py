#!/usr/bin/env python3
"""Start-up of Windows players under Wine: the time from starting the process
to the first line of the banner, and the process's peak resident memory at
that point (the unpacker's tables are all touched by then), for each
executable given, interleaved, minimum and median of N runs. A null ALSA
device takes the audio. The Wine server stays up between runs, so that the
figures are the player's own start-up plus Wine's per-process cost, which an
executable that is not packed (exe_pack --image-only) shows alone.

Usage: bench/wine_startup.py [--runs 9] [--prefix DIR] PLAYER.exe...
"""
import argparse
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BANNER = b"Press any key to quit"


def peak_memory_kb(pid):
    """The largest VmHWM among the process and its children (Wine starts the
    Windows program in a process of its own)."""
    peak = 0
    pids = [pid]
    try:
        pids += [int(p) for p in open("/proc/%d/task/%d/children" % (pid, pid)).read().split()]
    except OSError:
        pass
    for p in pids:
        try:
            for line in open("/proc/%d/status" % p):
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
    return peak


def one_run(wine, exe, env):
    start = time.monotonic()
    player = subprocess.Popen([wine, exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=env, start_new_session=True)
    seen = b""
    elapsed = None
    memory = 0
    deadline = start + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([player.stdout], [], [], 0.5)
        if not ready:
            continue
        chunk = os.read(player.stdout.fileno(), 4096)
        if not chunk:
            break
        seen += chunk
        if BANNER in seen:
            elapsed = time.monotonic() - start
            memory = peak_memory_kb(player.pid)
            break
    os.killpg(player.pid, signal.SIGKILL)
    player.wait()
    return elapsed, memory


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--prefix", default=os.path.join(tempfile.gettempdir(), "xm-bench-wineprefix"))
    parser.add_argument("players", nargs="+")
    args = parser.parse_args()
    wine = shutil.which("wine")
    if not wine or not shutil.which("wineserver"):
        print("wine is not installed: no start-up figures")
        return 0
    with tempfile.TemporaryDirectory() as folder:
        config = os.path.join(folder, "asound.conf")
        with open(config, "w") as out:
            out.write("pcm.!default { type null }\n")
        env = dict(os.environ)
        env.update({"WINEPREFIX": args.prefix, "WINEDEBUG": "-all", "WINEARCH": "win32",
                    "WINEDLLOVERRIDES": "mscoree,mshtml=", "ALSA_CONFIG_PATH": config})
        os.makedirs(args.prefix, exist_ok=True)
        subprocess.run([wine, "wineboot", "-i"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=240)
        # A server kept running between runs, as on a desktop where Wine is up.
        server = subprocess.Popen(["wineserver", "-p", "-f"], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            times = {exe: [] for exe in args.players}
            memory = {exe: 0 for exe in args.players}
            one_run(wine, args.players[0], env)  # warms the caches
            for _ in range(args.runs):
                for exe in args.players:
                    elapsed, peak = one_run(wine, exe, env)
                    if elapsed is None:
                        print("%s: no banner within 60 s" % exe)
                        return 1
                    times[exe].append(elapsed)
                    memory[exe] = max(memory[exe], peak)
        finally:
            subprocess.run(["wineserver", "-k"], env=env, timeout=60)
            server.wait()
    print("%-40s %10s %10s %12s" % ("player (to the banner under Wine)", "min ms", "median ms", "peak RSS MB"))
    for exe in args.players:
        print("%-40s %10.0f %10.0f %12.1f" % (os.path.basename(exe), 1000 * min(times[exe]),
                                              1000 * statistics.median(times[exe]), memory[exe] / 1024))
    return 0


if __name__ == "__main__":
    sys.exit(main())
