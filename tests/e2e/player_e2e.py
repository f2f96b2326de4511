#!/usr/bin/env python3
"""End-to-end checks of the console player.

The player runs against an ALSA configuration written here: its default PCM is
a file device whose output goes through pace.py, a short pipe drained at a
steady byte rate, into a recording. The full pipe holds the player back as a
sound card would, so the player's refill thread, its feeder and its position
all run as they do with real hardware, only faster. The recording must equal
the offline renderer's output for the same song, byte for byte; where it does
not, the test says what the device played instead (see differences()).

Modes:
  play       Linux player: banner, status lines, keys, Esc, recording
  escape     Linux player: Esc already waiting at start -> one status line
  redirected Linux player writing into a file: a status line only when it
             changes, a few hundred lines in five seconds
  no-device  Linux player without any audio device -> "Error starting playback"
             and the device's reason
  bad-song   Linux player whose song does not load -> "Error loading song"
  play-file  Linux player given a module file: the recording is that file's
             render, not the built-in song's
  arguments  Linux player's command line: --help, --version, files that are
             missing, unreadable or refused, wrong arguments
  terminal   Linux player on a terminal: keys without echo, the terminal put
             back after Esc and after a fatal signal, cursor keys do not quit,
             Esc among other bytes quits, Ctrl-Z and continuing leave the keys
             working, a narrow terminal gets lines that fit
  wine       Windows player under Wine: banner, status lines, recording; into
             a file, a status line only when it changes
  wine-keys  Windows player in a console window under Xvfb, keys typed with
             xdotool: other keys do not quit, Esc does (also before the first
             status line)
  wine-songs the packed Windows player made with each shared song that fits
             32768 bytes, under Wine, and one with a damaged song
  wine-imports the player image with a function or DLL it imports renamed,
             packed: under Wine it ends with status 1 before starting
  size       Windows player: at most 32768 bytes unless its build allows more
  rig        the test's own pacer and comparison
  skip       a test whose material is missing: says why (--reason), skips
"""

import argparse
import fcntl
import os
import re
import resource
import shutil
import signal
import select
import struct
import subprocess
import sys
import tempfile
import termios
import time

SKIP = 77
PACER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pace.py")
LIMIT = 32768
FRAME_BYTES = 4
RATE = 44100
# Four times real time: fast, and still a paced device.
SPEED = 4

BANNER_LINES = [
    b"Press any key to quit",
    b"=" * 73,
    b"Playing song -Velmora by Drosk/Kvantel- ",
    b"composed for demoparty Quarvelle ",
    b"32Kb-exe music compo",
]
STATUS = re.compile(rb"^ord (?: \d|\d{2,}) row (?: \d|\d{2,}) seconds +(\d+\.\d\d) (TICK|    )      $")


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def write_alsa_config(folder, recording, speed=SPEED):
    """An ALSA configuration whose default device records into `recording`,
    drained at `speed` times real time."""
    config = os.path.join(folder, "asound.conf")
    with open(config, "w") as out:
        out.write(
            "pcm.!default {\n"
            "  type file\n"
            "  slave.pcm { type null }\n"
            f'  file "|{sys.executable} {PACER} {RATE * FRAME_BYTES * speed} {recording}"\n'
            '  format "raw"\n'
            "}\n"
        )
    return config


def player_environment(config):
    env = dict(os.environ)
    env["ALSA_CONFIG_PATH"] = config
    return env


def check_banner_and_status(output, newline):
    """Checks the banner byte for byte and every status line; returns the
    (row, seconds) pairs shown."""
    banner = b"".join(line + newline for line in BANNER_LINES)
    if not output.startswith(banner):
        fail("banner differs: %r" % output[: len(banner) + 40])
    rest = output[len(banner):]
    if not rest.endswith(b"\r"):
        fail("output does not end with a status line: %r" % rest[-80:])
    shown = []
    for line in rest[:-1].split(b"\r"):
        match = STATUS.match(line)
        if not match:
            fail("status line of the wrong shape: %r" % line)
        row = int(line.split()[3])
        if (match.group(2) == b"TICK") != (row % 8 == 0):
            fail("marker does not follow row %d: %r" % (row, line))
        shown.append((row, float(match.group(1))))
    for i in range(1, len(shown)):
        if shown[i][1] < shown[i - 1][1]:
            fail("elapsed time went backwards at status line %d: %.2f s after %.2f s"
                 % (i, shown[i][1], shown[i - 1][1]))
    return shown


def wait_until_stable(path, quiet_seconds=1.0, limit=60.0):
    """The recording is complete when the pacer has drained the pipe and stops."""
    deadline = time.time() + limit
    last = -1
    stable_since = time.time()
    while time.time() < deadline:
        size = os.path.getsize(path) if os.path.exists(path) else 0
        if size != last:
            last = size
            stable_since = time.time()
        elif time.time() - stable_since >= quiet_seconds:
            return
        time.sleep(0.1)


# The player's ring: 100 blocks of 884 frames, played round and round.
BLOCK_FRAMES = 884
RING_FRAMES = 100 * BLOCK_FRAMES


def first_difference(a, b, start, end):
    """The first byte offset in [start, end) where a and b differ, or end."""
    step = BLOCK_FRAMES * FRAME_BYTES
    at = start
    while at < end and a[at:min(at + step, end)] == b[at:min(at + step, end)]:
        at += step
    while at < end and a[at] == b[at]:
        at += 1
    return min(at, end)


def frame_at(data, frame):
    return data[frame * FRAME_BYTES:(frame + 1) * FRAME_BYTES]


def ring_laps(recorded, reference, start, stop, frames):
    """How the recording's frames [start, stop) relate to the render when each
    stretch of them that differs equals the render a whole number of rings
    away: "late" (earlier audio, as when the device comes round to blocks the
    refill thread has not rewritten since), "early" (later audio, as when the
    refill thread rewrites blocks the device has not played yet), or None."""
    seen = set()
    for chunk in range(start, stop, BLOCK_FRAMES):
        end = min(chunk + BLOCK_FRAMES, stop)
        here = recorded[chunk * FRAME_BYTES:end * FRAME_BYTES]
        if here == reference[chunk * FRAME_BYTES:end * FRAME_BYTES]:
            continue
        shifts = [-lap for lap in range(RING_FRAMES, chunk + 1, RING_FRAMES)]
        shifts += list(range(RING_FRAMES, 3 * RING_FRAMES + 1, RING_FRAMES))
        match = next((shift for shift in shifts
                      if here == reference[(chunk + shift) * FRAME_BYTES:(end + shift) * FRAME_BYTES]), None)
        if match is None:
            # A block rewritten while it was being played is part one, part the other.
            for f in range(chunk, end):
                frame = frame_at(recorded, f)
                if frame != frame_at(reference, f) and all(frame != frame_at(reference, f + shift) for shift in shifts):
                    return None
            continue
        seen.add("late" if match < 0 else "early")
    return seen.pop() if len(seen) == 1 else None


