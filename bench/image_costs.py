#!/usr/bin/env python3
"""Where the Windows player's packed image goes, function by function.

Packs the player image as the build does (exe_pack --costs, which takes from
the coder what each byte cost), and adds the bytes' costs up per function and
object: by the linker's map of the image (its input sections and the padding
between them) and, inside a section that holds several objects, by the
image's own symbols (the image is linked with them; the packed player is
not). Prints the pieces sorted by packed bytes, with their plain bytes, packed
bytes and bits per byte, then the totals per section, which add up to the
packed stream within a few bytes (the coder's end, the masks and the check).

Usage: bench/image_costs.py [--mingw build/mingw] [--exe-pack PATH] [--top N]
                            [--merge]
  --merge   one line per function name (its parts that the compiler split
            off, .isra, .part, .constprop, added to it)
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

# Lines of the map: an input section with its address and size on the same
# line or the next, a symbol inside one, padding.
SECTION_LINE = re.compile(r"^ (\S+)\s*$")
SECTION_WITH_PLACE = re.compile(r"^ (\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
PLACE = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
SYMBOL = re.compile(r"^\s+0x([0-9a-f]+)\s+(\S.*)$")
FILL = re.compile(r"^ \*fill\*\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)")
LONG = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(LONG|SHORT|BYTE|QUAD)\b")
OUTPUT_SECTION = re.compile(r"^(\.\w+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)")


def tool(name):
    return "i686-w64-mingw32-" + name


def demangle(names):
    if not names:
        return {}
    out = subprocess.run([tool("c++filt"), "-n"], input="\n".join(names), capture_output=True, text=True,
                         check=True).stdout.splitlines()
    return dict(zip(names, out))


def map_pieces(path):
    """(address, size, label, output section) of every input section and
    padding of the map's output sections; the labels are section names."""
    pieces = []
    output = None
    pending = None
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            m = OUTPUT_SECTION.match(line)
            if m:
                output = m.group(1)
                pending = None
                continue
            if output is None:
                continue
            m = FILL.match(line)
            if m:
                pieces.append((int(m.group(1), 16), int(m.group(2), 16), "(padding)", output))
                pending = None
                continue
            m = SECTION_WITH_PLACE.match(line)
            if m and not line.startswith(" *"):
                pieces.append((int(m.group(2), 16), int(m.group(3), 16), m.group(1), output))
                pending = None
                continue
            m = LONG.match(line)
            if m:
                pieces.append((int(m.group(1), 16), int(m.group(2), 16), "(constructor lists)", output))
                continue
            if pending:
                m = PLACE.match(line)
                if m:
                    pieces.append((int(m.group(1), 16), int(m.group(2), 16), pending, output))
                pending = None
                continue
            m = SECTION_LINE.match(line)
            if m and not line.startswith(" *"):
                pending = m.group(1)
    return [p for p in pieces if p[1] > 0]


def image_symbols(image):
    """Address and demangled name of every function and object symbol."""
    out = subprocess.run([tool("nm"), "-n", image], capture_output=True, text=True, check=True).stdout
    symbols = []
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) != 3 or parts[1] not in "tTrRdDbB":
            continue
        name = parts[2]
        # Section names and the linker's own markers are not objects.
        if name.startswith(".") or name.startswith("__") and not name.startswith("__Z"):
            continue
        symbols.append((int(parts[0], 16), name[1:] if name.startswith("_") else name))
    names = demangle(sorted({n for _, n in symbols if n.startswith("_Z")}))
    return [(a, names.get(n, n).replace("(anonymous namespace)::", "")) for a, n in symbols]


def section_label(name):
    """A name for an input section without symbols of its own."""
    m = re.match(r"^\.(text|rdata|data|bss)\$(.*)$", name)
    if m:
        return demangle([m.group(2)]).get(m.group(2), m.group(2)) if m.group(2).startswith("_Z") else m.group(2)
    return name


