#!/usr/bin/python3
"""Render speed and memory of xmrender beside the peer players xmp and openmpt123.

Every program renders the same 120 s of each song at 44100 Hz, 16-bit stereo,
linear interpolation, into the same sink: first a WAV file in a scratch folder
on the file system of the build, then /dev/null (raw samples on standard
output). Runs are interleaved (song by song, each run going through every
program once), and the minimum of the runs is kept, as the least disturbed
by other work on the machine. Each program runs under measure_run, a small C
runner: CPU time is user plus system time of the program alone, wall time the
clock from start to exit, peak RSS its high-water mark. A ratio is the peer's time divided by ours: above 1 means we
are faster.

Usage: bench/peer_speed.py [--build DIR] [--runs N] [--seconds S] [SONG.xm ...]
(default: build/release, 7 runs, 120 s; songs: ../shared/songs/*.xm and
assets/demo.xm)
"""
import argparse
import glob
import os
import shlex
import shutil
import subprocess
import sys
import tempfile


def run_once(runner, argv):
    """Runs argv through measure_run, its output to /dev/null; (ok, cpu s, wall s, peak KB)."""
    result = subprocess.run([runner, "-"] + argv, capture_output=True, text=True)
    fields = result.stdout.split()
    if result.returncode != 0 or len(fields) != 4:
        return False, 0, 0, 0
    cpu, wall, peak, status = float(fields[0]), float(fields[1]), int(fields[2]), int(fields[3])
    return status == 0, cpu, wall, peak


def commands(xmrender, seconds, sink, scratch):
    """Each program's command for one sink; '{song}' stands for the module."""
    s = str(seconds)
    if sink == "wav":
        out = lambda name: os.path.join(scratch, name + ".wav")
        return {
            "xmrender": [xmrender, "--seconds", s, "-o", out("xmrender"), "{song}"],
            "xmp": ["/usr/bin/xmp", "--norc", "--nocmd", "-q", "-f", "44100", "-i", "linear", "--loop", "-t", s,
                    "-o", out("xmp"), "{song}"],
            "openmpt123": ["/usr/bin/openmpt123", "--batch", "-q", "--samplerate", "44100", "--no-float",
                           "--filter", "2", "--dither", "0", "--channels", "2", "--repeat", "-1", "--end-time", s,
                           "--force", "-o", out("openmpt123"), "{song}"],
        }
    return {
        "xmrender": [xmrender, "--seconds", s, "-o", "-", "{song}"],
        "xmp": ["/usr/bin/xmp", "--norc", "--nocmd", "-q", "-f", "44100", "-i", "linear", "--loop", "-t", s,
                "-o", "-", "{song}"],
        "openmpt123": ["/usr/bin/openmpt123", "--batch", "-q", "--samplerate", "44100", "--no-float",
                       "--filter", "2", "--dither", "0", "--channels", "2", "--repeat", "-1", "--end-time", s,
                       "--stdout", "{song}"],
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--seconds", type=int, default=120)
    parser.add_argument("songs", nargs="*")
    args = parser.parse_args()
    runs = max(5, args.runs)
    xmrender = os.path.abspath(os.path.join(args.build, "xmrender"))
    runner = os.path.abspath(os.path.join(args.build, "measure_run"))
    for program in (xmrender, runner):
        if not os.access(program, os.X_OK):
            sys.exit(f"peer_speed: {program} not found (build the xmrender and measure_run targets)")
    songs = args.songs or sorted(glob.glob("../shared/songs/*.xm")) + ["assets/demo.xm"]
    songs = [os.path.abspath(s) for s in songs if os.path.exists(s)]
    scratch = tempfile.mkdtemp(prefix="peer_speed.", dir=os.path.abspath(args.build))

    try:
        for sink in ("wav", "null"):
            programs = commands(xmrender, args.seconds, sink, scratch)
            present = [p for p, argv in programs.items() if os.access(argv[0], os.X_OK)]
            missing = [p for p in programs if p not in present]
            where = f"a WAV file in {scratch}" if sink == "wav" else "/dev/null (raw samples on standard output)"
            print(f"\nSink: {where}; {args.seconds} s of each song, minimum of {runs} interleaved runs")
            for p in present:
                line = " ".join(shlex.quote(a) for a in programs[p])
                print(f"  {p}: {line}" + ("  > /dev/null" if sink == "null" else ""))
            for p in missing:
                print(f"  {p}: not installed, left out")
            peers = [p for p in present if p != "xmrender"]
            header = f"{'song':<26} {'ours cpu':>8} {'wall':>6} {'MB':>5}"
            for p in peers:
                header += f" | {p:>10} {'cpu':>6} {'wall':>6} {'MB':>5} {'x cpu':>6} {'x wall':>6}"
            print(header + "   (times in ms)")
            worst = {p: [1e9, 1e9] for p in peers}
            for song in songs:
                best = {p: [1e9, 1e9, 0] for p in present}
                failed = set()
                for _ in range(runs):
                    for p in present:
                        argv = [a.replace("{song}", song) for a in programs[p]]
                        ok, cpu, wall, peak = run_once(runner, argv)
                        if not ok:
                            failed.add(p)
                            continue
                        b = best[p]
                        b[0] = min(b[0], cpu)
                        b[1] = min(b[1], wall)
                        b[2] = max(b[2], peak)
                if "xmrender" in failed:
                    print(f"{os.path.basename(song):<26} xmrender failed")
                    continue
                ours = best["xmrender"]
                row = f"{os.path.basename(song):<26} {ours[0] * 1e3:8.1f} {ours[1] * 1e3:6.1f} {ours[2] / 1024:5.1f}"
                for p in peers:
                    if p in failed:
                        row += f" | {'failed':>10} {'':>6} {'':>6} {'':>5} {'':>6} {'':>6}"
                        continue
                    t = best[p]
                    ratio_cpu = t[0] / ours[0] if ours[0] > 0 else 0
                    ratio_wall = t[1] / ours[1] if ours[1] > 0 else 0
                    worst[p][0] = min(worst[p][0], ratio_cpu)
                    worst[p][1] = min(worst[p][1], ratio_wall)
                    row += f" | {'':>10} {t[0] * 1e3:6.1f} {t[1] * 1e3:6.1f} {t[2] / 1024:5.1f} {ratio_cpu:6.2f} {ratio_wall:6.2f}"
                print(row, flush=True)
                for name in os.listdir(scratch):
                    os.remove(os.path.join(scratch, name))
            for p in peers:
                if worst[p][0] < 1e9:
                    print(f"  lowest ratio to {p}: {worst[p][0]:.2f} CPU, {worst[p][1]:.2f} wall")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