def differences(recorded, reference, frames):
    """What went wrong where the recording leaves the offline render, as a list
    of (kind, first frame, frames): "underrun" where the device played what
    the ring held a lap or more earlier (the refill thread had not rewritten
    those blocks in time, so a listener hears audio again), "early" where
    the device played blocks rewritten before it got to them (audio from two
    seconds later), "skip" or "repeat" where the device jumped in the ring,
    "wrong" for anything else."""
    end = frames * FRAME_BYTES
    block_bytes = BLOCK_FRAMES * FRAME_BYTES
    found = []
    at = first_difference(recorded, reference, 0, end)
    while at < end and len(found) < 20:
        frame = at // FRAME_BYTES
        # The differing stretch ends before the next whole block that agrees.
        stop = frame + 1
        while stop < frames and (recorded[stop * FRAME_BYTES:stop * FRAME_BYTES + block_bytes]
                                 != reference[stop * FRAME_BYTES:stop * FRAME_BYTES + block_bytes]):
            stop += BLOCK_FRAMES
        stop = min(stop, frames)
        while stop > frame + 1 and frame_at(recorded, stop - 1) == frame_at(reference, stop - 1):
            stop -= 1
        laps = ring_laps(recorded, reference, frame, stop, frames)
        if laps:
            found.append(("underrun" if laps == "late" else "early", frame, stop - frame))
        else:
            probe = recorded[frame * FRAME_BYTES:min(frame + BLOCK_FRAMES, frames) * FRAME_BYTES]
            low = max(0, frame - 2 * RING_FRAMES) * FRAME_BYTES
            high = (frame + 2 * RING_FRAMES) * FRAME_BYTES + len(probe)
            where = reference.find(probe, low, high)
            while where >= 0 and where % FRAME_BYTES:
                where = reference.find(probe, where + 1, high)
            if where >= 0 and where // FRAME_BYTES != frame:
                shift = where // FRAME_BYTES - frame
                found.append(("skip" if shift > 0 else "repeat", frame, abs(shift)))
                break  # everything after a jump is shifted
            found.append(("wrong", frame, stop - frame))
        at = first_difference(recorded, reference, stop * FRAME_BYTES, end)
    return found


def describe(kind, frame, count):
    block = frame // BLOCK_FRAMES % (RING_FRAMES // BLOCK_FRAMES)
    where = "at frame %d (%.3f s, ring block %d)" % (frame, frame / RATE, block)
    span = "%d frames (%.1f ms)" % (count, 1000.0 * count / RATE)
    if kind == "underrun":
        return ("underrun %s: %s were left from an earlier lap of the ring; the refill thread fell behind "
                "the device" % (where, span))
    if kind == "early":
        return ("blocks rewritten too early %s: %s came from a later lap of the ring; the device reported "
                "a position ahead of what it had played" % (where, span))
    if kind in ("skip", "repeat"):
        return "the device %s %d frames %s" % ("skipped" if kind == "skip" else "repeated", count, where)
    return "recording differs from xmrender %s for %s" % (where, span)


def compare_with_render(recording, xmrender, song, folder, minimum_seconds):
    """Compares the recording with the offline render. Returns the frames
    compared and the list of differences (empty when they are equal)."""
    with open(recording, "rb") as f:
        recorded = f.read()
    frames = len(recorded) // FRAME_BYTES
    if frames < minimum_seconds * RATE:
        fail("only %d frames recorded" % frames)
    reference_path = os.path.join(folder, "reference.raw")
    # Beyond the recording by three rings, so that blocks from a later lap can
    # be recognised.
    seconds = frames // RATE + 8
    subprocess.run([xmrender, "--seconds", str(seconds), "-o", reference_path, song], check=True)
    with open(reference_path, "rb") as f:
        reference = f.read()
    compared = frames * FRAME_BYTES
    if len(reference) < compared:
        fail("xmrender gave %d bytes, fewer than the %d recorded" % (len(reference), compared))
    if recorded[:compared] == reference[:compared]:
        sounding = any(recorded[:compared])
        print("recording equals xmrender over %d frames (%.2f s of audio)%s"
              % (frames, frames / RATE, "" if sounding else ", all of it silence"))
        return frames, []
    found = differences(recorded, reference, frames)
    for difference in found:
        print(describe(*difference))
    return frames, found


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "unknown"


def paced_comparison(play, xmrender, song, minimum_seconds):
    """Runs `play(folder, speed)`, which plays the song against a device drained
    at `speed` times real time and returns the recording's path and whatever
    the caller wants back; the recording must equal xmrender's output.

    At 4x the ring of about two seconds of audio lasts half a second of wall
    time, a quarter of the margin the refill thread has in real use. On a
    loaded machine it can miss that: the device then plays blocks of the
    ring's previous lap, an underrun that a listener at real speed would not
    hear. So an underrun at 4x is reported and the run repeated at real time,
    where the player has its full margin. An underrun there, or any other
    difference at either pace, fails. Returns (frames, what play returned)."""
    for speed in (SPEED, 1):
        with tempfile.TemporaryDirectory() as folder:
            recording, result = play(folder, speed)
            frames, found = compare_with_render(recording, xmrender, song, folder, minimum_seconds)
        if not found:
            return frames, result
        if speed == 1 or any(kind != "underrun" for kind, _, _ in found):
            fail("%s (at %dx real time, load average %s)" % (describe(*found[0]), speed, load_average()))
        print("at %dx real time the player fell behind %d times (load average %s); "
              "once more at real time" % (speed, len(found), load_average()))


def mode_play(args):
    def play(folder, speed):
        recording = os.path.join(folder, "recording.raw")
        config = write_alsa_config(folder, recording, speed)
        player = subprocess.Popen([args.player], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=player_environment(config))
        time.sleep(1.0)
        # Keys other than Esc are read and ignored.
        player.stdin.write(b"q \nx")
        player.stdin.flush()
        # About 16 s of audio, whatever the pace.
        time.sleep(16.0 / speed - 1.0)
        if player.poll() is not None:
            fail("the player ended on a key other than Esc")
        try:
            output, errors = player.communicate(input=b"\x1b", timeout=30)
        except subprocess.TimeoutExpired:
            player.kill()
            fail("Esc did not end the player")
        if player.returncode != 0:
            fail("exit status %d after Esc; stderr %r" % (player.returncode, errors))
        if errors:
            fail("unexpected standard error output %r" % errors)
        shown = check_banner_and_status(output, b"\n")
        wait_until_stable(recording)
        return recording, shown

    frames, shown = paced_comparison(play, args.xmrender, args.song, 8)
    # The status shows the block being heard: never ahead of the audio that
    # reached the recording, and not far behind it.
    last_seconds = shown[-1][1]
    audio_seconds = frames / RATE
    if not (0.85 * audio_seconds - 1.0 <= last_seconds <= audio_seconds + 0.05):
        fail("last status %.2f s does not match %.2f s of audio" % (last_seconds, audio_seconds))
    print("%d status lines, last at %.2f s" % (len(shown), last_seconds))


