#!/usr/bin/env python3
"""cmake/WriteBuildStamp.cmake, run as every build runs it, against a git checkout made here."""

import os
import re
import subprocess
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(ROOT, "cmake", "WriteBuildStamp.cmake")
TEMPLATE = os.path.join(ROOT, "src", "config", "build_stamp.cpp.in")


def git(repo, *args):
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid",
               GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.invalid")
    return subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True, text=True,
                          env=env).stdout.strip()


class BuildStampTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.repo = os.path.join(self.dir.name, "repo")
        self.out = os.path.join(self.dir.name, "build_stamp.cpp")
        os.mkdir(self.repo)
        git(self.repo, "init", "-q")

    def tearDown(self):
        self.dir.cleanup()

    def commit(self, text):
        with open(os.path.join(self.repo, "f"), "w") as f:
            f.write(text)
        git(self.repo, "add", "f")
        git(self.repo, "commit", "-qm", text)
        return git(self.repo, "rev-parse", "HEAD")

    def build(self, source=None, version="1.2.3"):
        subprocess.run(["cmake", f"-DSOURCE_DIR={source or self.repo}", f"-DVERSION={version}",
                        f"-DTEMPLATE={TEMPLATE}", f"-DOUTPUT={self.out}", "-P", SCRIPT],
                       check=True, capture_output=True, timeout=60)
        with open(self.out) as f:
            text = f.read()
        return {k: re.search(k + r' = "([^"]*)"', text).group(1)
                for k in ("kVersion", "kCommit", "kBuildDate")}

    def test_each_build_names_the_commit_it_was_built_from(self):
        first = self.commit("one")
        stamp = self.build()
        self.assertEqual(stamp["kCommit"], first)
        self.assertEqual(stamp["kVersion"], "1.2.3")
        self.assertRegex(stamp["kBuildDate"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

        # Nothing changed: the file is left as it is, so nothing recompiles.
        os.utime(self.out, (1, 1))
        self.assertEqual(self.build(), stamp)
        self.assertEqual(os.stat(self.out).st_mtime, 1)

        second = self.commit("two")
        self.assertEqual(self.build()["kCommit"], second)
        self.assertEqual(self.build(version="1.2.4")["kVersion"], "1.2.4")

    def test_outside_a_checkout_the_commit_is_zeros(self):
        plain = os.path.join(self.dir.name, "plain")
        os.mkdir(plain)
        self.assertEqual(self.build(source=plain)["kCommit"], "0" * 40)


if __name__ == "__main__":
    unittest.main()
