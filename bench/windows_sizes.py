#!/usr/bin/env python3
"""Sizes of the Windows player: its code, the packed image, the start-up code,
the player's own bytes, and the executable made with each song (the demo song
and every song of ../shared/songs), against the 32768-byte limit.

Usage: bench/windows_sizes.py [--mingw build/mingw] [--tools build/release]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

LIMIT = 32768


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mingw", default="build/mingw")
    parser.add_argument("--tools", default="build/release")
    parser.add_argument("--songs", default="../shared/songs")
    args = parser.parse_args()
    frontend = os.path.join(args.mingw, "frontend")
    image = os.path.join(frontend, "xmplayer_image.exe")
    nosong = os.path.join(frontend, "xmplayer_nosong.exe")
    exe_pack = os.path.join(args.tools, "exe_pack")
    exe_add_song = os.path.join(args.tools, "exe_add_song")
    pack_song = os.path.join(args.tools, "pack_song")
    for path in (image, nosong, exe_pack, exe_add_song):
        if not os.path.exists(path):
            sys.exit("%s is missing: make windows build" % path)

    sections = subprocess.run(["i686-w64-mingw32-objdump", "-h", image], capture_output=True, text=True).stdout
    text = next((int(line.split()[2], 16) for line in sections.splitlines() if " .text " in line), 0)
    with tempfile.TemporaryDirectory() as folder:
        report = subprocess.run([exe_pack, image, "-o", os.path.join(folder, "p.exe")],
                                capture_output=True, text=True, check=True).stdout
        figures = re.search(r"image (\d+) bytes, code (\d+), packed to (\d+); start-up (\d+)", report)
        print("Windows player")
        print("  code (.text of the image)        %6d bytes" % text)
        print("  image with its import list       %6s bytes, packed to %s" % (figures.group(1), figures.group(3)))
        print("  start-up code and unpacker, with their record and imports  %s bytes" % figures.group(4))
        print("  packed player without a song     %6d bytes" % os.path.getsize(nosong))

        songs = [os.path.join("assets", "demo.xm")]
        if os.path.isdir(args.songs):
            songs += sorted(os.path.join(args.songs, f) for f in os.listdir(args.songs) if f.endswith(".xm"))
        else:
            print("(no shared songs at %s)" % args.songs)
        print()
        print("%-26s %8s %8s %8s %8s  %s" % ("song", "plain", "stored", "exe", "player", "fits 32768"))
        for song in songs:
            name = os.path.splitext(os.path.basename(song))[0]
            resource = song
            if os.path.exists(pack_song):
                resource = os.path.join(folder, name + ".song")
                subprocess.run([pack_song, song, resource], check=True, stdout=subprocess.DEVNULL)
            exe = os.path.join(folder, name + ".exe")
            subprocess.run([exe_add_song, nosong, resource, "-o", exe, "--allow-over-limit"], check=True,
                           stdout=subprocess.DEVNULL)
            size, stored = os.path.getsize(exe), os.path.getsize(resource)
            print("%-26s %8d %8d %8d %8d  %s" % (name, os.path.getsize(song), stored, size, size - stored,
                                                   "yes" if size <= LIMIT else "no, %d over" % (size - LIMIT)))


if __name__ == "__main__":
    main()
