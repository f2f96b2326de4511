#!/usr/bin/env python3
"""xmpack.exe, the entry tool for Windows, under Wine beside xmpack on Linux.

Modes:
  same      for the demo song and every shared song, with the default banner,
            with lines of its own and trimmed: xmpack.exe prints the same lines, gives
            the same exit status and writes the same entry byte for byte as
            xmpack on Linux; a song in a folder whose names hold blanks and
            non-ASCII letters works alike; the entries that fit the limit play
            under Wine bit for bit what xmrender renders
  refusals  a table of bad invocations gives the same messages and exit
            statuses on both systems and leaves each folder as it was
  size      xmpack.exe is one file of at most 1 MB that imports only system
            DLLs
  interrupt the Windows output file, ended by Ctrl-C or killed while its
            temporary file is written, leaves neither that file nor a changed
            target; let finish, it replaces the target whole (a probe that
            waits with the temporary file in place: output_file_probe.exe)
Skips (77) without Wine; fails when xmpack.exe is missing (make windows).
"""

import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
import player_e2e  # noqa: E402

SKIP = 77
LIMIT = 32768
SIZE_LIMIT = 1 << 20
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "shell32.dll", "user32.dll", "advapi32.dll", "ntdll.dll",
               "ucrtbase.dll", "ws2_32.dll", "bcrypt.dll"}
PARTY_LINE = "made at the end-to-end party"
COMPO_LINE = "~ 32 KB executable music, printable ASCII only ~"


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


class Systems:
    """Runs one xmpack command line on Linux and under Wine, each in a folder of its own."""

    def __init__(self, args):
        self.args = args
        self.env = player_e2e.wine_environment(args.prefix)
        self.wine = shutil.which("wine")

    def linux(self, folder, arguments, as_user=None):
        command = [self.args.xmpack] + arguments + ["--player", self.args.player]
        if as_user:
            command = ["setpriv", "--reuid=%d" % as_user, "--regid=%d" % as_user, "--clear-groups"] + command
        started = time.monotonic()
        result = subprocess.run(command, cwd=folder, capture_output=True, timeout=300)
        return result, time.monotonic() - started

    def keep_wine_running(self):
        """One Wine server for all the runs, not one started for each (about 2 s a run)."""
        player_e2e.boot_wine(self.env)
        subprocess.run(["wineserver", "-p"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)

    def stop_wine(self):
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60)

    def windows(self, folder, arguments):
        # Into files, not pipes: Wine's own services inherit the program's
        # output and outlive it, and a pipe would stay open until they end.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            started = time.monotonic()
            process = subprocess.run([self.wine, self.args.xmpack_exe] + arguments, cwd=folder, stdout=out,
                                     stderr=err, env=self.env, stdin=subprocess.DEVNULL, timeout=300)
            seconds = time.monotonic() - started
            out.seek(0)
            err.seek(0)
            process.stdout, process.stderr = out.read(), err.read()
        return process, seconds


def wine_missing(args):
    if not os.path.exists(args.xmpack_exe):
        fail("%s is missing: build it with make windows" % args.xmpack_exe)
    if not shutil.which("wine") or not shutil.which("wineserver"):
        return "wine is not installed"
    return None


def same_result(what, linux, windows):
    for name in ("returncode", "stdout", "stderr"):
        if getattr(linux, name) != getattr(windows, name):
            fail("%s: %s differs: Linux %r, Windows %r" % (what, name, getattr(linux, name), getattr(windows, name)))


def title_of(song):
    with open(song, "rb") as f:
        return f.read()[17:37].split(b"\0")[0].strip(b" ")


