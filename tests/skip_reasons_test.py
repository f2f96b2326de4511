#!/usr/bin/env python3
"""The skip reasons that `make test` prints under ctest's summary, read from
a JUnit file shaped as ctest writes it."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import skip_reasons  # noqa: E402

JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="5" failures="0" disabled="0" skipped="4">
  <testcase name="demo_song_test" status="run">
    <system-out>[ RUN      ] DemoSong.Plays
/x/demo_song_test.cpp:10: Skipped is not this
[       OK ] DemoSong.Plays (1 ms)
SKIP: nor this, in a test that ran
</system-out>
  </testcase>
  <testcase name="loader_test_shared_songs" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>[ RUN      ] Loader.SharedSongs
/x/loader_test.cpp:566: Skipped
no shared songs in /x/../shared/songs &amp; no more
[  SKIPPED ] Loader.SharedSongs (0 ms)
</system-out>
  </testcase>
  <testcase name="wine_songs" status="notrun">
    <skipped message="SKIP_RETURN_CODE=77"/>
    <system-out>checking
SKIP: no shared songs at /x/../shared/songs
</system-out>
  </testcase>
  <testcase name="gtest_skip_without_message" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>/x/a_test.cpp:3: Skipped

[  SKIPPED ] A.B (0 ms)
</system-out>
  </testcase>
  <testcase name="silent" status="notrun">
    <skipped message="SKIP_RETURN_CODE=77"/>
  </testcase>
</testsuite>
"""


class SkipReasons(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.path = os.path.join(folder.name, "junit.xml")
        with open(self.path, "w") as out:
            out.write(JUNIT)

    def test_each_skipped_test_with_its_reason_and_only_those(self):
        self.assertEqual(skip_reasons.skipped_tests(self.path), [
            ("loader_test_shared_songs", "no shared songs in /x/../shared/songs & no more"),
            ("wine_songs", "no shared songs at /x/../shared/songs"),
            ("gtest_skip_without_message", "no reason in its output (SKIP_REGULAR_EXPRESSION_MATCHED)"),
            ("silent", "no reason in its output (SKIP_RETURN_CODE=77)"),
        ])

    def test_one_line_per_skipped_test_and_failure_on_an_unreadable_file(self):
        script = os.path.join(HERE, "skip_reasons.py")
        run = subprocess.run([sys.executable, script, self.path], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stdout.splitlines()[1], "skipped wine_songs: no shared songs at /x/../shared/songs")
        self.assertEqual(len(run.stdout.splitlines()), 4)
        truncated = self.path + ".truncated"
        with open(truncated, "w") as out:
            out.write(JUNIT[:200])
        for unreadable in [truncated, self.path + ".missing"]:
            run = subprocess.run([sys.executable, script, unreadable], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1, unreadable)
            self.assertIn("cannot read", run.stderr)

if __name__ == "__main__":
    unittest.main()