def run_with_esc_waiting(player, config):
    """Runs the player with an Esc already in its input pipe: written while
    the player runs, it would race the player's first look at its input."""
    keys_read, keys_write = os.pipe()
    os.write(keys_write, b"\x1b")
    os.close(keys_write)
    try:
        return subprocess.run([player], stdin=keys_read, capture_output=True, timeout=60,
                              env=player_environment(config))
    finally:
        os.close(keys_read)


def mode_escape(args):
    with tempfile.TemporaryDirectory() as folder:
        config = write_alsa_config(folder, os.path.join(folder, "recording.raw"))
        result = run_with_esc_waiting(args.player, config)
        if result.returncode != 0:
            fail("exit status %d" % result.returncode)
        shown = check_banner_and_status(result.stdout, b"\n")
        if len(shown) != 1:
            fail("%d status lines instead of one" % len(shown))
        print("one status line: %r" % result.stdout.split(b"\n")[-1])


def check_redirected_status(output, newline, seconds):
    """What a player wrote into a file in `seconds` of real-time playing: the
    banner, then status lines, each different from the one before (a line is
    written only when it changes: once a 20 ms block, so about fifty a
    second), never the thousands a second a console takes."""
    shown = check_banner_and_status(output, newline)
    lines = output.split(newline)[-1].split(b"\r")[:-1]
    for i in range(1, len(lines)):
        if lines[i] == lines[i - 1]:
            fail("status line %d written again unchanged: %r" % (i, lines[i]))
    # Fifty blocks a second are heard at real time; allow for a slow start
    # and a device that catches up, not for a flood.
    limit = int(60 * seconds) + 20
    if len(lines) > limit:
        fail("%d status lines (%d bytes) in %.1f s, more than %d" % (len(lines), len(output), seconds, limit))
    if len(lines) < 5:
        fail("only %d status lines in %.1f s" % (len(lines), seconds))
    return shown


def mode_redirected(args):
    with tempfile.TemporaryDirectory() as folder:
        config = write_alsa_config(folder, os.path.join(folder, "recording.raw"), speed=1)
        output_path = os.path.join(folder, "out.txt")
        keys_read, keys_write = os.pipe()
        with open(output_path, "wb") as output:
            player = subprocess.Popen([args.player], stdin=keys_read, stdout=output, stderr=subprocess.PIPE,
                                      env=player_environment(config))
        os.close(keys_read)
        started = time.monotonic()
        time.sleep(5.0)
        os.write(keys_write, b"\x1b")
        os.close(keys_write)
        try:
            _, errors = player.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            player.kill()
            fail("Esc did not end the player")
        seconds = time.monotonic() - started
        if player.returncode != 0 or errors:
            fail("exit status %d after Esc; stderr %r" % (player.returncode, errors))
        with open(output_path, "rb") as f:
            written = f.read()
        shown = check_redirected_status(written, b"\n", seconds)
        print("%d bytes, %d status lines in %.1f s, last at %.2f s"
              % (len(written), len(shown), seconds, shown[-1][1]))


def mode_no_device(args):
    with tempfile.TemporaryDirectory() as folder:
        config = os.path.join(folder, "asound.conf")
        open(config, "w").close()  # no PCM at all
        result = run_with_esc_waiting(args.player, config)
        if result.stdout != b"Error starting playback\n":
            fail("output %r" % result.stdout)
        # ALSA's own reason for the failed open, in one line of the player's.
        expected = b"xmplayer: cannot open audio device default: No such file or directory\n"
        if result.stderr != expected:
            fail("standard error %r, expected %r" % (result.stderr, expected))
        if result.returncode == 0:
            fail("exit status 0 although playback never started")
        print("Error starting playback, exit status %d; %s" % (result.returncode, result.stderr.decode().strip()))

        # A device that opens but whose feeding thread cannot start: a stack
        # limit of 4 GB under an address space of 3 GB leaves no room for any
        # new thread's stack. Playback did not start, and the player says so.
        with open(config, "w") as f:
            f.write("pcm.!default { type null }\n")
        limits = [resource.RLIMIT_STACK, resource.RLIMIT_AS]

        def no_room_for_threads():
            resource.setrlimit(resource.RLIMIT_STACK, (4000000000, 4000000000))
            resource.setrlimit(resource.RLIMIT_AS, (3000000000, 3000000000))

        # A player built with AddressSanitizer cannot run in 3 GB of address
        # space at all (its shadow memory alone takes more): it aborts before
        # its own code runs, so the check says nothing there.
        with open(args.player, "rb") as f:
            sanitized = b"__asan_init" in f.read()
        if sanitized:
            print("without room for a thread: not checked, the player is built with AddressSanitizer")
        elif all(resource.getrlimit(limit)[1] == resource.RLIM_INFINITY for limit in limits):
            env = dict(os.environ, ALSA_CONFIG_PATH=config)
            result = subprocess.run([args.player], input=b"\x1b", capture_output=True, env=env, timeout=60,
                                    preexec_fn=no_room_for_threads)
            if result.stdout != b"Error starting playback\n" or result.returncode != 2:
                fail("without room for a thread: output %r, exit status %d" % (result.stdout, result.returncode))
            if not result.stderr.startswith(b"xmplayer: cannot start the audio device's thread: "):
                fail("without room for a thread: standard error %r" % result.stderr)
            print("without room for a thread: %s" % result.stderr.decode().strip())


def mode_bad_song(args):
    result = subprocess.run([args.player], input=b"\x1b", capture_output=True, timeout=60)
    if result.stdout != b"Error loading song\n":
        fail("output %r" % result.stdout)
    if result.returncode == 0:
        fail("exit status 0 although the song did not load")
    print("Error loading song, exit status %d" % result.returncode)


def drain(fd, seconds):
    """Reads what the terminal shows for a while."""
    data = b""
    until = time.time() + seconds
    while time.time() < until:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            try:
                data += os.read(fd, 65536)
            except OSError:
                break
    return data


def start_on_terminal(args, config, columns=None, own_session=True):
    """The player on a new pseudo-terminal, `columns` wide where given (0x0,
    a size unknown, otherwise). In a session of its own it is a process group
    without a shell above it, where the system ignores a stop signal; with
    own_session false it is a group of this session, stopped as a shell's job
    is. Returns the player, the terminal's master and slave, and the slave's
    settings before the player started."""
    master, slave = os.openpty()
    if columns:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    before = termios.tcgetattr(slave)
    player = subprocess.Popen([args.player], stdin=slave, stdout=slave, stderr=slave,
                              env=player_environment(config), start_new_session=own_session,
                              preexec_fn=None if own_session else os.setpgrp)
    return player, master, slave, before


def wait_for_banner(master, name):
    shown = drain(master, 1.5)
    deadline = time.time() + 30
    while b"Press any key to quit" not in shown and time.time() < deadline:
        shown += drain(master, 0.2)
    if b"Press any key to quit" not in shown:
        fail("%s: no banner on the terminal: %r" % (name, shown[:200]))
    return shown


def reads_single_keys(slave):
    return not termios.tcgetattr(slave)[3] & (termios.ICANON | termios.ECHO)


