#!/usr/bin/env python3
"""Copies a packed song with one bit of its stream flipped, half way in."""
import sys

data = bytearray(open(sys.argv[1], "rb").read())
data[len(data) // 2] ^= 0x10
open(sys.argv[2], "wb").write(data)