def read_costs(path):
    costs = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            address, bits = line.split()
            costs[int(address, 16)] = float(bits)
    return costs


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mingw", default="build/mingw")
    parser.add_argument("--exe-pack", default=None, help="exe_pack (default: the Windows build's host tool)")
    parser.add_argument("--top", type=int, default=0, help="only the N costliest pieces")
    parser.add_argument("--merge", action="store_true", help="one line per function, its split-off parts added")
    args = parser.parse_args()
    frontend = os.path.join(args.mingw, "frontend")
    image = os.path.join(frontend, "xmplayer_image.exe")
    map_file = os.path.join(frontend, "xmplayer_image.map")
    exe_pack = args.exe_pack or os.path.join(args.mingw, "host_tools", "exe_pack")
    for path in (image, map_file, exe_pack):
        if not os.path.exists(path):
            sys.exit("image_costs.py: %s is missing (make windows)" % path)

    with tempfile.TemporaryDirectory() as scratch:
        costs_file = os.path.join(scratch, "costs.txt")
        report = subprocess.run([exe_pack, image, "-o", os.path.join(scratch, "player.exe"), "--costs", costs_file],
                                capture_output=True, text=True, check=True).stdout.strip()
        costs = read_costs(costs_file)
    m = re.search(r"packed to (\d+)", report)
    packed_stream = int(m.group(1)) if m else 0
    start, end = min(costs), max(costs) + 1

    # Each piece of the map, split at the symbols inside it.
    symbols = image_symbols(image)
    pieces = []
    for address, size, name, output in sorted(map_pieces(map_file)):
        inside = [(a, n) for a, n in symbols if address <= a < address + size]
        if name.startswith("(") or not inside:
            pieces.append((address, size, section_label(name) if not name.startswith("(") else name, output))
            continue
        if inside[0][0] > address:
            pieces.append((address, inside[0][0] - address, "(unnamed constants and texts of %s)" % name, output))
        # Symbols at the same address (aliases) name one object.
        merged = []
        for a, n in inside:
            if merged and merged[-1][0] == a:
                continue
            merged.append((a, n))
        for i, (a, n) in enumerate(merged):
            stop = merged[i + 1][0] if i + 1 < len(merged) else address + size
            # The DLL's functions are 8-byte jumps into the address table.
            label = "(jumps to DLL functions)" if name == ".text" and output == ".text" and stop - a == 8 else n
            # Data symbols carry no size: a named object takes what follows
            # it up to the next symbol, unnamed constants included.
            if output != ".text" and i + 1 == len(merged) and stop - a > 0:
                label += " (and what follows it unnamed)"
            pieces.append((a, stop - a, label, output))

    # Every byte of the packed data belongs to one line: what the map leaves
    # out is the gap between sections (zero memory) or the import list.
    rows = {}
    covered = set()
    section_totals = {}

    def add(label, output, address, size):
        bits = sum(costs.get(a, 0.0) for a in range(address, address + size))
        row = rows.setdefault((label, output), [0, 0.0])
        row[0] += size
        row[1] += bits
        total = section_totals.setdefault(output, [0, 0.0])
        total[0] += size
        total[1] += bits

    for address, size, label, output in pieces:
        lo, hi = max(address, start), min(address + size, end)
        if lo >= hi:
            continue
        lo_free = lo
        while lo_free < hi and lo_free in covered:
            lo_free += 1
        if lo_free >= hi:
            continue
        covered.update(range(lo_free, hi))
        if args.merge:
            label = re.sub(r" \[clone [^\]]*\]", "", label)
        add(label, output, lo_free, hi - lo_free)
    gap_start = None
    outputs = [(a, s, o) for a, s, _, o in pieces]
    map_end = max(a + s for a, s, _ in outputs)
    for a in range(start, end + 1):
        inside = a < end and a not in covered
        if inside and gap_start is None:
            gap_start = a
        elif not inside and gap_start is not None:
            if gap_start >= map_end:
                add("(import list)", "imports", gap_start, a - gap_start)
            else:
                add("(zero memory between sections)", "gaps", gap_start, a - gap_start)
            gap_start = None

    print(report)
    print()
    print("%-70s %9s %9s %9s %6s" % ("function / object", "section", "plain", "packed", "bits/B"))
    ordered = sorted(rows.items(), key=lambda kv: -kv[1][1])
    shown = ordered[: args.top] if args.top else ordered
    for (label, output), (size, bits) in shown:
        if len(label) > 70:
            label = label[:67] + "..."
        print("%-70s %9s %9d %9.1f %6.2f" % (label, output, size, bits / 8, bits / size if size else 0))
    if args.top and len(ordered) > args.top:
        rest = ordered[args.top:]
        size = sum(r[1][0] for r in rest)
        bits = sum(r[1][1] for r in rest)
        print("%-70s %9s %9d %9.1f %6.2f" % ("(%d more)" % len(rest), "", size, bits / 8, bits / size if size else 0))
    print()
    all_size = sum(t[0] for t in section_totals.values())
    all_bits = sum(t[1] for t in section_totals.values())
    for output, (size, bits) in sorted(section_totals.items(), key=lambda kv: -kv[1][1]):
        print("%-70s %9s %9d %9.1f %6.2f" % ("total " + output, "", size, bits / 8, bits / size if size else 0))
    print("%-70s %9s %9d %9.1f %6.2f" % ("total", "", all_size, all_bits / 8, all_bits / all_size))
    print("%-70s %9s %9s %9d" % ("packed stream (with its masks, end and check)", "", "", packed_stream))


if __name__ == "__main__":
    main()