def end_on_terminal(player, master, slave, before, name, status):
    """Waits until the player ends with `status`; the terminal must be as it
    was before it started."""
    deadline = time.time() + 30
    while player.poll() is None and time.time() < deadline:
        drain(master, 0.1)
    if player.poll() is None:
        player.kill()
        fail("%s: the player did not end" % name)
    if player.returncode != status:
        fail("%s: exit status %d, expected %d" % (name, player.returncode, status))
    if termios.tcgetattr(slave) != before:
        fail("%s: the terminal was not put back" % name)
    os.close(master)
    os.close(slave)


def wait_until_stopped(player, name):
    deadline = time.time() + 30
    while time.time() < deadline:
        pid, status = os.waitpid(player.pid, os.WUNTRACED | os.WNOHANG)
        if pid and os.WIFSTOPPED(status):
            return
        if pid:
            fail("%s: the player ended instead of stopping (wait status %d)" % (name, status))
        time.sleep(0.05)
    fail("%s: the player did not stop" % name)


def status_pieces(data):
    """The status lines in what a terminal received, whole ones only: the
    first and last piece may have been cut by the reads."""
    return data.split(b"\r")[1:-1]


def mode_terminal(args):
    with tempfile.TemporaryDirectory() as folder:
        config = write_alsa_config(folder, os.path.join(folder, "recording.raw"))
        ways_out = [
            ("Esc", b"\x1b", None, 0),
            ("SIGTERM", None, signal.SIGTERM, -signal.SIGTERM),
            ("SIGINT", None, signal.SIGINT, -signal.SIGINT),
            ("SIGHUP", None, signal.SIGHUP, -signal.SIGHUP),
            ("SIGPIPE", None, signal.SIGPIPE, -signal.SIGPIPE),
        ]
        for name, key, signal_number, status in ways_out:
            player, master, slave, before = start_on_terminal(args, config)
            wait_for_banner(master, name)
            if not reads_single_keys(slave):
                fail("%s: the terminal still echoes or edits lines while playing" % name)
            # A cursor key is Esc followed by more bytes: not a request to quit.
            os.write(master, b"\x1b[A")
            drain(master, 0.5)
            if player.poll() is not None:
                fail("%s: a cursor key ended the player" % name)
            if key:
                os.write(master, key)
            else:
                player.send_signal(signal_number)
            end_on_terminal(player, master, slave, before, name, status)
            print("%s: ended with status %d, terminal restored" % (name, player.returncode))

        # Esc arriving in one piece with other bytes, as when it is pressed
        # just before or after another key: every byte is looked at, and the
        # Esc among them quits.
        for name, keys in [("a letter, Esc, a letter", b"a\x1bb"), ("Esc, then a letter", b"\x1bq"),
                           ("a cursor key, then Esc", b"\x1b[A\x1b")]:
            player, master, slave, before = start_on_terminal(args, config)
            wait_for_banner(master, name)
            os.write(master, keys)
            end_on_terminal(player, master, slave, before, name, 0)
            print("%s in one write: ended with status 0" % name)

        # Stopped and continued as a shell's job: Ctrl-Z (SIGTSTP, which the
        # player sees: it puts the terminal back first) or SIGSTOP (which it
        # does not: a shell then puts its own settings back). After the
        # continue the keys must work as before: no echo, one Esc quits.
        for name, stop in [("Ctrl-Z", signal.SIGTSTP), ("SIGSTOP", signal.SIGSTOP)]:
            player, master, slave, before = start_on_terminal(args, config, own_session=False)
            wait_for_banner(master, name)
            os.kill(player.pid, stop)
            wait_until_stopped(player, name)
            if stop == signal.SIGTSTP:
                if termios.tcgetattr(slave) != before:
                    fail("%s: the terminal was not put back while the player is stopped" % name)
            else:
                termios.tcsetattr(slave, termios.TCSANOW, before)
            os.kill(player.pid, signal.SIGCONT)
            deadline = time.time() + 30
            while not reads_single_keys(slave) and time.time() < deadline:
                drain(master, 0.1)
            if not reads_single_keys(slave):
                fail("%s: after continuing, the terminal still echoes or edits lines" % name)
            drain(master, 0.3)
            os.write(master, b"q")
            echoed = drain(master, 0.5)
            if b"q" in echoed:
                fail("%s: after continuing, a key was echoed: %r" % (name, echoed[-80:]))
            if player.poll() is not None:
                fail("%s: the player ended on a key other than Esc" % name)
            os.write(master, b"\x1b")
            end_on_terminal(player, master, slave, before, name, 0)
            print("%s, then continued: no echo, one Esc ended it with status 0" % name)

        # A terminal narrower than the status line gets only what fits on a
        # row, so that the line never wraps and scrolls; when it is widened
        # again, the whole line comes back.
        name = "30 columns"
        player, master, slave, before = start_on_terminal(args, config, columns=30)
        shown = wait_for_banner(master, name)
        shown += drain(master, 1.0)
        # The banner's line feeds reach the master as CR LF.
        pieces = status_pieces(b"\r" + shown.split(b"32Kb-exe music compo")[-1].lstrip(b"\r\n"))
        if len(pieces) < 3:
            fail("%s: only %d status lines: %r" % (name, len(pieces), shown[-200:]))
        for width, data in [(30, None), (20, b""), (80, b"")]:
            if data is not None:
                fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, width, 0, 0))
                player.send_signal(signal.SIGWINCH)
                drain(master, 0.5)
                pieces = status_pieces(drain(master, 1.0))
                if len(pieces) < 3:
                    fail("%s: only %d status lines at %d columns" % (name, len(pieces), width))
            for piece in pieces:
                if width < 38:
                    if len(piece) != width or not piece.startswith(b"ord "):
                        fail("%d columns: status line %r is not cut to the width" % (width, piece))
                elif not STATUS.match(piece):
                    fail("%d columns: status line of the wrong shape: %r" % (width, piece))
            print("%d columns: %d status lines of %d characters, e.g. %r"
                  % (width, len(pieces), len(pieces[-1]), pieces[-1]))
        os.write(master, b"\x1b")
        end_on_terminal(player, master, slave, before, name, 0)


def tempo_changed_copy(song, folder):
    """The song with another tempo in its header: still a valid module, and
    one whose samples differ from the built-in song's from the first tick."""
    with open(song, "rb") as f:
        data = bytearray(f.read())
    # After the header size at byte 60: length, restart, channels, patterns,
    # instruments, flags, speed and BPM, two bytes each.
    bpm_offset = 60 + 18
    bpm = data[bpm_offset] | data[bpm_offset + 1] << 8
    data[bpm_offset:bpm_offset + 2] = (bpm + 17 if bpm < 200 else bpm - 17).to_bytes(2, "little")
    path = os.path.join(folder, "other tempo.xm")
    with open(path, "wb") as f:
        f.write(data)
    return path


