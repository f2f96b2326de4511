#!/usr/bin/env python3
"""Copies standard input to a file at a steady byte rate, as a sound card's
clock takes samples: never faster than the rate, and after a stall (a
loaded machine can hold this process back for a while) on at the same rate,
with no burst to catch up. It also keeps the pipe in front of it short, so
the device holds little more than a card's own buffer.

Usage: pace.py BYTES_PER_SECOND OUTPUT
"""

import fcntl
import os
import sys
import time

F_SETPIPE_SZ = 1031  # Linux fcntl: the capacity of a pipe
TICK = 0.005  # seconds of the rate moved per write


def main():
    rate = int(sys.argv[1])
    chunk = max(4, int(rate * TICK) // 4 * 4)
    try:
        fcntl.fcntl(0, F_SETPIPE_SZ, 4096)
    except OSError:
        pass  # not a pipe, or a system that keeps its size: only less like a card
    with open(sys.argv[2], "wb", buffering=0) as out:
        start = time.monotonic()
        sent = 0
        while True:
            data = os.read(0, chunk)
            if not data:
                break
            out.write(data)
            sent += len(data)
            now = time.monotonic()
            due = start + sent / rate
            if due > now:
                time.sleep(due - now)
            elif now - due > 4 * TICK:
                # Held back: the clock goes on from here, it does not race.
                start = now - sent / rate


if __name__ == "__main__":
    main()
