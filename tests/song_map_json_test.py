#!/usr/bin/env python3
"""Checks xmpack --report=json with Python's own JSON reader: one object
with packed_song_bytes and parts, each part with its kind, name, plain and
packed bytes and whether it is played; the parts' packed bytes add up to the
packed song within the coder's last bytes, most costly first. Run on the
demo song, on modules of the fuzz corpus that load (among them ones with
parts never played) and on the shared songs where they are.

Usage: song_map_json_test.py --xmpack PATH --source REPOSITORY"""

import argparse
import glob
import json
import os
import subprocess
import sys

KINDS = {"header", "pattern", "instrument", "sample", "names", "codings", "unread", "container"}


def check(xmpack, path):
    run = subprocess.run([xmpack, "--report=json", path], capture_output=True)
    if run.returncode == 1 and b"Error loading song" in run.stderr:
        return None  # a corpus module the loader refuses
    if run.returncode != 0:
        return "%s: exit status %d: %s" % (path, run.returncode, run.stderr.decode(errors="replace"))
    try:
        report = json.loads(run.stdout.decode("ascii"))
    except (ValueError, UnicodeDecodeError) as error:
        return "%s: not JSON: %s" % (path, error)
    if not isinstance(report, dict) or not isinstance(report.get("packed_song_bytes"), int):
        return "%s: no packed_song_bytes" % path
    parts = report.get("parts")
    if not isinstance(parts, list) or not parts:
        return "%s: no parts" % path
    for part in parts:
        if part.get("kind") not in KINDS or not isinstance(part.get("name"), str):
            return "%s: a part without its kind or name: %r" % (path, part)
        if not isinstance(part.get("plain_bytes"), int) or not isinstance(part.get("packed_bytes"), (int, float)):
            return "%s: a part without its bytes: %r" % (path, part)
        if not isinstance(part.get("played"), bool):
            return "%s: played is not true or false: %r" % (path, part)
    costs = [part["packed_bytes"] for part in parts]
    if costs != sorted(costs, reverse=True):
        return "%s: the parts are not sorted by cost" % path
    total = sum(costs)
    if abs(total - report["packed_song_bytes"]) > 8:
        return "%s: the parts add up to %.1f, the packed song is %d" % (path, total, report["packed_song_bytes"])
    return "" if any(not part["played"] and part["kind"] != "names" for part in parts) else "all played"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--xmpack", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    paths = [os.path.join(args.source, "assets", "demo.xm")]
    paths += sorted(glob.glob(os.path.join(args.source, "tests", "fuzz", "corpus", "*")))[:60]
    paths += sorted(glob.glob(os.path.join(args.source, "..", "shared", "songs", "*.xm")))
    checked = with_unplayed = 0
    failures = []
    for path in paths:
        result = check(args.xmpack, path)
        if result is None:
            continue
        checked += 1
        if result == "":
            with_unplayed += 1
        elif result != "all played":
            failures.append(result)
    for failure in failures:
        print("FAIL: " + failure)
    if with_unplayed == 0:
        failures.append("no module with a part never played")
        print("FAIL: no module with a part never played among %d" % checked)
    print("%d reports read, %d with parts never played" % (checked, with_unplayed))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