def mode_play_file(args):
    with tempfile.TemporaryDirectory() as songs:
        song = tempo_changed_copy(args.song, songs)

        def play(folder, speed):
            recording = os.path.join(folder, "recording.raw")
            config = write_alsa_config(folder, recording, speed)
            player = subprocess.Popen([args.player, song], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=player_environment(config))
            # About 8 s of audio, whatever the pace.
            time.sleep(8.0 / speed)
            try:
                output, errors = player.communicate(input=b"\x1b", timeout=30)
            except subprocess.TimeoutExpired:
                player.kill()
                fail("Esc did not end the player")
            if player.returncode != 0 or errors:
                fail("exit status %d after Esc; stderr %r" % (player.returncode, errors))
            check_banner_and_status(output, b"\n")
            wait_until_stable(recording)
            with open(recording, "rb") as f:
                start = f.read(RATE * FRAME_BYTES)
            return recording, start

        frames, start = paced_comparison(play, args.xmrender, song, 4)
        # And not the built-in song, which the recording would equal had the
        # argument been ignored.
        builtin = os.path.join(songs, "builtin.raw")
        subprocess.run([args.xmrender, "--seconds", "1", "-o", builtin, args.song], check=True)
        with open(builtin, "rb") as g:
            if start == g.read():
                fail("the recording is the built-in song, not %s" % song)
        print("played %s: %d frames equal to its render" % (os.path.basename(song), frames))


def mode_arguments(args):
    with tempfile.TemporaryDirectory() as folder:
        # No audio device: a player that ignored its arguments and played
        # would end at once with "Error starting playback" instead of hanging.
        config = os.path.join(folder, "asound.conf")
        open(config, "w").close()
        env = player_environment(config)
        empty = os.path.join(folder, "empty.xm")
        open(empty, "w").close()
        junk = os.path.join(folder, "junk.xm")
        with open(junk, "wb") as f:
            f.write(b"x" * 300)
        unreadable = os.path.join(folder, "unreadable.xm")
        with open(unreadable, "wb") as f:
            f.write(b"Extended Module: ")
        os.chmod(unreadable, 0)
        missing = os.path.join(folder, "missing.xm")
        cases = [
            (["--help"], 0, rb"^Usage: xmplayer \[options\] \[--\] \[FILE\.xm\]\n", rb"^$"),
            (["-h"], 0, rb"^Usage: xmplayer", rb"^$"),
            (["--version"], 0, rb"^xmplayer \d+\.\d+\.\d+\n$", rb"^$"),
            ([missing], 1, rb"^Error loading song\n$", rb"^xmplayer: cannot read .*missing\.xm: No such file or directory\n$"),
            ([folder], 1, rb"^Error loading song\n$", rb"^xmplayer: cannot read .*: Is a directory\n$"),
            ([empty], 1, rb"^Error loading song\n$", rb"^xmplayer: .*empty\.xm: .+\n$"),
            ([junk], 1, rb"^Error loading song\n$", rb"^xmplayer: .*junk\.xm: not an XM module .+\n$"),
            (["/dev/zero"], 1, rb"^Error loading song\n$", rb"^xmplayer: /dev/zero: larger than 128 MiB"),
            (["--bogus"], 2, rb"^$", rb"^xmplayer: unknown option '--bogus' \(see xmplayer --help\)\n$"),
            (["--help=yes"], 2, rb"^$", rb"^xmplayer: option '--help' takes no value \(see xmplayer --help\)\n$"),
            ([empty, junk], 2, rb"^$", rb"^xmplayer: unexpected operand '.*junk\.xm' \(see xmplayer --help\)\n$"),
            (["--", "--help"], 1, rb"^Error loading song\n$", rb"^xmplayer: cannot read --help: No such file or directory\n$"),
        ]
        # Root reads any file: this case runs as an ordinary user.
        os.chmod(folder, 0o755)
        cases.append(([unreadable], 1, rb"^Error loading song\n$", rb"^xmplayer: cannot read .*unreadable\.xm: Permission denied\n$"))

        def as_ordinary_user():
            if os.geteuid() == 0:
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)

        # The build tree may lie below a folder that the ordinary user may not
        # enter (a clone in /root): that case runs a copy of the player from
        # the test's own folder.
        player_for_user = args.player
        if os.geteuid() == 0:
            player_for_user = os.path.join(folder, "xmplayer")
            shutil.copy(args.player, player_for_user)
            os.chmod(player_for_user, 0o755)

        for arguments, status, stdout, stderr in cases:
            as_user = arguments == [unreadable]
            result = subprocess.run([player_for_user if as_user else args.player] + arguments,
                                    stdin=subprocess.DEVNULL, capture_output=True,
                                    timeout=60, env=env, preexec_fn=as_ordinary_user if as_user else None)
            shown = " ".join(os.path.basename(a) for a in arguments)
            if result.returncode != status:
                fail("%s: exit status %d, expected %d (stdout %r, stderr %r)"
                     % (shown, result.returncode, status, result.stdout, result.stderr))
            if not re.search(stdout, result.stdout, re.S):
                fail("%s: standard output %r" % (shown, result.stdout))
            if not re.search(stderr, result.stderr, re.S):
                fail("%s: standard error %r" % (shown, result.stderr))
            print("%s: status %d, %r" % (shown, status, (result.stderr or result.stdout).splitlines()[0]))


def build_setting(exe, name):
    """A setting of the Windows build that made exe, from its CMake cache."""
    cache = os.path.join(os.path.dirname(os.path.dirname(exe)), "CMakeCache.txt")
    if not os.path.exists(cache):
        return None
    with open(cache) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


def embedded_song_of(exe):
    """The song the Windows build embedded."""
    return build_setting(exe, "XM_SONG")


def wine_environment(prefix):
    """The environment of a quiet 32-bit Wine in `prefix`."""
    env = dict(os.environ)
    env.update({"WINEPREFIX": prefix, "WINEDEBUG": "-all", "WINEARCH": "win32",
                "WINEDLLOVERRIDES": "mscoree,mshtml="})
    return env


