#!/usr/bin/env python3
"""Sizes of the Windows player: its code, the packed image, the start-up code,
the player's own bytes, and where the bytes of the entry made with each song
(the demo song and every song of ../shared/songs) go, against the 32768-byte
limit: once in the compact layout the build makes, once in the compatible
layout (xmpack --compatible), with what the latter costs.

Each entry is made as a musician makes one: xmpack with the song line from the
module's title (the default banner where the title cannot be shown).

Usage: bench/windows_sizes.py [--mingw build/mingw] [--tools build/release]
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

LIMIT = 32768
# The start-up record's fields up to the packed stream's address and size
# (packing/packed_start.h).
RECORD = struct.Struct("<8I")


def u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


class Executable:
    """The few things of a packed player's file that the breakdown needs."""

    def __init__(self, data):
        self.data = data
        pe = u32(data, 0x3C)
        count, optional_size = u16(data, pe + 6), u16(data, pe + 20)
        optional = pe + 24
        self.base = u32(data, optional + 28)
        directories = u32(data, optional + 92)
        self.resources = u32(data, optional + 96 + 8 * 2) if directories > 2 else 0
        self.sections = []
        for i in range(count):
            h = optional + optional_size + 40 * i
            virtual_size, rva, raw_size, raw_at = struct.unpack_from("<4I", data, h + 8)
            self.sections.append((rva, max(virtual_size, raw_size), raw_at, raw_size))

    def offset(self, rva):
        for rva0, size, raw_at, raw_size in self.sections:
            if rva0 <= rva < rva0 + size and rva - rva0 < raw_size:
                return raw_at + rva - rva0
        raise ValueError("address %#x is not in the file" % rva)

    def record_rva(self):
        # The import table the system binds for the start-up code is the
        # record's first slots.
        imports = u32(self.data, u32(self.data, 0x3C) + 24 + 96 + 8)
        return u32(self.data, self.offset(imports) + 16)

    def resource_sizes(self):
        """Resource name -> data bytes, from the XM type's directory."""
        sizes = {}
        if not self.resources:
            return sizes
        root = self.offset(self.resources)

        def entries(table):
            named, numbered = u16(self.data, table + 12), u16(self.data, table + 14)
            for i in range(named + numbered):
                yield u32(self.data, table + 16 + 8 * i), u32(self.data, table + 20 + 8 * i)

        def name(key):
            if not key & 0x80000000:
                return str(key)
            at = root + (key & 0x7FFFFFFF)
            return self.data[at + 2:at + 2 + 2 * u16(self.data, at)].decode("utf-16-le")

        for _, types in entries(root):
            for key, names in entries(root + (types & 0x7FFFFFFF)):
                for _, data_entry in entries(root + (names & 0x7FFFFFFF)):
                    sizes[name(key)] = u32(self.data, root + data_entry + 4)
        return sizes

    def breakdown(self, song_alone):
        """headers (all file bytes before the record), start-up, packed image,
        banner, song, the rest (the resource directory, alignment padding).
        The banner lines travel inside the packed song: their share is what
        the song resource holds beyond `song_alone`, the same song packed
        with the default lines."""
        record_rva = self.record_rva()
        headers = self.offset(record_rva)
        fields = RECORD.unpack_from(self.data, headers)
        packed_data, packed_size = fields[6], fields[7]
        start_up = packed_data - (self.base + record_rva)
        song_with_lines = self.resource_sizes().get("XMFILE", 0)
        banner, song = song_with_lines - song_alone, song_alone
        rest = len(self.data) - headers - start_up - packed_size - banner - song
        return [headers, start_up, packed_size, banner, song, rest, len(self.data)]


def make_entry(xmpack, nosong, song, out, compatible, banners=(["--song-line-from-title"], [])):
    layout = ["--compatible"] if compatible else []
    for banner in banners:
        result = subprocess.run([xmpack, song, "-o", out, "--player", nosong, "--allow-over-limit"] + banner + layout,
                                capture_output=True, text=True)
        if result.returncode == 0:
            return
    sys.exit("xmpack %s: %s" % (song, result.stderr.strip()))


COLUMNS = ("headers", "start-up", "image", "banner", "song", "other", "total")


def print_table(title, rows):
    print()
    print(title)
    print("%-24s %8s " % ("song", "plain") + " ".join("%8s" % c for c in COLUMNS) + " %8s" % "left")
    for name, plain, figures in rows:
        left = LIMIT - figures[-1]
        print("%-24s %8d " % (name, plain) + " ".join("%8d" % f for f in figures)
              + " %8s" % (left if left >= 0 else "%d over" % -left))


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
    xmpack = os.path.join(args.tools, "xmpack")
    for path in (image, nosong, exe_pack, xmpack):
        if not os.path.exists(path):
            sys.exit("%s is missing: make windows build" % path)

    sections = subprocess.run(["i686-w64-mingw32-objdump", "-h", image], capture_output=True, text=True).stdout
    text = next((int(line.split()[2], 16) for line in sections.splitlines() if " .text " in line), 0)
    with tempfile.TemporaryDirectory() as folder:
        report = subprocess.run([exe_pack, image, "-o", os.path.join(folder, "p.exe")],
                                capture_output=True, text=True, check=True).stdout
        figures = re.search(r"image (\d+) bytes, code (\d+), packed to (\d+); start-up (\d+)", report)
        compatible_nosong = os.path.join(folder, "compatible.exe")
        subprocess.run([exe_pack, "--compatible", image, "-o", compatible_nosong], check=True,
                       stdout=subprocess.DEVNULL)
        print("Windows player")
        print("  code (.text of the image)        %6d bytes" % text)
        print("  image with its import list       %6s bytes, packed to %s" % (figures.group(1), figures.group(3)))
        print("  start-up code and unpacker, with their record and imports  %s bytes" % figures.group(4))
        print("  packed player without a song     %6d bytes (compatible layout %d)"
              % (os.path.getsize(nosong), os.path.getsize(compatible_nosong)))

        songs = [os.path.join("assets", "demo.xm")]
        if os.path.isdir(args.songs):
            songs += sorted(os.path.join(args.songs, f) for f in os.listdir(args.songs) if f.endswith(".xm"))
        else:
            print("(no shared songs at %s)" % args.songs)
        tables = {False: [], True: []}
        for song in songs:
            name = os.path.splitext(os.path.basename(song))[0]
            plain_entry = os.path.join(folder, name + ".default.exe")
            make_entry(xmpack, nosong, song, plain_entry, False, banners=([],))
            with open(plain_entry, "rb") as f:
                song_alone = Executable(f.read()).resource_sizes().get("XMFILE", 0)
            for compatible in (False, True):
                exe = os.path.join(folder, name + (".compatible" if compatible else "") + ".exe")
                make_entry(xmpack, nosong, song, exe, compatible)
                with open(exe, "rb") as f:
                    tables[compatible].append((name, os.path.getsize(song), Executable(f.read()).breakdown(song_alone)))
        print_table("Entries, compact layout (xmpack, bytes; headers: all before the start-up record; "
                    "other: resource directory and padding)", tables[False])
        print_table("Entries, compatible layout (xmpack --compatible)", tables[True])
        print()
        print("%-24s %8s" % ("song", "costs"))
        for (name, _, compact), (_, _, compatible) in zip(tables[False], tables[True]):
            print("%-24s %8d" % (name, compatible[-1] - compact[-1]))


if __name__ == "__main__":
    main()