def mode_same(args):
    missing = wine_missing(args)
    if missing:
        print("SKIP: " + missing)
        return SKIP
    songs = [args.song]
    if os.path.isdir(args.songs):
        songs += sorted(os.path.join(args.songs, f) for f in os.listdir(args.songs) if f.lower().endswith(".xm"))
    else:
        print("no shared songs at %s: the demo song alone" % args.songs)
    systems = Systems(args)
    systems.keep_wine_running()
    banner = ["--song-line-from-title", "--party-line", PARTY_LINE, "--compo-line", COMPO_LINE]
    to_play = []
    with tempfile.TemporaryDirectory() as top:
        # Blanks and letters outside ASCII in every folder and file name.
        folders = {side: os.path.join(top, side, "Ünter Ordnern – %s" % side) for side in ("linux", "windows")}
        for folder in folders.values():
            os.makedirs(folder)
        for song in songs:
            name = os.path.splitext(os.path.basename(song))[0]
            local = "Lied ä %s.xm" % name
            for folder in folders.values():
                shutil.copyfile(song, os.path.join(folder, local))
            # The default banner, lines of its own, and a trim (whose proof
            # renders the two songs one after the other on Windows).
            for own_lines, trim in ((False, False), (True, False), (False, True)):
                entry = "%s%s.exe" % (name, " mit Zeilen" if own_lines else " gekürzt" if trim else "")
                arguments = ([local, "-o", entry, "--allow-over-limit"] + (banner if own_lines else [])
                             + (["--trim"] if trim else []))
                linux, linux_time = systems.linux(folders["linux"], arguments)
                windows, windows_time = systems.windows(folders["windows"], arguments)
                same_result("%s %s" % (name, "with its own lines" if own_lines else "trimmed" if trim else
                                       "default banner"), linux, windows)
                if linux.returncode != 0:
                    fail("%s: status %d: %s" % (name, linux.returncode, linux.stderr.decode(errors="replace")))
                with open(os.path.join(folders["linux"], entry), "rb") as f:
                    made_on_linux = f.read()
                with open(os.path.join(folders["windows"], entry), "rb") as f:
                    made_on_windows = f.read()
                if made_on_linux != made_on_windows:
                    fail("%s: the entries differ" % entry)
                print("%s (Linux %.2f s, Wine %.2f s)" % (linux.stdout.decode().strip().replace("\n", " / "),
                                                          linux_time, windows_time))
                if len(made_on_windows) <= LIMIT and not trim and (not own_lines or song == args.song):
                    to_play.append((os.path.join(folders["windows"], entry), song, own_lines))
        # Default-line names too: SONG.exe beside SONG.xm, named by xmpack.
        local = "Lied ä %s.xm" % os.path.splitext(os.path.basename(args.song))[0]
        linux, _ = systems.linux(folders["linux"], [local])
        windows, _ = systems.windows(folders["windows"], [local])
        same_result("the default output name", linux, windows)
        systems.stop_wine()
        if not os.path.exists(os.path.join(folders["windows"], local[:-3] + ".exe")):
            fail("xmpack.exe wrote no %s.exe" % local[:-3])
        for entry, song, own_lines in to_play:
            if own_lines:
                player_e2e.BANNER_LINES = player_e2e.BANNER_LINES[:2] + [
                    b"Playing song -" + title_of(song) + b"- ", PARTY_LINE.encode(), COMPO_LINE.encode()]
            else:
                player_e2e.BANNER_LINES = player_e2e.BANNER_LINES[:2] + [
                    line.encode() for line in DEFAULT_BANNER]
            play = argparse.Namespace(player=entry, song=song, xmrender=args.xmrender, prefix=args.prefix,
                                      device_check=False)
            status = player_e2e.mode_wine(play)
            if status:
                return status
            print("%s plays bit for bit what xmrender renders" % os.path.basename(entry))
    print("%d songs: the same entries from both systems; %d of them played under Wine" % (len(songs), len(to_play)))
    return 0


DEFAULT_BANNER = ["Playing song -Velmora by Drosk/Kvantel- ", "composed for demoparty Quarvelle ",
                  "32Kb-exe music compo"]


def snapshot(folder):
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, folder)
            if os.path.isdir(path):
                state[relative] = None
            else:
                with open(path, "rb") as f:
                    state[relative] = (f.read(), os.stat(path).st_mode & 0o7777)
    return state