def boot_wine(env):
    """The first run creates the prefix; do that before anything is timed."""
    os.makedirs(env["WINEPREFIX"], exist_ok=True)
    subprocess.run([shutil.which("wine"), "wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=240)
    subprocess.run(["wineserver", "-w"], env=env, timeout=120)


def windows_player_missing(player, wine):
    """Why a Windows player cannot be run here, or None."""
    if not os.path.exists(player):
        return "%s is missing (build it with the mingw preset)" % player
    if not wine or not shutil.which("wineserver"):
        return "wine is not installed"
    return None


def mode_wine(args):
    wine = shutil.which("wine")
    missing = windows_player_missing(args.player, wine)
    if missing:
        print("SKIP: " + missing)
        return SKIP
    song = args.song or embedded_song_of(args.player)
    if not song or not os.path.exists(song):
        fail("cannot tell which song %s embeds" % args.player)
    # The build makes the executable again whenever the song changes.
    if os.path.getmtime(args.player) < os.path.getmtime(song):
        fail("%s is older than %s: rebuild it (make windows)" % (args.player, song))
    env = wine_environment(args.prefix)
    boot_wine(env)

    def play(folder, speed):
        recording = os.path.join(folder, "recording.raw")
        env["ALSA_CONFIG_PATH"] = write_alsa_config(folder, recording, speed)
        # Wine's console keys do not come from a pipe, so this run ends by a
        # signal after a while rather than by Esc: about 32 s of audio at 4x,
        # 16 s at real time.
        player = subprocess.Popen([wine, args.player], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env, start_new_session=True)
        try:
            output, _ = player.communicate(timeout=8 if speed == SPEED else 16)
        except subprocess.TimeoutExpired:
            os.killpg(player.pid, signal.SIGTERM)
            output, _ = player.communicate(timeout=60)
        subprocess.run(["wineserver", "-k"], env=env, timeout=60)
        # The console runtime writes text mode: each line feed becomes CR LF.
        # The status line has none, so only the banner changes.
        if output.endswith(b"\r") is False:
            # Cut off in the middle of a write: drop the unfinished line.
            output = output[: output.rfind(b"\r") + 1]
        shown = check_banner_and_status(output, b"\r\n")
        wait_until_stable(recording)
        return recording, shown

    _, shown = paced_comparison(play, args.xmrender, song, 4)
    print("%d status lines, last at %.2f s" % (len(shown), shown[-1][1]))
    if not args.device_check:
        return 0

    with tempfile.TemporaryDirectory() as folder:
        # Into a file, at real time: a status line only when it changes.
        env["ALSA_CONFIG_PATH"] = write_alsa_config(folder, os.path.join(folder, "recording.raw"), 1)
        output_path = os.path.join(folder, "out.txt")
        with open(output_path, "wb") as output:
            player = subprocess.Popen([wine, args.player], stdin=subprocess.DEVNULL, stdout=output,
                                      stderr=subprocess.DEVNULL, env=env, start_new_session=True)
            started = time.monotonic()
            try:
                player.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(player.pid, signal.SIGTERM)
                player.wait(timeout=60)
            seconds = time.monotonic() - started
        subprocess.run(["wineserver", "-k"], env=env, timeout=60)
        with open(output_path, "rb") as f:
            written = f.read()
        written = written[: written.rfind(b"\r") + 1]
        lines = check_redirected_status(written, b"\r\n", seconds)
        print("into a file: %d bytes, %d status lines in %.1f s" % (len(written), len(lines), seconds))

    with tempfile.TemporaryDirectory() as folder:
        # Without any device waveOutOpen fails, and the player says so.
        empty = os.path.join(folder, "empty.conf")
        open(empty, "w").close()
        env["ALSA_CONFIG_PATH"] = empty
        result = subprocess.run([wine, args.player], stdin=subprocess.DEVNULL, capture_output=True, env=env,
                                timeout=60)
        if result.stdout != b"Error starting playback\r\n" or result.returncode == 0:
            fail("without a device: output %r, exit status %d" % (result.stdout, result.returncode))
        print("without a device: Error starting playback, exit status %d" % result.returncode)
    return 0


def wine_environment(prefix):
    env = dict(os.environ)
    env.update({"WINEPREFIX": prefix, "WINEDEBUG": "-all", "WINEARCH": "win32",
                "WINEDLLOVERRIDES": "mscoree,mshtml="})
    return env


def start_xvfb():
    """A virtual X display of the test's own: the server and its name."""
    ready, told = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(told), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                              pass_fds=[told], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(told)
    number = b""
    deadline = time.time() + 60
    while not number.endswith(b"\n") and time.time() < deadline:
        if select.select([ready], [], [], 0.5)[0]:
            piece = os.read(ready, 16)
            if not piece:
                break
            number += piece
    os.close(ready)
    if not number.strip():
        server.kill()
        fail("Xvfb did not start")
    return server, ":" + number.decode().strip()


def console_window(env, console):
    """The X window of the console that `console` (wineconsole) opened."""
    deadline = time.time() + 120
    while time.time() < deadline:
        found = subprocess.run(["xdotool", "search", "--name", r"cmd\.exe"], env=env, capture_output=True, text=True)
        if found.stdout.split():
            return found.stdout.split()[0]
        if console.poll() is not None:
            fail("the console ended before its window appeared (exit status %d)" % console.returncode)
        time.sleep(0.2)
    fail("no console window appeared")


def type_keys(env, window, *keys):
    # Sent to the window itself: no window manager is needed for the focus.
    subprocess.run(["xdotool", "key", "--window", window] + list(keys), env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_for_console(console, name):
    try:
        return console.wait(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(console.pid, signal.SIGTERM)
        fail("%s: Esc did not end the player" % name)


def mode_wine_keys(args):
    """The Windows player reads its keys from the console, which Wine's
    console gives no pipe: here it runs in a console window (wineconsole) on
    a virtual display, and xdotool types into that window. Its output goes
    into a file, through cmd's redirection; its keys still come from the
    console. Nothing here is timed: every wait is a generous limit."""
    if not os.path.exists(args.player):
        print("SKIP: %s is missing (build it with the mingw preset)" % args.player)
        return SKIP
    missing = [tool for tool in ("wine", "wineconsole", "wineserver", "Xvfb", "xdotool") if not shutil.which(tool)]
    if missing:
        print("SKIP: %s not installed: typing into the Windows player's console window needs Wine, Xvfb "
              "and xdotool (make test installs them)" % ", ".join(missing))
        return SKIP
    env = wine_environment(args.prefix)
    os.makedirs(args.prefix, exist_ok=True)
    subprocess.run(["wine", "wineboot", "-i"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=240)
    subprocess.run(["wineserver", "-w"], env=env, timeout=120)
    server, display = start_xvfb()
    env["DISPLAY"] = display
    try:
        with tempfile.TemporaryDirectory() as folder:
            shutil.copy(args.player, os.path.join(folder, "entry.exe"))
            env["ALSA_CONFIG_PATH"] = write_alsa_config(folder, os.path.join(folder, "recording.raw"), 1)
            output_path = os.path.join(folder, "out.txt")

            def console_output():
                with open(output_path, "rb") as f:
                    return f.read()

            # Keys other than Esc, cursor and function keys among them, are
            # read and ignored; Esc then ends the player with status 0.
            name = "other keys, then Esc"
            with open(os.path.join(folder, "keys.bat"), "wb") as f:
                f.write(b"@echo off\r\nentry.exe > out.txt\r\n")
            console = subprocess.Popen(["wineconsole", "cmd", "/c", "keys.bat"], cwd=folder, env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            window = console_window(env, console)
            deadline = time.time() + 120
            # The banner's lines end in CR LF, a status line in CR alone.
            while not (os.path.exists(output_path) and b"\r" in console_output().split(b"\r\n")[-1]):
                if console.poll() is not None or time.time() > deadline:
                    fail("%s: the player showed no status line (exit status %s)" % (name, console.poll()))
                time.sleep(0.2)
            type_keys(env, window, "a", "q", "space", "Return", "Up", "Down", "Left", "Right", "Home", "F1")
            time.sleep(3.0)
            if console.poll() is not None:
                fail("%s: a key other than Esc ended the player (exit status %d)" % (name, console.returncode))
            type_keys(env, window, "Escape")
            status = wait_for_console(console, name)
            if status != 0:
                fail("%s: exit status %d after Esc" % (name, status))
            shown = check_banner_and_status(console_output(), b"\r\n")
            print("%s: exit status 0 after %d status lines" % (name, len(shown)))

            # Esc typed while the console runs something else, before the
            # player starts: it waits in the console's input, the player
            # finds it on its first look and quits after one status line.
            name = "Esc before the first status line"
            os.remove(output_path)
            go = os.path.join(folder, "go")
            with open(os.path.join(folder, "early.bat"), "wb") as f:
                f.write(b"@echo off\r\n:wait\r\nif not exist go goto wait\r\nentry.exe > out.txt\r\n")
            console = subprocess.Popen(["wineconsole", "cmd", "/c", "early.bat"], cwd=folder, env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            window = console_window(env, console)
            type_keys(env, window, "Escape")
            # Time for the console to take the key in before the player starts.
            time.sleep(3.0)
            open(go, "w").close()
            status = wait_for_console(console, name)
            if status != 0:
                fail("%s: exit status %d" % (name, status))
            shown = check_banner_and_status(console_output(), b"\r\n")
            if len(shown) != 1:
                fail("%s: %d status lines instead of one" % (name, len(shown)))
            print("%s: exit status 0 after one status line" % name)
    finally:
        subprocess.run(["wineserver", "-k"], env=env, timeout=60)
        server.kill()
        server.wait()
    return 0


def make_windows_player(args, song, folder, name):
    """The packed player without a song plus the song, as the build makes
    xmplayer.exe. Returns the executable's path and its size report."""
    resource = song
    if args.pack_song:
        resource = os.path.join(folder, name + ".song")
        subprocess.run([args.pack_song, song, resource], check=True, stdout=subprocess.DEVNULL)
    exe = os.path.join(folder, name + ".exe")
    result = subprocess.run([args.exe_add_song, args.player, resource, "-o", exe, "--allow-over-limit",
                             "--plain-song", song], capture_output=True, text=True)
    if result.returncode != 0:
        fail("exe_add_song failed for %s: %s" % (song, result.stderr.strip()))
    return exe, result.stdout.strip()


def mode_wine_songs(args):
    songs_dir = args.songs
    if not os.path.isdir(songs_dir):
        print("SKIP: no shared songs at %s" % songs_dir)
        return SKIP
    if not os.path.exists(args.player):
        fail("%s is missing: build it with make windows" % args.player)
    songs = sorted(os.path.join(songs_dir, f) for f in os.listdir(songs_dir) if f.lower().endswith(".xm"))
    if not songs:
        print("SKIP: no .xm files in %s" % songs_dir)
        return SKIP
    played = 0
    with tempfile.TemporaryDirectory() as folder:
        for song in songs:
            name = os.path.splitext(os.path.basename(song))[0]
            exe, report = make_windows_player(args, song, folder, name)
            print(report)
            if os.path.getsize(exe) > LIMIT:
                print("SKIP %s: over the %d-byte limit, not played" % (name, LIMIT))
                continue
            play_args = argparse.Namespace(**vars(args))
            play_args.player, play_args.song, play_args.device_check = exe, song, False
            status = mode_wine(play_args)
            if status:
                return status
            played += 1

        # Damaged songs: the player refuses each with the loader's message. A
        # packed song is cut short, has one bit of its stream flipped, or its
        # last byte changed; a plain one loses its magic text.
        damaged_songs = []
        if args.pack_song:
            packed = os.path.join(folder, "damaged.song")
            subprocess.run([args.pack_song, songs[0], packed], check=True, stdout=subprocess.DEVNULL)
            with open(packed, "rb") as f:
                data = f.read()
            middle = len(data) // 2
            damaged_songs = [("cut in half", data[:middle]),
                             ("a bit flipped", data[:middle] + bytes([data[middle] ^ 0x10]) + data[middle + 1:]),
                             ("its last byte changed", data[:-1] + bytes([data[-1] ^ 1]))]
        else:
            with open(songs[0], "rb") as f:
                damaged_songs = [("without its magic text", b"Damaged" + f.read()[7:])]
        env = wine_environment(args.prefix)
        for what, data in damaged_songs:
            damaged = os.path.join(folder, "damaged.xm")
            with open(damaged, "wb") as f:
                f.write(data)
            exe = os.path.join(folder, "damaged.exe")
            subprocess.run([args.exe_add_song, args.player, damaged, "-o", exe, "--allow-over-limit"], check=True,
                           stdout=subprocess.DEVNULL)
            result = subprocess.run([shutil.which("wine"), exe], stdin=subprocess.DEVNULL, capture_output=True,
                                    env=env, timeout=120)
            if result.stdout != b"Error loading song\r\n" or result.returncode != 1:
                fail("damaged song (%s): output %r, exit status %d" % (what, result.stdout, result.returncode))
            print("damaged song (%s): Error loading song, exit status 1" % what)
    print("%d of %d shared songs fit and play bit for bit" % (played, len(songs)))
    return 0


def mode_size(args):
    if not os.path.exists(args.player):
        fail("%s is missing: build it with make windows" % args.player)
    size = os.path.getsize(args.player)
    print("%s: %d bytes (song %s)" % (args.player, size, embedded_song_of(args.player)))
    if size > LIMIT:
        if build_setting(args.player, "XM_ALLOW_OVER_LIMIT") in ("ON", "TRUE", "1", "YES"):
            print("%d bytes over the %d-byte limit, which its build allows (XM_ALLOW_OVER_LIMIT)" % (size - LIMIT, LIMIT))
            return 0
        fail("%d bytes over the %d-byte limit" % (size - LIMIT, LIMIT))
    print("%d bytes under the %d-byte limit" % (LIMIT - size, LIMIT))
    check_same_as_entry(args)
    return 0


def mode_rig(args):
    """Checks the test's own instruments: the pacer never drains faster than
    its rate, even right after a stall, and the comparison names each way a
    recording can go wrong."""
    import random
    rate = 40000
    with tempfile.TemporaryDirectory() as folder:
        output = os.path.join(folder, "paced.raw")
        pacer = subprocess.Popen([sys.executable, PACER, str(rate), output], stdin=subprocess.PIPE)
        feeder = subprocess.Popen(["sh", "-c", "head -c %d /dev/zero" % (4 * rate)], stdout=pacer.stdin)
        time.sleep(0.5)
        pacer.send_signal(signal.SIGSTOP)
        time.sleep(1.0)
        before = os.path.getsize(output)
        resumed = time.monotonic()
        pacer.send_signal(signal.SIGCONT)
        time.sleep(0.3)
        grown = os.path.getsize(output) - before
        elapsed = time.monotonic() - resumed
        feeder.kill()
        pacer.kill()
        feeder.wait()
        pacer.wait()
        # A pacer that catches up would hand over the second it missed at once.
        allowed = rate * elapsed + rate * 0.05
        if grown > allowed:
            fail("the pacer sent %d bytes in %.2f s after a stall, more than its rate allows (%d)"
                 % (grown, elapsed, allowed))
        print("after a 1 s stall the pacer sent %d bytes in %.2f s (rate %d/s)" % (grown, elapsed, rate))

    noise = random.Random(1)
    reference = bytes(noise.getrandbits(8) for _ in range(6 * RING_FRAMES * FRAME_BYTES))
    frames = 4 * RING_FRAMES

    def spliced(*pieces):
        data = bytearray(reference)
        for start, length, shift in pieces:
            data[start * FRAME_BYTES:(start + length) * FRAME_BYTES] = \
                reference[(start + shift) * FRAME_BYTES:(start + length + shift) * FRAME_BYTES]
        return bytes(data)

    flipped = bytearray(reference)
    flipped[123456 * FRAME_BYTES] ^= 1
    cases = [
        ("equal", reference, []),
        ("a stale block", spliced((300000, 500, -RING_FRAMES)), [("underrun", 300000, 500)]),
        ("two laps stale", spliced((250000, 884, -2 * RING_FRAMES)), [("underrun", 250000, 884)]),
        ("early, then stale", spliced((200000, 1768, RING_FRAMES), (250000, 1000, -RING_FRAMES)),
         [("early", 200000, 1768), ("underrun", 250000, 1000)]),
        ("skipped frames", reference[:200000 * FRAME_BYTES] + reference[200441 * FRAME_BYTES:],
         [("skip", 200000, 441)]),
        ("repeated frames", reference[:200441 * FRAME_BYTES] + reference[200000 * FRAME_BYTES:],
         [("repeat", 200441, 441)]),
        ("one wrong sample", bytes(flipped), [("wrong", 123456, 1)]),
    ]
    for name, recorded, expected in cases:
        found = differences(recorded, reference, frames)
        if found != expected:
            fail("%s: found %r, expected %r" % (name, found, expected))
        print("%s: %s" % (name, "; ".join(describe(*d) for d in found) or "no difference"))
    return 0


def check_same_as_entry(args):
    """The build's executable is what the song step makes from the packed
    player without a song, byte for byte: an entry made without a compiler is
    the same program."""
    if not (args.exe_add_song and args.pack_song):
        return
    song = embedded_song_of(args.player)
    nosong = os.path.join(os.path.dirname(args.player), "xmplayer_nosong.exe")
    plain = build_setting(args.player, "XM_SONG_PACKED") in ("OFF", "FALSE", "0", "NO")
    with tempfile.TemporaryDirectory() as folder:
        resource, entry = os.path.join(folder, "song.bin"), os.path.join(folder, "entry.exe")
        subprocess.run([args.pack_song] + (["--plain"] if plain else []) + [song, resource], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([args.exe_add_song, nosong, resource, "-o", entry, "--plain-song", song,
                        "--allow-over-limit"], check=True, stdout=subprocess.DEVNULL)
        with open(entry, "rb") as f, open(args.player, "rb") as g:
            if f.read() != g.read():
                fail("%s differs from the entry made from %s and the song" % (args.player, nosong))
    print("the same bytes as an entry made from xmplayer_nosong.exe and the song")


def mode_wine_imports(args):
    """The player image with an import spoiled, packed and given the song as
    the build does: its start-up code ends the process with status 1 before
    the program starts, having written nothing."""
    wine = shutil.which("wine")
    missing = windows_player_missing(args.player, wine)
    if missing:
        print("SKIP: " + missing)
        return SKIP
    with open(args.player, "rb") as f:
        image = f.read()
    env = dict(os.environ)
    env.update({"WINEPREFIX": args.prefix, "WINEDEBUG": "-all", "WINEARCH": "win32",
                "WINEDLLOVERRIDES": "mscoree,mshtml="})
    os.makedirs(args.prefix, exist_ok=True)
    subprocess.run([wine, "wineboot", "-i"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=240)
    # A name of the same length, so that the image stays as linked otherwise.
    spoils = [("a missing function", b"waveOutWrite\0", b"waveOutWritX\0"),
              ("a missing DLL", b"WINMM.DLL\0", b"WINMX.DLL\0")]
    with tempfile.TemporaryDirectory() as folder:
        # Without a sound device: the image as linked starts, and says it
        # cannot play.
        empty = os.path.join(folder, "empty.conf")
        open(empty, "w").close()
        env["ALSA_CONFIG_PATH"] = empty
        for what, name, other in [("nothing renamed", b"", b"")] + spoils:
            if name and image.count(name) != 1:
                fail("%s: %r is not in the image exactly once" % (what, name))
            spoiled = os.path.join(folder, "image.exe")
            with open(spoiled, "wb") as f:
                f.write(image.replace(name, other) if name else image)
            nosong = os.path.join(folder, "nosong.exe")
            exe = os.path.join(folder, "player.exe")
            subprocess.run([args.exe_pack, spoiled, "-o", nosong], check=True, stdout=subprocess.DEVNULL)
            subprocess.run([args.exe_add_song, nosong, args.song, "-o", exe, "--allow-over-limit"], check=True,
                           stdout=subprocess.DEVNULL)
            result = subprocess.run([wine, exe], stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=120)
            if not name:
                if result.stdout != b"Error starting playback\r\n":
                    fail("%s: output %r, exit status %d" % (what, result.stdout, result.returncode))
                print("%s: the program starts" % what)
                continue
            if result.returncode != 1 or result.stdout:
                fail("%s: output %r, exit status %d" % (what, result.stdout, result.returncode))
            print("%s: exit status 1 before the program starts" % what)
    subprocess.run(["wineserver", "-k"], env=env, timeout=60)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["play", "escape", "redirected", "no-device", "bad-song", "play-file", "arguments",
                                         "terminal", "wine", "wine-keys", "wine-songs", "wine-imports", "size", "rig",
                                         "skip"])
    parser.add_argument("--player")
    parser.add_argument("--xmrender")
    parser.add_argument("--song")
    parser.add_argument("--prefix")
    parser.add_argument("--songs", help="folder of songs (wine-songs)")
    parser.add_argument("--exe-add-song", help="the tool that puts a song into the packed player (wine-songs)")
    parser.add_argument("--exe-pack", help="the tool that packs the player image (wine-imports)")
    parser.add_argument("--pack-song", help="the tool that packs a song (wine-songs); without it songs go in plain")
    parser.add_argument("--reason", help="why the test skips (skip)")
    args = parser.parse_args()
    args.device_check = True
    if args.mode == "skip":
        print("SKIP: " + (args.reason or "nothing to test"))
        sys.exit(SKIP)
    if args.mode != "rig" and not args.player:
        parser.error("--player is needed")
    handlers = {"play": mode_play, "escape": mode_escape, "redirected": mode_redirected, "no-device": mode_no_device,
                "bad-song": mode_bad_song, "play-file": mode_play_file, "arguments": mode_arguments,
                "terminal": mode_terminal, "wine": mode_wine, "wine-keys": mode_wine_keys, "wine-songs": mode_wine_songs,
                "wine-imports": mode_wine_imports, "size": mode_size,
                "rig": mode_rig}
    sys.exit(handlers[args.mode](args) or 0)


if __name__ == "__main__":
    main()
