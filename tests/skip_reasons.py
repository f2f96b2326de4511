#!/usr/bin/env python3
"""Prints why each skipped test was skipped, one line per test.

ctest's summary names the tests that did not run but keeps their output to
itself, and the output is where a test says why it skipped (the songs folder
beside the repository is missing, Wine is not there, ...). This reads the
JUnit file that `ctest --output-junit` writes and prints

    skipped NAME: REASON

for each of them. The reason is the line that follows GoogleTest's
"FILE:LINE: Skipped", or the text after "SKIP: " in a script's output.
"""
import sys
import xml.etree.ElementTree as ElementTree


def reason_of(output):
    lines = output.splitlines()
    for index, line in enumerate(lines):
        if line.startswith("SKIP: "):
            return line[len("SKIP: "):].strip()
        if line.endswith(": Skipped"):
            rest = [later.strip() for later in lines[index + 1:]]
            following = next((later for later in rest if later), "")
            if following and not following.startswith("[  SKIPPED ]"):
                return following
    return None


def skipped_tests(junit_path):
    """(name, reason) of each skipped test, in the file's order."""
    found = []
    for case in ElementTree.parse(junit_path).getroot().iter("testcase"):
        skipped = case.find("skipped")
        if skipped is None and case.get("status") != "notrun":
            continue
        output = case.findtext("system-out") or ""
        reason = reason_of(output)
        if reason is None:
            how = skipped.get("message") if skipped is not None else None
            reason = "no reason in its output" + (f" ({how})" if how else "")
        found.append((case.get("name", "?"), reason))
    return found


def main(arguments):
    if not arguments:
        print("usage: skip_reasons.py JUNIT_FILE...", file=sys.stderr)
        return 2
    for path in arguments:
        try:
            tests = skipped_tests(path)
        except (OSError, ElementTree.ParseError) as error:
            print(f"skip_reasons.py: cannot read {path}: {error}", file=sys.stderr)
            return 1
        for name, reason in tests:
            print(f"skipped {name}: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