def mode_refusals(args):
    missing = wine_missing(args)
    if missing:
        print("SKIP: " + missing)
        return SKIP
    systems = Systems(args)
    systems.keep_wine_running()
    # A read-only file stops anyone but the superuser on Linux; the Linux
    # run of that case is then made as another user.
    other_user = 65534 if os.geteuid() == 0 and shutil.which("setpriv") else None
    cases = [
        ("missing song", ["missing.xm"], 1, "xmpack: missing.xm: cannot open: No such file or directory\n"),
        ("not an XM module", ["notxm.xm"], 1, "xmpack: notxm.xm: Error loading song (not an XM module"),
        ("folder as output", ["song.xm", "-o", "afolder"], 1, "xmpack: afolder: Is a directory\n"),
        ("read-only output", ["song.xm", "-o", "ro.exe"], 1, "xmpack: ro.exe: Permission denied\n"),
        ("NUL as output", ["song.xm", "-o", "NUL"], 1, "xmpack: NUL: it is a device name on Windows"),
        ("a device name with an extension", ["song.xm", "-o", "afolder/Con.exe"], 1,
         "xmpack: afolder/Con.exe: it is a device name on Windows"),
        ("the song as output", ["song.xm", "-o", "song.xm"], 1,
         "xmpack: song.xm is the song being read; name another output with -o\n"),
        ("over the limit", ["big.xm"], 1, "xmpack: big.exe would be "),
        ("a missing folder", ["song.xm", "-o", "nofolder/song.exe"], 1,
         "xmpack: nofolder/song.exe: No such file or directory\n"),
        ("an unknown option", ["song.xm", "--bogus"], 2, "xmpack: unknown option '--bogus'"),
        ("a banner line with a tab", ["song.xm", "--party-line", "a\tb"], 2, "xmpack: --party-line: "),
    ]
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        folders = {}
        for side in ("linux", "windows"):
            folder = os.path.join(top, side)
            os.makedirs(os.path.join(folder, "afolder"))
            shutil.copyfile(args.song, os.path.join(folder, "song.xm"))
            with open(os.path.join(folder, "notxm.xm"), "wb") as f:
                f.write(b"not a module\n")
            with open(os.path.join(folder, "ro.exe"), "wb") as f:
                f.write(b"an older entry, read-only\n")
            os.chmod(os.path.join(folder, "ro.exe"), 0o444)
            with open(os.path.join(folder, "big.xm"), "wb") as f:
                f.write(big_song(args))
            folders[side] = folder
        print("%-34s %-6s %s" % ("case", "status", "message (the same on Linux and under Wine)"))
        for what, arguments, status, message in cases:
            before = {side: snapshot(folder) for side, folder in folders.items()}
            user = other_user if what == "read-only output" else None
            linux, _ = systems.linux(folders["linux"], arguments, as_user=user)
            windows, _ = systems.windows(folders["windows"], arguments)
            same_result(what, linux, windows)
            text = linux.stderr.decode()
            if linux.returncode != status or not text.startswith(message):
                fail("%s: status %d, %r (expected %d, %r...)" % (what, linux.returncode, text, status, message))
            for side, folder in folders.items():
                if snapshot(folder) != before[side]:
                    fail("%s: the %s folder changed" % (what, side))
            print("%-34s %-6d %s" % (what, status, text.strip().replace("\n", " / ")))
        systems.stop_wine()
    print("%d bad invocations: the same messages and statuses on both systems, nothing written" % len(cases))
    return 0


def big_song(args):
    """A module over the limit: the demo song with 40000 bytes of noise after
    its last sample, which the loader ignores but the entry carries."""
    import random
    noise = random.Random(23)
    with open(args.song, "rb") as f:
        return f.read() + bytes(noise.randrange(256) for _ in range(40000))


