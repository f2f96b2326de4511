#!/usr/bin/env python3
"""End-to-end checks of the entry tool, xmpack, with the real prebuilt player.

Modes:
  same-as-build  xmpack's entry for the Windows build's song, with the default
                 banner (also given as options), is the build's xmplayer.exe
                 byte for byte; for every shared song, packed and plain, it is
                 what the build's steps make
  wine           an entry of the demo song with a banner of its own, the
                 lines packed inside the song, plays under Wine: the banner
                 is exactly that text, and the recording is xmrender's
                 rendering of the song, bit for bit (with --compatible: an
                 entry in the compatible layout, which must also have that
                 layout's headers)
  installed      installed into a fresh prefix, xmpack finds the player it
                 was installed with and makes the same entry
  damaged        entries whose resource directory or packed song's header is
                 damaged, under Wine: a damaged song, the banner's flag
                 among it, gives "Error loading song" and exit status 1
"""

import argparse
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

# The player's end-to-end module is imported, not run: leave no compiled copy
# of it in the source tree.
sys.dont_write_bytecode = True
import player_e2e  # noqa: E402

# The program's own banner lines: an entry that names them carries no banner.
DEFAULT_LINES = ["Playing song -Velmora by Drosk/Kvantel- ", "composed for demoparty Quarvelle ", "32Kb-exe music compo"]
# Each line as the user gives it, shown as it is: no blank is added.
PARTY_LINE = "made at the end-to-end party"
COMPO_LINE = "~ 32 KB executable music, printable ASCII only ~"


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def run_xmpack(xmpack, arguments):
    result = subprocess.run([xmpack] + arguments, capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        fail("xmpack %s: status %d: %s" % (" ".join(arguments), result.returncode, result.stderr.strip()))
    print(result.stdout.strip())
    return result


def build_song(player):
    song = player_e2e.embedded_song_of(player)
    if not song or not os.path.exists(song):
        fail("cannot tell which song %s embeds" % player)
    plain = player_e2e.build_setting(player, "XM_SONG_PACKED") in ("OFF", "FALSE", "0", "NO")
    return song, plain


def same_bytes(a, b):
    with open(a, "rb") as f, open(b, "rb") as g:
        return f.read() == g.read()


def mode_same_as_build(args):
    nosong = os.path.join(os.path.dirname(args.player), "xmplayer_nosong.exe")
    for path in (args.player, nosong):
        if not os.path.exists(path):
            fail("%s is missing: build it with make windows" % path)
    song, plain = build_song(args.player)
    with tempfile.TemporaryDirectory() as folder:
        entry = os.path.join(folder, "entry.exe")
        run_xmpack(args.xmpack, [song, "-o", entry, "--player", nosong, "--allow-over-limit"]
                   + (["--plain"] if plain else []))
        if not same_bytes(entry, args.player):
            fail("xmpack's entry for %s differs from %s" % (song, args.player))
        # The program's own lines, given as options, add nothing.
        run_xmpack(args.xmpack, [song, "-o", entry, "--player", nosong, "--allow-over-limit",
                                 "--song-line", DEFAULT_LINES[0], "--party-line", DEFAULT_LINES[1],
                                 "--compo-line", DEFAULT_LINES[2]]
                   + (["--plain"] if plain else []))
        if not same_bytes(entry, args.player):
            fail("xmpack's entry with the default lines given differs from %s" % args.player)
        print("xmpack's entry is the build's %s, byte for byte" % os.path.basename(args.player))

        # Every other song, packed and plain: the entry is what the build's
        # own steps (pack_song, then exe_add_song) make of it.
        songs = []
        if args.songs and os.path.isdir(args.songs):
            songs = sorted(os.path.join(args.songs, f) for f in os.listdir(args.songs) if f.lower().endswith(".xm"))
        else:
            print("note: no shared songs at %s; the build's song only" % args.songs)
        for other in songs:
            for plain_song in (False, True):
                resource = os.path.join(folder, "song.bin")
                if plain_song:
                    resource = other
                else:
                    subprocess.run([args.pack_song, other, resource], check=True, stdout=subprocess.DEVNULL)
                built = os.path.join(folder, "built.exe")
                subprocess.run([args.exe_add_song, nosong, resource, "-o", built, "--plain-song", other,
                                "--allow-over-limit"], check=True, stdout=subprocess.DEVNULL)
                run_xmpack(args.xmpack, [other, "-o", entry, "--player", nosong, "--allow-over-limit"]
                           + (["--plain"] if plain_song else []))
                if not same_bytes(entry, built):
                    fail("xmpack's entry for %s%s differs from the build's steps"
                         % (other, " (plain)" if plain_song else ""))
        if songs:
            print("for %d shared songs, packed and plain, xmpack's entry is the build's, byte for byte" % len(songs))
    return 0


def word(data, at, width=4):
    return int.from_bytes(data[at:at + width], "little")


# The compatible layout as a linker lays a program out: the PE header after a
# plain MZ header at 0x40, alignments 512 (file) and 4096 (memory), the
# headers in 512 bytes, all 16 data directories, the base on a 64 KB boundary.
def check_compatible_headers(entry):
    with open(entry, "rb") as f:
        data = f.read()
    pe = word(data, 0x3C)
    optional = pe + 24
    found = {"PE header at": pe, "section alignment": word(data, optional + 32),
             "file alignment": word(data, optional + 36), "headers": word(data, optional + 60),
             "directories": word(data, optional + 92), "base modulo 64 KB": word(data, optional + 28) % 0x10000,
             "file size modulo 512": len(data) % 512}
    expected = {"PE header at": 0x40, "section alignment": 0x1000, "file alignment": 0x200, "headers": 0x200,
                "directories": 16, "base modulo 64 KB": 0, "file size modulo 512": 0}
    if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0" or found != expected:
        fail("the entry is not in the compatible layout: %s" % found)


# The layout byte's flag for banner lines at the payload's end (two bits).
WITH_BANNER = 0x18


def check_lines_inside_the_song(entry):
    """The entry carries its lines inside the packed song: its one resource
    is the song, whose layout byte has the banner's flag."""
    with open(entry, "rb") as f:
        data = f.read()
    fields, _ = resource_fields(data)
    if set(fields) != {"XMFILE"}:
        fail("the entry's resources are %s, not the song alone" % sorted(fields))
    at = fields["XMFILE"]["data"]
    if data[at:at + 1] != b"X" or data[at + 2] & WITH_BANNER != WITH_BANNER:
        fail("the entry's packed song does not carry the banner lines (header %s)" % data[at:at + 6].hex())


def mode_wine(args):
    if not os.path.exists(args.player):
        fail("%s is missing: build it with make windows" % args.player)
    with tempfile.TemporaryDirectory() as folder:
        entry = os.path.join(folder, "entry.exe")
        run_xmpack(args.xmpack, [args.song, "-o", entry, "--player", args.player, "--song-line-from-title",
                                 "--party-line", PARTY_LINE, "--compo-line", COMPO_LINE]
                   + (["--compatible"] if args.compatible else []))
        if args.compatible:
            check_compatible_headers(entry)
        check_lines_inside_the_song(entry)
        with open(args.song, "rb") as f:
            title = f.read()[17:37].split(b"\0")[0].strip(b" ")
        # The banner check of the player's tests, with this entry's lines.
        player_e2e.BANNER_LINES = player_e2e.BANNER_LINES[:2] + [
            b"Playing song -" + title + b"- ", PARTY_LINE.encode(), COMPO_LINE.encode()]
        play = argparse.Namespace(player=entry, song=args.song, xmrender=args.xmrender, prefix=args.prefix,
                                  device_check=False)
        status = player_e2e.mode_wine(play)
        if status:
            return status
    print("the entry%s shows its own banner and plays bit for bit what xmrender renders"
          % (" in the compatible layout" if args.compatible else ""))
    return 0


def mode_installed(args):
    player = os.path.join(args.mingw_build, "frontend", "xmplayer.exe")
    if not os.path.exists(player):
        fail("%s is missing: build it with make windows" % player)
    song, plain = build_song(player)
    with tempfile.TemporaryDirectory() as prefix:
        for build in (args.build, args.mingw_build):
            result = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, text=True)
            if result.returncode != 0:
                fail("cmake --install %s: %s" % (build, result.stdout + result.stderr))
        xmpack = os.path.join(prefix, "bin", "xmpack")
        # The player with the build's song is a program like the others in bin/.
        if not os.access(os.path.join(prefix, "bin", "xmplayer.exe"), os.X_OK):
            fail("bin/xmplayer.exe is installed without its executable bit")
        entry = os.path.join(prefix, "entry.exe")
        # From any folder, with nothing but the song named.
        result = subprocess.run([xmpack, song, "-o", entry, "--allow-over-limit"] + (["--plain"] if plain else []),
                                capture_output=True, text=True, cwd="/", timeout=300)
        if result.returncode != 0:
            fail("installed xmpack: status %d: %s" % (result.returncode, result.stderr.strip()))
        print(result.stdout.strip())
        if not same_bytes(entry, player):
            fail("the installed xmpack's entry differs from %s" % player)
    print("installed, xmpack finds its player and makes the build's entry")
    return 0


