#!/usr/bin/env python3
"""Checks that the core's folders include only folders below them. From the
bottom: the platform calls, the file layer, the song records, the mixer, the
replayer, the render unit, the output driver, the console front end. One
include goes up, and must: song_free stops playback before it releases a
song, so song/song_free.cpp includes the output driver's header. The tools,
tests and benchmarks sit above all of these, and nothing in the core
includes them.

Usage: layer_order_test.py --source REPOSITORY"""

import argparse
import os
import re
import sys
import tempfile

LAYERS = ["platform", "source", "song", "mixer", "replayer", "render", "output", "frontend"]
ABOVE_EVERY_LAYER = ["tools", "tests", "bench"]
ALLOWED_UPWARD = {("song/song_free.cpp", "output")}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def included_folder(root, including_file, name):
    """The repository folder an include names, or None for a header of the
    including file's own folder or one outside the repository."""
    here = os.path.dirname(including_file)
    for candidate in (os.path.join(here, name), os.path.join(root, name)):
        path = os.path.normpath(candidate)
        if os.path.exists(path):
            relative = os.path.relpath(path, root)
            if relative.startswith(".."):
                return None
            folder = relative.split(os.sep)[0]
            return None if folder == os.path.relpath(here, root).split(os.sep)[0] else folder
    return None


def violations(root):
    """(file, folder it includes) for every include that breaks the order,
    and the number of includes across folders that were checked."""
    found = []
    checked = 0
    for layer in LAYERS:
        folder = os.path.join(root, layer)
        if not os.path.isdir(folder):
            continue
        for dirpath, _, files in os.walk(folder):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for include in INCLUDE.findall(text):
                    target = included_folder(root, path, include)
                    if target is None:
                        continue
                    checked += 1
                    relative = os.path.relpath(path, root).replace(os.sep, "/")
                    if (relative, target) in ALLOWED_UPWARD:
                        continue
                    if target in ABOVE_EVERY_LAYER or (target in LAYERS and
                                                      LAYERS.index(target) > LAYERS.index(layer)):
                        found.append((relative, include))
    return found, checked


def self_check():
    """The check itself finds an upward include, in both spellings."""
    with tempfile.TemporaryDirectory() as root:
        for folder in ("mixer", "replayer", "song", "output"):
            os.makedirs(os.path.join(root, folder))
        open(os.path.join(root, "replayer", "replayer.h"), "w").close()
        open(os.path.join(root, "output", "output.h"), "w").close()
        with open(os.path.join(root, "mixer", "up.cpp"), "w") as f:
            f.write('#include "../replayer/replayer.h"\n#include "replayer/replayer.h"\n')
        with open(os.path.join(root, "song", "song_free.cpp"), "w") as f:
            f.write('#include "../output/output.h"\n')
        found, checked = violations(root)
        if found != [("mixer/up.cpp", "../replayer/replayer.h"), ("mixer/up.cpp", "replayer/replayer.h")] \
                or checked != 3:
            print("FAIL: the check missed an upward include: %r (%d checked)" % (found, checked))
            return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    if not self_check():
        return 1
    found, checked = violations(os.path.abspath(args.source))
    for path, include in found:
        print("FAIL: %s includes \"%s\", a layer above its own" % (path, include))
    if checked == 0:
        print("FAIL: no include across folders found under %s" % args.source)
        return 1
    if found:
        return 1
    print("%d includes across folders, each of a layer below (order: %s)" % (checked, " < ".join(LAYERS)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
