#!/usr/bin/env python3
"""End-to-end checks of the build's song step: configures trees of its own with
an XM_SONG of an awkward path, a missing path, a module the loader refuses and
the plain option, builds only the embedded song (with a pack_song built
before), and checks what the build embeds or how it fails.
"""

import argparse
import os
import shutil
import subprocess
import sys


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def configure(args, tree, song, *options):
    return subprocess.run(
        ["cmake", "-S", args.source, "-B", tree, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DXM_TESTS=OFF",
         "-DXM_SONG=" + song, "-DXM_PACK_SONG=" + args.pack_song, *options],
        capture_output=True, text=True)


def build_song(tree):
    return subprocess.run(["cmake", "--build", tree, "--target", "embedded_song"], capture_output=True, text=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--pack-song", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    folder = os.path.join(args.work, "songs (v2) 'final' \"mix\" $HOME")
    os.makedirs(folder)
    with open(os.path.join(args.source, "assets", "demo.xm"), "rb") as f:
        module = f.read()
    song = os.path.join(folder, "my song (1).xm")
    with open(song, "wb") as f:
        f.write(module)
    refused = os.path.join(folder, "not a song.xm")
    with open(refused, "wb") as f:
        f.write(b"Extended Module:x" + module[17:])

    # A path with spaces, quotes, parentheses and a dollar sign, packed and plain.
    tree = os.path.join(args.work, "tree (one)")
    for options, expect_plain in (((), False), (("-DXM_SONG_PACKED=OFF",), True)):
        result = configure(args, tree, song, *options)
        if result.returncode != 0:
            fail("configure with %r failed:\n%s" % (song, result.stderr))
        result = build_song(tree)
        if result.returncode != 0:
            fail("the song step failed on %r:\n%s%s" % (song, result.stdout, result.stderr))
        with open(os.path.join(tree, "embedded_song.bin"), "rb") as f:
            embedded = f.read()
        if expect_plain and embedded != module:
            fail("XM_SONG_PACKED=OFF did not embed the module as it is")
        if not expect_plain and (embedded[:1] != b"X" or len(embedded) >= len(module)):
            fail("the song was not embedded packed (%d bytes)" % len(embedded))
        print("embedded %s: %d bytes" % ("plain" if expect_plain else "packed", len(embedded)))

    # A module the loader refuses stops the build, with the reason.
    result = configure(args, tree, refused)
    if result.returncode != 0:
        fail("configure with the refused song failed:\n%s" % result.stderr)
    result = build_song(tree)
    if result.returncode == 0 or "Error loading song" not in result.stdout + result.stderr:
        fail("a refused song did not stop the build with the reason:\n%s%s" % (result.stdout, result.stderr))
    print("a refused song stops the build")

    # A path with no file behind it stops the configure step, clearly.
    missing = os.path.join(folder, "missing.xm")
    result = configure(args, os.path.join(args.work, "tree (two)"), missing)
    # CMake wraps its messages at blanks.
    said = " ".join(result.stderr.split())
    if result.returncode == 0 or ("no module file at \"%s\"" % missing) not in said:
        fail("a missing song did not stop the configure step clearly:\n%s" % result.stderr)
    print("a missing song stops the configure step")
    shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