def resource_fields(data):
    """Where the fields of an entry's resources lie in its file: for each name
    of type "XM", the file offsets of its data entry's address and size, of
    the language entry's pointer to the data entry and of the name entry's
    pointer to the language table; and the image's size."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    image_size = struct.unpack_from("<I", data, optional + 56)[0]
    directory_rva = struct.unpack_from("<I", data, optional + 96 + 8 * 2)[0]
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    table = optional + struct.unpack_from("<H", data, pe + 20)[0]

    def file_offset(rva):
        for i in range(sections):
            _, size, address, raw_size, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
            if address <= rva < address + raw_size:
                return rva - address + raw
        fail("address 0x%x is in no section's file bytes" % rva)

    root = file_offset(directory_rva)

    def entries(at):
        named, numbered = struct.unpack_from("<HH", data, at + 12)
        for i in range(named + numbered):
            entry = at + 16 + 8 * i
            name, target = struct.unpack_from("<II", data, entry)
            if name & 0x80000000:
                text = root + (name & 0x7FFFFFFF)
                length = struct.unpack_from("<H", data, text)[0]
                name = data[text + 2:text + 2 + 2 * length].decode("utf-16-le")
            yield name, entry, target

    fields = {}
    for type_name, _, type_target in entries(root):
        if type_name != "XM":
            continue
        for name, name_entry, name_target in entries(root + (type_target & 0x7FFFFFFF)):
            _, language_entry, data_entry = next(entries(root + (name_target & 0x7FFFFFFF)))
            fields[name] = {"address": root + data_entry, "size": root + data_entry + 4,
                            "data entry": language_entry + 4, "languages": name_entry + 4,
                            "data": file_offset(struct.unpack_from("<I", data, root + data_entry)[0]),
                            "rva": struct.unpack_from("<I", data, root + data_entry)[0],
                            "root rva": directory_rva}
    return fields, image_size


def run_under_wine(exe, env, banner_bytes):
    """The player's output up to `banner_bytes` bytes (or its end, when it
    stops before), and its exit status (None when it was still playing)."""
    player = subprocess.Popen([shutil.which("wine"), exe], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=env, start_new_session=True)
    output = b""
    deadline = time.monotonic() + 60
    while len(output) < banner_bytes and time.monotonic() < deadline:
        ready, _, _ = select.select([player.stdout], [], [], 1)
        if ready:
            chunk = os.read(player.stdout.fileno(), 4096)
            if not chunk:
                break
            output += chunk
    status = player.poll()
    if status is None:
        try:
            status = player.wait(timeout=5 if len(output) < banner_bytes else 0.1)
        except subprocess.TimeoutExpired:
            os.killpg(player.pid, signal.SIGTERM)
            player.wait(timeout=60)
            status = None
    player.stdout.close()
    if status is None:
        # What a signal leaves behind of the program, Wine ends; a program
        # that ended by itself leaves the server running for the next.
        subprocess.run(["wineserver", "-k"], env=env, timeout=60)
    return output, status


def mode_damaged(args):
    if not os.path.exists(args.player):
        print("SKIP: %s is missing (build it with the mingw preset)" % args.player)
        return player_e2e.SKIP
    if not shutil.which("wine") or not shutil.which("wineserver"):
        print("SKIP: wine is not installed")
        return player_e2e.SKIP
    env = player_e2e.wine_environment(args.prefix)
    player_e2e.boot_wine(env)
    with tempfile.TemporaryDirectory() as folder:
        entry = os.path.join(folder, "entry.exe")
        run_xmpack(args.xmpack, [args.song, "-o", entry, "--player", args.player, "--party-line", PARTY_LINE])
        check_lines_inside_the_song(entry)
        with open(entry, "rb") as f:
            good = f.read()
        fields, image_size = resource_fields(good)
        song = fields["XMFILE"]
        # The player plays without a sound card here: any device will do.
        config = os.path.join(folder, "asound.conf")
        with open(config, "w") as f:
            f.write("pcm.!default { type null }\n")
        env["ALSA_CONFIG_PATH"] = config
        refused = b"Error loading song\r\n"

        def u32(field, value):
            return [(field, struct.pack("<I", value & 0xFFFFFFFF))]

        def song_byte(offset, mask):
            at = song["data"] + offset
            return [(at, bytes([good[at] ^ mask]))]

        # Each case: what changes (file offset, new bytes), and whether the
        # song is refused or the default lines are shown.
        cases = [
            ("the song's data past the image", u32(song["address"], 0xFFFFFFF0), refused),
            ("the song's data at the image's end", u32(song["address"], image_size), refused),
            ("the song's offset and size wrapping past 4 GB",
             u32(song["size"], 0x100000010 - song["rva"]), refused),
            ("the song larger than the image", u32(song["size"], image_size), refused),
            ("the song's data entry outside the image", u32(song["data entry"], 0x7FFFFFF0), refused),
            ("the song's data entry in the image's last bytes",
             u32(song["data entry"], image_size - 4 - song["root rva"]), refused),
            ("the song's languages outside the resources", u32(song["languages"], 0xFFFFFF00), refused),
            # One bit of the packed song's header: its layout, its coding, its
            # payload's size.
            ("the packed song's layout byte with one bit changed", song_byte(2, 0x01), refused),
            ("the packed song's coding byte with one bit changed", song_byte(1, 0x40), refused),
            ("the packed song's size with one bit changed", song_byte(3, 0x01), refused),
            # The banner's flag: one of its bits changed is no layout at all;
            # both cleared leave the lines where the layout's codings should
            # end the payload.
            ("the packed song's banner flag with one bit changed", song_byte(2, 0x08), refused),
            ("the packed song's banner flag cleared", song_byte(2, WITH_BANNER), refused),
        ]
        for what, changes, expected in cases:
            data = bytearray(good)
            for at, value in changes:
                data[at:at + len(value)] = value
            damaged = os.path.join(folder, "damaged.exe")
            with open(damaged, "wb") as f:
                f.write(data)
            output, status = run_under_wine(damaged, env, len(expected))
            if expected is refused:
                if output != refused or status != 1:
                    fail("%s: output %r, exit status %s" % (what, output, status))
                print("%s: Error loading song, exit status 1" % what)
            else:
                if not output.startswith(expected):
                    fail("%s: output %r, exit status %s" % (what, output[:len(expected) + 40], status))
                print("%s: the program's own lines" % what)
    subprocess.run(["wineserver", "-k"], env=env, timeout=60)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["same-as-build", "wine", "installed", "damaged"])
    parser.add_argument("--xmpack")
    parser.add_argument("--player", help="the build's xmplayer.exe (same-as-build) or the player without a song (wine)")
    parser.add_argument("--song")
    parser.add_argument("--xmrender")
    parser.add_argument("--prefix", help="the Wine prefix")
    parser.add_argument("--build", help="the native build tree (installed)")
    parser.add_argument("--mingw-build", help="the Windows build tree (installed)")
    parser.add_argument("--songs", help="folder of other songs (same-as-build)")
    parser.add_argument("--pack-song", help="the build's song step (same-as-build)")
    parser.add_argument("--exe-add-song", help="the build's step that adds the song (same-as-build)")
    parser.add_argument("--compatible", action="store_true", help="the entry in the compatible layout (wine)")
    args = parser.parse_args()
    handlers = {"same-as-build": mode_same_as_build, "wine": mode_wine, "installed": mode_installed,
                "damaged": mode_damaged}
    sys.exit(handlers[args.mode](args) or 0)


if __name__ == "__main__":
    main()
