#!/usr/bin/env python3
"""scripts/tidy-clean on a small CMake project built with ninja, copied to two places."""

import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(ROOT, "scripts", "tidy-clean")
PROJECT = {
    "CMakeLists.txt": "cmake_minimum_required(VERSION 3.20)\nproject(t CXX)\n"
                      "add_library(t STATIC a.cpp b.cpp)\n",
    "a.hpp": "#include <cstdint>\nint32_t A();\n",
    "a.cpp": '#include "a.hpp"\nint32_t A() { return 1; }\n',
    "b.cpp": "int B() { return 2; }\n",
    ".clang-tidy": "Checks: '-*,bugprone-*'\n",
    "scripts/tidy": "#!/bin/sh\n",
}


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class Checkout:
    """A copy of the project with the script in its scripts/, configured and built in build/."""

    def __init__(self, where):
        self.dir = where
        for name, text in PROJECT.items():
            write(os.path.join(where, name), text)
        shutil.copy(SCRIPT, os.path.join(where, "scripts", "tidy-clean"))
        self.build = os.path.join(where, "build")

    def configure(self):
        subprocess.run(["cmake", "-S", self.dir, "-B", self.build, "-G", "Ninja",
                        "-DCMAKE_CXX_COMPILER=clang++", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"],
                       check=True, capture_output=True)

    def make(self):
        self.configure()
        subprocess.run(["ninja", "-C", self.build], check=True, capture_output=True)

    def run(self, command, *flags):
        return subprocess.run([os.path.join(self.dir, "scripts", "tidy-clean"), command, self.build,
                               "\\.cpp$", *flags], check=True, capture_output=True,
                              text=True).stdout

    def pending(self):
        return sorted(os.path.basename(line) for line in self.run("pending").split())


class TidyCleanTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.one = Checkout(os.path.join(self.tmp.name, "one"))
        self.one.make()

    def tearDown(self):
        self.tmp.cleanup()

    def test_a_recorded_source_is_checked_again_only_when_something_it_reads_changes(self):
        self.assertEqual(self.one.pending(), ["a.cpp", "b.cpp"])
        self.one.run("record")
        self.assertEqual(self.one.pending(), [])
        write(os.path.join(self.one.dir, "a.hpp"),
              "#include <cstdint>\nint32_t A();  // changed\n")
        self.one.make()
        self.assertEqual(self.one.pending(), ["a.cpp"])
        self.one.run("record")
        write(os.path.join(self.one.dir, ".clang-tidy"), "Checks: '-*,performance-*'\n")
        self.assertEqual(self.one.pending(), ["a.cpp", "b.cpp"])

    def test_a_source_not_built_yet_is_always_checked(self):
        self.one.run("record")
        write(os.path.join(self.one.dir, "c.cpp"), "int C() { return 3; }\n")
        write(os.path.join(self.one.dir, "CMakeLists.txt"),
              PROJECT["CMakeLists.txt"].replace("b.cpp)", "b.cpp c.cpp)"))
        self.one.configure()
        self.assertEqual(self.one.pending(), ["c.cpp"])

    def test_the_checkouts_list_serves_another_checkout_at_another_path(self):
        self.one.run("record", "--checkout")
        # Under /var/tmp when there is one: its path sorts after the system headers', where the
        # first checkout's (below /tmp) sorts before them.
        where = tempfile.mkdtemp(dir="/var/tmp" if os.path.isdir("/var/tmp") else None)
        self.addCleanup(shutil.rmtree, where)
        other = Checkout(os.path.join(where, "two"))
        shutil.copy(os.path.join(self.one.dir, ".tidy-clean"), other.dir)
        other.make()
        self.assertEqual(other.pending(), [])
        write(os.path.join(other.dir, "b.cpp"), "int B() { return 4; }\n")
        other.make()
        self.assertEqual(other.pending(), ["b.cpp"])


if __name__ == "__main__":
    unittest.main()