def pe_imports(data):
    """The DLL names that a 32-bit PE file imports."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    import_rva = struct.unpack_from("<I", data, optional + 104)[0]
    table = optional + optional_size

    def offset(rva):
        for i in range(sections):
            virtual_size, address, raw_size, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            if address <= rva < address + max(virtual_size, raw_size):
                return rva - address + raw
        fail("RVA %#x lies in no section" % rva)

    names = []
    at = offset(import_rva)
    while True:
        name_rva = struct.unpack_from("<I", data, at + 12)[0]
        if name_rva == 0:
            break
        start = offset(name_rva)
        names.append(data[start:data.index(b"\0", start)].decode().lower())
        at += 20
    return names


def mode_size(args):
    if not os.path.exists(args.xmpack_exe):
        fail("%s is missing: build it with make windows" % args.xmpack_exe)
    with open(args.xmpack_exe, "rb") as f:
        data = f.read()
    imports = pe_imports(data)
    if len(data) > SIZE_LIMIT:
        fail("xmpack.exe is %d bytes, over %d" % (len(data), SIZE_LIMIT))
    others = [name for name in imports if name not in SYSTEM_DLLS]
    if others:
        fail("xmpack.exe imports DLLs that are not the system's: %s" % ", ".join(others))
    with open(args.player, "rb") as f:
        player = f.read()
    if data.find(player) < 0:
        fail("xmpack.exe does not carry %s byte for byte" % args.player)
    print("xmpack.exe: %d bytes, imports %s, carries the %d-byte player" % (len(data), ", ".join(imports),
                                                                           len(player)))
    return 0


def temporaries(folder):
    return [name for name in os.listdir(folder) if name.startswith(".output_file_probe-")]


def mode_interrupt(args):
    if not os.path.exists(args.probe):
        fail("%s is missing: build it with make windows" % args.probe)
    missing = wine_missing(args)
    if missing:
        print("SKIP: " + missing)
        return SKIP
    env = player_e2e.wine_environment(args.prefix)
    player_e2e.boot_wine(env)
    old = b"an older entry\n"
    with tempfile.TemporaryDirectory() as folder:
        # ASCII: the probe takes its arguments as the narrow command line.
        target = os.path.join(folder, "an entry.exe")
        for how, end in (("wait", signal.SIGINT), ("wait", signal.SIGKILL), ("commit", None)):
            with open(target, "wb") as f:
                f.write(old)
            probe = subprocess.Popen([shutil.which("wine"), args.probe, how, os.path.basename(target)], cwd=folder,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=env,
                                     start_new_session=True)
            try:
                if probe.stdout.readline().strip() != b"written":
                    fail("%s: the probe did not start" % how)
                if how == "wait":
                    if len(temporaries(folder)) != 1:
                        fail("no temporary file while the probe waits: %s" % os.listdir(folder))
                    os.kill(probe.pid, end)
                probe.wait(timeout=60)
            finally:
                if probe.poll() is None:
                    os.killpg(probe.pid, signal.SIGKILL)
                    probe.wait()
            if end == signal.SIGKILL:
                # The server closes a killed program's files a moment later.
                subprocess.run(["wineserver", "-w"], env=env, timeout=60)
            left = temporaries(folder)
            if left:
                fail("%s: the temporary file is left: %s" % (how, left))
            with open(target, "rb") as f:
                now = f.read()
            expected = old if how == "wait" else b"\x5a" * 100000
            if now != expected:
                fail("%s: the target holds %d bytes, not the %d expected" % (how, len(now), len(expected)))
        print("Ctrl-C or a kill while writing: no temporary file left, the target as it was; "
              "finished: the target replaced whole")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["same", "refusals", "size", "interrupt"])
    parser.add_argument("--probe", help="output_file_probe.exe (interrupt)")
    parser.add_argument("--xmpack", help="the Linux xmpack")
    parser.add_argument("--xmpack-exe", required=True, help="the Windows xmpack.exe")
    parser.add_argument("--player", required=True, help="the packed player without a song")
    parser.add_argument("--song", help="the demo song")
    parser.add_argument("--songs", default="", help="the shared songs' folder")
    parser.add_argument("--xmrender", help="xmrender, for the entries' recordings")
    parser.add_argument("--prefix", help="the Wine prefix")
    args = parser.parse_args()
    return {"same": mode_same, "refusals": mode_refusals, "size": mode_size, "interrupt": mode_interrupt}[
        args.mode](args)


if __name__ == "__main__":
    sys.exit(main())
