#!/usr/bin/env python3
"""Searches an order of the Windows player's functions that packs smaller,
and writes it to frontend/code_order.ld.

Relinks the image of the Windows build (its own link command, with the
order in place of frontend/code_order.ld) and packs it with exe_pack, for
every place of every function in turn: a function moves where the packed
image is smallest, while that shrinks it. About 0.4 s a link, three at a
time; one pass over 60 functions takes some 8 minutes. Run it after changes
to the code, whose functions the order names (a name that no longer exists
is passed over by the linker). Rebuild afterwards (make windows).

Usage: bench/code_order_search.py [--mingw build/mingw] [--passes 2] [--jobs 3]
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

HEADER = """/* The order of the player's functions in its code (see
   frontend/CMakeLists.txt), found by bench/code_order_search.py: the packed
   image is smallest with them in this order. Functions not named here follow
   by name. */
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mingw", default="build/mingw")
    parser.add_argument("--passes", type=int, default=2)
    parser.add_argument("--jobs", type=int, default=3)
    args = parser.parse_args()
    build = os.path.abspath(args.mingw)
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    order_file = os.path.join(source, "frontend", "code_order.ld")
    ordered_script = os.path.join(build, "frontend", "windows_ordered.ld")
    map_file = os.path.join(build, "frontend", "xmplayer_image.map")
    exe_pack = os.path.join(build, "host_tools", "exe_pack")
    for path in (ordered_script, map_file, exe_pack):
        if not os.path.exists(path):
            sys.exit("code_order_search.py: %s is missing (make windows)" % path)
    link = subprocess.run(["ninja", "-t", "commands", "frontend/xmplayer_image.exe"], cwd=build, capture_output=True,
                          text=True, check=True).stdout.splitlines()[-1]
    script_text = open(ordered_script).read()

    # The functions in the order the image has them now.
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import image_costs
    order = [name for _, _, name, output in sorted(image_costs.map_pieces(map_file))
             if output == ".text" and name.startswith(".text$")]
    scratch = tempfile.mkdtemp(prefix="code_order_")

    def packed_size(candidate, worker):
        folder = os.path.join(scratch, str(worker))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "order.ld"), "w") as f:
            f.write("".join("    *(%s)\n" % name for name in candidate))
        with open(os.path.join(folder, "ordered.ld"), "w") as f:
            f.write(script_text.replace(order_file, os.path.join(folder, "order.ld")))
        command = link.replace("-o frontend/xmplayer_image.exe", "-o %s/image.exe" % folder)
        command = command.replace(ordered_script, os.path.join(folder, "ordered.ld"))
        command = re.sub(r"-Wl,-Map,\S+", "", command)
        command = re.sub(r"-Wl,--out-implib,\S+", "", command).replace("-flto=auto", "-flto=1")
        if subprocess.run(command, shell=True, cwd=build, capture_output=True).returncode:
            return sys.maxsize
        report = subprocess.run([exe_pack, folder + "/image.exe", "-o", folder + "/player.exe"], capture_output=True,
                                text=True).stdout
        m = re.search(r"packed to (\d+)", report)
        return int(m.group(1)) if m else sys.maxsize

    pool = concurrent.futures.ThreadPoolExecutor(args.jobs)
    best = packed_size(order, 0)
    print("as linked: packed to %d" % best, flush=True)
    for _ in range(args.passes):
        moved = False
        for name in list(order):
            rest = [n for n in order if n != name]
            candidates = [rest[:at] + [name] + rest[at:] for at in range(len(rest) + 1)]
            sizes = []
            for start in range(0, len(candidates), args.jobs):
                batch = candidates[start:start + args.jobs]
                sizes += list(pool.map(packed_size, batch, range(len(batch))))
            at = min(range(len(sizes)), key=sizes.__getitem__)
            if sizes[at] < best:
                best, order, moved = sizes[at], candidates[at], True
                print("%s to place %d: packed to %d" % (name, at, best), flush=True)
                with open(order_file, "w") as f:
                    f.write(HEADER + "".join("*(%s)\n" % n for n in order))
        if not moved:
            break
    print("packed to %d; the order is in %s" % (best, order_file))


if __name__ == "__main__":
    main()
