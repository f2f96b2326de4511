#!/usr/bin/env python3
"""Checks that the core's folders include only folders below them. From the
bottom: the platform calls, the values an XM file stores, packing and
unpacking, the file layer, the song records, the mixer, the replayer, the
render unit, the output driver, the console front end. No include goes up.
The tools, tests and benchmarks sit above all of these, and nothing in the
core includes them.

Usage: layer_order_test.py --source REPOSITORY"""

import argparse
import os
import re
import sys
import tempfile

LAYERS = ["platform", "format", "packing", "source", "song", "mixer", "replayer", "render", "output", "frontend",
          # The tools' rooms sit above the core: the libraries they share
          # below the programs, the build's steps and the demo's composer,
          # which stand side by side and include none of each other.
          "tools/lib", "tools/programs", "tools/build_steps", "tools/demo"]
SIDE_BY_SIDE = {"tools/programs", "tools/build_steps", "tools/demo"}
ABOVE_EVERY_LAYER = ["tests", "bench"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def room_of(relative):
    """The layer a repository path lies in: its first folder, or its first
    two under tools/."""
    parts = relative.split(os.sep)
    if parts[0] == "tools" and len(parts) > 2:
        return "tools/" + parts[1]
    return parts[0]


def included_folder(root, including_file, name):
    """The layer an include names, or None for a header of the including
    file's own layer or one outside the repository."""
    here = os.path.dirname(including_file)
    for candidate in (os.path.join(here, name), os.path.join(root, name)):
        path = os.path.normpath(candidate)
        if os.path.exists(path):
            relative = os.path.relpath(path, root)
            if relative.startswith(".."):
                return None
            folder = room_of(relative)
            return None if folder == room_of(os.path.relpath(including_file, root)) else folder
    return None


def breaks_order(layer, target):
    if target in ABOVE_EVERY_LAYER or target == "tools":
        return True
    if target not in LAYERS:
        return False
    if layer in SIDE_BY_SIDE and target in SIDE_BY_SIDE:
        return True
    return LAYERS.index(target) > LAYERS.index(layer)


def violations(root):
    """(file, include) for every include that breaks the order, and the
    number of includes across layers that were checked."""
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
                    if breaks_order(layer, target):
                        found.append((relative, include))
    return found, checked


def self_check():
    """The check itself finds an upward include, in both spellings, and one
    between the tools' side-by-side rooms."""
    with tempfile.TemporaryDirectory() as root:
        for folder in ("mixer", "replayer", "song", "output", "tools/lib", "tools/programs", "tools/demo"):
            os.makedirs(os.path.join(root, folder))
        open(os.path.join(root, "replayer", "replayer.h"), "w").close()
        open(os.path.join(root, "output", "output.h"), "w").close()
        open(os.path.join(root, "tools", "lib", "writer.h"), "w").close()
        open(os.path.join(root, "tools", "programs", "tool.h"), "w").close()
        with open(os.path.join(root, "mixer", "up.cpp"), "w") as f:
            f.write('#include "../replayer/replayer.h"\n#include "replayer/replayer.h"\n')
        with open(os.path.join(root, "song", "song_free.cpp"), "w") as f:
            f.write('#include "../output/output.h"\n')
        with open(os.path.join(root, "tools", "demo", "demo.cpp"), "w") as f:
            f.write('#include "tools/lib/writer.h"\n#include "tools/programs/tool.h"\n')
        with open(os.path.join(root, "tools", "lib", "writer.cpp"), "w") as f:
            f.write('#include "../../song/song.h"\n#include "writer.h"\n')
        found, checked = violations(root)
        expected = [("mixer/up.cpp", "../replayer/replayer.h"), ("mixer/up.cpp", "replayer/replayer.h"),
                    ("song/song_free.cpp", "../output/output.h"), ("tools/demo/demo.cpp", "tools/programs/tool.h")]
        if sorted(found) != sorted(expected) or checked != 5:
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
    stacked = [layer for layer in LAYERS if layer not in SIDE_BY_SIDE]
    print("%d includes across layers, each of a layer below (order: %s < {%s}, side by side)"
          % (checked, " < ".join(stacked), ", ".join(sorted(SIDE_BY_SIDE))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
