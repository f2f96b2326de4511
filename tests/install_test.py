#!/usr/bin/env python3
"""Installs the build into a folder of its own and checks what arrives: the
programs a user runs and their manual pages, nothing else. Each page must
render without warnings and describe every option its program's --help
names."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

EXPECTED = {
    "bin/exe_add_song",
    "bin/xmpack",
    "bin/xmplayer",
    "bin/xmrender",
    "share/man/man1/xmpack.1",
    "share/man/man1/xmplayer.1",
    "share/man/man1/xmrender.1",
}


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def installed_files(prefix):
    found = set()
    for folder, _, names in os.walk(prefix):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), prefix))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as prefix:
        result = subprocess.run(["cmake", "--install", args.build, "--prefix", prefix],
                                capture_output=True, text=True)
        if result.returncode != 0:
            fail("cmake --install failed: " + result.stdout + result.stderr)
        found = installed_files(prefix)
        if found != EXPECTED:
            fail("installed %s; missing %s, unexpected %s"
                 % (sorted(found), sorted(EXPECTED - found), sorted(found - EXPECTED)))
        for program in ("xmpack", "xmplayer", "xmrender"):
            binary = os.path.join(prefix, "bin", program)
            page = os.path.join(prefix, "share/man/man1", program + ".1")
            for flag in ("--help", "--version"):
                run = subprocess.run([binary, flag], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                     timeout=30)
                if run.returncode != 0 or not run.stdout or run.stderr:
                    fail("%s %s: status %d, stdout %r, stderr %r"
                         % (program, flag, run.returncode, run.stdout[:200], run.stderr))
            help_text = subprocess.run([binary, "--help"], capture_output=True, text=True).stdout
            options = set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", help_text))
            if shutil.which("groff"):
                rendered = subprocess.run(["groff", "-man", "-Tutf8", "-ww", page], capture_output=True,
                                          text=True, env=dict(os.environ, LC_ALL="C.UTF-8"))
                if rendered.returncode != 0 or rendered.stderr:
                    fail("%s does not render cleanly: %s" % (page, rendered.stderr))
                # Overstrike bold and hyphenation as a terminal shows them.
                text = re.sub(r".\x08", "", rendered.stdout).replace("\u2010", "-")
            else:
                print("note: groff is missing; %s checked as roff source only" % page)
                with open(page) as f:
                    text = f.read().replace("\\-", "-")
            missing = sorted(o for o in options if o not in text)
            if missing:
                fail("%s does not describe %s" % (page, ", ".join(missing)))
            print("%s: installed with its manual page, which names %s" % (program, ", ".join(sorted(options))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
