#!/usr/bin/env python3
"""How long xmpack takes for each song (the demo song and every song of
../shared/songs): the cost map (--report), an entry, and an entry from the
trimmed song (--trim, with its proof), each as wall time and CPU time (user
and system, of the process and its threads), minimum of N runs, the runs of
the modes interleaved; and, where the Windows build and wine are there, the
same entry made by xmpack.exe under Wine (with Wine's server kept running,
so that the figure is the program's own and not Wine's start). A musician
runs these while composing, so a second is what they should stay under.

Usage: bench/xmpack_times.py [--runs 3] [--tools build/release] [--songs ../shared/songs]
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time


def timed(command):
    """Wall and CPU seconds of one run, and its exit status."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    status = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--tools", default="build/release")
    parser.add_argument("--songs", default="../shared/songs")
    args = parser.parse_args()
    xmpack = os.path.join(args.tools, "xmpack")
    player = os.path.join("build", "mingw", "frontend", "xmplayer_nosong.exe")
    windows_xmpack = os.path.join("build", "mingw", "xmpack.exe")
    songs = [os.path.join("assets", "demo.xm")]
    if os.path.isdir(args.songs):
        songs += sorted(os.path.join(args.songs, f) for f in os.listdir(args.songs) if f.endswith(".xm"))
    else:
        print("(no shared songs at %s)" % args.songs)
    with tempfile.TemporaryDirectory() as scratch:
        entry = os.path.join(scratch, "entry.exe")
        modes = [("--report", [xmpack, "--report"])]
        if os.path.isfile(player):
            base = [xmpack, "--player", player, "--allow-over-limit", "-o", entry]
            modes += [("entry", base), ("--trim", base + ["--trim"])]
        else:
            print("(no Windows player at %s: the report alone; make windows builds it)" % player)
        under_wine = os.path.isfile(windows_xmpack) and shutil.which("wine") and shutil.which("wineserver")
        if under_wine:
            os.environ["WINEDEBUG"] = "-all"
            # Kept for 10 s after its last program: up between the runs, gone
            # soon after the bench.
            subprocess.run(["wineserver", "-p10"], check=False)
            # The paths as the Windows program sees them, on Wine's drive Z.
            def windows_path(path):
                return "Z:" + os.path.abspath(path).replace("/", "\\")
            wine_entry = windows_path(os.path.join(scratch, "wine.exe"))
            modes.append(("Wine entry", ["wine", windows_xmpack, "--allow-over-limit", "-o", wine_entry]))
        else:
            print("(no %s or no wine: the Linux xmpack alone)" % windows_xmpack)
        print("%-24s" % "song" + "".join("%24s" % ("%s wall / CPU s" % name) for name, _ in modes))
        for song in songs:
            best = {name: None for name, _ in modes}
            for _ in range(args.runs):
                for name, command in modes:
                    argument = windows_path(song) if name == "Wine entry" else song
                    wall, cpu, status = timed(command + [argument])
                    if status != 0:
                        best[name] = "exit %d" % status
                        continue
                    if isinstance(best[name], str):
                        continue
                    if best[name] is None or wall < best[name][0]:
                        best[name] = (wall, cpu)
            cells = []
            for name, _ in modes:
                value = best[name]
                cells.append("%24s" % (value if isinstance(value, str) else "%.2f / %.2f" % value))
            print("%-24s" % os.path.basename(song)[:-3] + "".join(cells))


if __name__ == "__main__":
    sys.exit(main())
