#!/usr/bin/env python3
"""scripts/tidy on a small tree with its own compile commands: what it checks, and its cache."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "tidy")

# One cheap check that a header alone can set off: a typedef where `using` would do.
CONFIG = """
Checks: '-*,modernize-use-using'
WarningsAsErrors: '*'
HeaderFilterRegex: '/(src|tools|tests|bench)/'
"""


class Tree:
    """src/a.cpp (including src/a.hpp), tests/t_test.cpp and a generated build/gen.cpp."""

    def __init__(self, root):
        self.root = root
        self.write(".clang-tidy", CONFIG)
        self.write("src/a.hpp", "#pragma once\nusing Count = int;\n")
        self.write("src/a.cpp", '#include "a.hpp"\nCount one() { return 1; }\n')
        self.write("tests/t_test.cpp", "int two() { return 2; }\n")
        self.write("build/gen.cpp", "typedef int Generated;\n")
        units = [
            {"directory": os.path.join(root, "build"), "file": os.path.join(root, rel),
             "command": f"c++ -std=c++20 -I{root}/src -o {rel}.o -c {os.path.join(root, rel)}"}
            for rel in ("src/a.cpp", "tests/t_test.cpp", "build/gen.cpp")
        ]
        self.write("build/compile_commands.json", json.dumps(units))

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text).lstrip("\n"))

    def tidy(self, ci=False):
        env = dict(os.environ, CI="true" if ci else "")
        run = subprocess.run([sys.executable, SCRIPT, "build", "--root", self.root, "-j", "2"],
                             capture_output=True, text=True, timeout=120, env=env)
        return run.returncode, run.stdout + run.stderr


class TidyTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.tree = Tree(self.dir.name)

    def tearDown(self):
        self.dir.cleanup()

    def assertSummary(self, out, line):
        self.assertEqual(out.splitlines()[-1], line, out)

    def test_sources_and_tests_are_checked_and_generated_files_are_not(self):
        code, out = self.tree.tidy()
        self.assertEqual(code, 0, out)
        self.assertSummary(out, "tidy: 2 files (0 unchanged since a clean run), 0 with warnings")
        self.tree.write("tests/t_test.cpp", "typedef long Wide;\n")
        code, out = self.tree.tidy()
        self.assertEqual(code, 1, out)
        self.assertIn("== tests/t_test.cpp\n", out)
        self.assertIn("t_test.cpp:1:1: error: use 'using' instead of 'typedef'", out)
        self.assertSummary(out, "tidy: 2 files (1 unchanged since a clean run), 1 with warnings")

    def test_a_clean_result_is_reused_until_what_it_depends_on_changes(self):
        self.assertEqual(self.tree.tidy()[0], 0)
        code, out = self.tree.tidy()
        self.assertSummary(out, "tidy: 2 files (2 unchanged since a clean run), 0 with warnings")
        # A header that the file includes.
        self.tree.write("src/a.hpp", "#pragma once\ntypedef int Count;\n")
        code, out = self.tree.tidy()
        self.assertEqual(code, 1, out)
        self.assertIn("a.hpp:2:1: error: use 'using'", out)
        # A comment alone: the NOLINT that silenced the warning goes.
        self.tree.write("src/a.hpp", "#pragma once\ntypedef int Count;  // NOLINT\n")
        self.assertEqual(self.tree.tidy()[0], 0)
        self.tree.write("src/a.hpp", "#pragma once\ntypedef int Count;  // no longer silenced\n")
        self.assertEqual(self.tree.tidy()[0], 1)
        # The checks.
        self.tree.write("src/a.hpp", "#pragma once\ntypedef int Count;  // NOLINT\n")
        self.assertEqual(self.tree.tidy()[0], 0)
        self.tree.write(".clang-tidy", CONFIG.replace("WarningsAsErrors", "# a new setting\n"
                                                      "WarningsAsErrors"))
        code, out = self.tree.tidy()
        self.assertSummary(out, "tidy: 2 files (0 unchanged since a clean run), 0 with warnings")

    def test_the_cache_keeps_only_the_results_of_the_last_run(self):
        cache = os.path.join(self.tree.root, "build", "tidy-cache")
        self.tree.tidy()
        first = set(os.listdir(cache))
        self.assertEqual(len(first), 2)
        self.tree.write("src/a.cpp", '#include "a.hpp"\nCount one() { return 11; }\n')
        self.tree.tidy()
        second = set(os.listdir(cache))
        self.assertEqual(len(second), 2)
        self.assertEqual(len(first & second), 1, "the test file's result stays, a.cpp's is new")

    def test_ci_neither_reads_nor_writes_the_cache(self):
        self.assertEqual(self.tree.tidy()[0], 0)
        code, out = self.tree.tidy(ci=True)
        self.assertSummary(out, "tidy: 2 files (0 unchanged since a clean run), 0 with warnings")
        fresh = Tree(tempfile.mkdtemp(dir=self.dir.name))
        self.assertEqual(fresh.tidy(ci=True)[0], 0)
        self.assertFalse(os.path.exists(os.path.join(fresh.root, "build", "tidy-cache")))

    def test_a_missing_compile_database_is_reported(self):
        os.remove(os.path.join(self.tree.root, "build", "compile_commands.json"))
        code, out = self.tree.tidy()
        self.assertEqual(code, 2)
        self.assertIn("build/compile_commands.json is missing; configure the build first", out)


if __name__ == "__main__":
    unittest.main()
