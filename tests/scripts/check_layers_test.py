#!/usr/bin/env python3
"""scripts/check-layers on small trees made for each case, and on the repository itself."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check-layers")


class Tree:
    """A repository with modules base, low and high (high uses low, low uses base)."""

    def __init__(self, root):
        self.root = root
        self.write("src/CMakeLists.txt", """
            # Modules in dependency order.
            set(TREL_MODULES
              base low high app/part)
        """)
        self.write("src/base/CMakeLists.txt", "trel_module(base SOURCES b.cpp DEPS fmt::fmt)")
        self.write("src/low/CMakeLists.txt", """
            trel_glob_module(low
              DEPS trel_base  # a comment ) that ends nothing
              TEST_DEPS trel_high)
        """)
        self.write("src/high/CMakeLists.txt", """
            trel_module(high SOURCES h.cpp
              DEPS trel_low trel_settings)
            trel_test(high SOURCES h_test.cpp DEPS trel_high trel_app_part)
        """)
        self.write("src/app/part/CMakeLists.txt", "trel_module(app_part DEPS trel_high)")
        self.write("src/base/b.hpp", "#pragma once\n")
        self.write("src/base/b.cpp", '#include "base/b.hpp"\n#include <vector>\n')
        self.write("src/low/l.hpp", '#pragma once\n#include "base/b.hpp"\n')
        self.write("src/low/sub/s.cpp", '#include "low/l.hpp"\n#include "local.hpp"\n')
        self.write("src/high/h.cpp", '#include "low/l.hpp"\n#include "base/b.hpp"\n')
        self.write("src/high/h_test.cpp", '#include "app/part/p.hpp"\n')
        self.write("src/app/part/p.hpp", '#include "high/h.hpp"\n')

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text).lstrip("\n"))

    def check(self):
        run = subprocess.run([sys.executable, SCRIPT, "--root", self.root], capture_output=True,
                             text=True, timeout=60)
        return run.returncode, run.stdout + run.stderr


class CheckLayersTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.tree = Tree(self.dir.name)

    def tearDown(self):
        self.dir.cleanup()

    def test_includes_reached_through_the_deps_pass(self):
        # high reaches base through low; a test of high reaches app/part through its test DEPS.
        code, out = self.tree.check()
        self.assertEqual(code, 0, out)
        self.assertIn("4 modules, 7 files: every include follows the DEPS", out)

    def test_a_wrong_include_fails_with_its_place(self):
        self.tree.write("src/base/b.cpp", '#include "base/b.hpp"\n#include "high/h.hpp"\n')
        self.tree.write("src/low/sub/s.cpp", '#include "app/part/p.hpp"\n')
        code, out = self.tree.check()
        self.assertEqual(code, 1, out)
        self.assertEqual(out.splitlines(), [
            'src/base/b.cpp:2: base includes "high/h.hpp" of module high, which its DEPS do '
            'not reach',
            'src/low/sub/s.cpp:1: low includes "app/part/p.hpp" of module app/part, which its '
            'DEPS do not reach',
            "check-layers: 2 fault(s)",
        ])

    def test_test_deps_do_not_widen_the_module_itself(self):
        # low's tests may use high; low's own files may not.
        self.tree.write("src/low/l_test.cpp", '#include "high/h.hpp"\n')
        self.assertEqual(self.tree.check()[0], 0)
        self.tree.write("src/low/l.cpp", '#include "high/h.hpp"\n')
        code, out = self.tree.check()
        self.assertEqual(code, 1, out)
        self.assertIn('src/low/l.cpp:1: low includes "high/h.hpp"', out)

    def test_modules_that_name_each_other_fail(self):
        self.tree.write("src/low/CMakeLists.txt", "trel_glob_module(low DEPS trel_base trel_high)")
        code, out = self.tree.check()
        self.assertEqual(code, 1, out)
        self.assertIn("src/low/CMakeLists.txt: low names high in its DEPS, and the two name each "
                      "other, but high does not come before it in src/CMakeLists.txt", out)

    def test_a_new_module_is_read_from_its_own_cmake_file(self):
        self.tree.write("src/CMakeLists.txt", "set(TREL_MODULES base low high app/part new)")
        self.tree.write("src/new/CMakeLists.txt", "trel_module(new SOURCES n.cpp DEPS trel_base)")
        self.tree.write("src/new/n.cpp", '#include "base/b.hpp"\n#include "low/l.hpp"\n')
        code, out = self.tree.check()
        self.assertEqual(code, 1, out)
        self.assertIn('src/new/n.cpp:2: new includes "low/l.hpp" of module low', out)

    def test_deps_held_in_a_variable_cannot_be_checked(self):
        self.tree.write("src/high/CMakeLists.txt", "trel_module(high DEPS ${everything})")
        code, out = self.tree.check()
        self.assertEqual(code, 1, out)
        self.assertIn("src/high/CMakeLists.txt: DEPS must be named, not ${everything}", out)

    def test_includes_in_other_spellings_are_checked(self):
        # An angle-bracket include and one relative to the including file's folder name the same
        # headers as the quoted form; the relative one is resolved before its module is looked up.
        self.tree.write("src/base/b2.cpp", "#include <high/h.hpp>\n")
        self.tree.write("src/low/sub/r.cpp", '#include "../../high/h.hpp"\n#include "../l.hpp"\n')
        self.tree.write("src/high/h.hpp", "#pragma once\n")
        self.tree.write("src/high/near.hpp", "#pragma once\n")
        self.tree.write("src/low/sub/base/b.hpp", "#pragma once\n")
        self.tree.write("src/low/sub/s2.cpp", '#include "base/b.hpp"\n')  # the file beside it
        code, out = self.tree.check()
        self.assertEqual(code, 1, out)
        self.assertEqual(out.splitlines(), [
            'src/base/b2.cpp:1: base includes "high/h.hpp" of module high, which its DEPS do not '
            'reach',
            'src/low/sub/r.cpp:1: low includes "../../high/h.hpp" of module high, which its DEPS '
            'do not reach',
            "check-layers: 2 fault(s)",
        ])

    def test_programs_under_tools_are_checked_against_what_they_link(self):
        self.tree.write("tools/sim/CMakeLists.txt", """
            add_executable(sim main.cpp)
            target_link_libraries(sim PRIVATE trel_low fmt::fmt)
        """)
        self.tree.write("tools/sim/main.cpp", '#include "low/l.hpp"\n#include "base/b.hpp"\n')
        self.assertEqual(self.tree.check()[0], 0)
        self.tree.write("tools/sim/extra.cpp", '#include <cstdio>\n#include "high/h.hpp"\n')
        code, out = self.tree.check()
        self.assertEqual(code, 1, out)
        self.assertIn('tools/sim/extra.cpp:2: tools/sim includes "high/h.hpp" of module high, '
                      "which its DEPS do not reach", out)

    def test_only_the_factory_includes_a_driver(self):
        self.tree.write("src/CMakeLists.txt", """
            set(TREL_MODULES base low high app/part
              sms sms/util sms/drv sms/clientutil agent)
        """)
        self.tree.write("src/sms/CMakeLists.txt", "trel_module(sms DEPS trel_base)")
        self.tree.write("src/sms/util/CMakeLists.txt", "trel_module(sms_util DEPS trel_sms)")
        self.tree.write("src/sms/drv/CMakeLists.txt",
                        "trel_module(sms_drv DEPS trel_sms_util)\n"
                        "trel_test(sms_drv SOURCES d_test.cpp DEPS trel_sms_drv)")
        self.tree.write("src/sms/clientutil/CMakeLists.txt",
                        "trel_module(sms_clientutil DEPS trel_sms_drv)")
        self.tree.write("src/agent/CMakeLists.txt", "trel_module(agent DEPS trel_sms_clientutil)")
        self.tree.write("src/sms/drv/d.hpp", '#include "sms/util/u.hpp"\n')
        self.tree.write("src/sms/drv/d_test.cpp", '#include "sms/drv/d.hpp"\n')
        self.tree.write("src/sms/clientutil/f.cpp", '#include "sms/drv/d.hpp"\n')
        self.tree.write("src/agent/a.cpp", '#include "sms/clientutil/f.hpp"\n'
                                           '#include "sms/util/u.hpp"\n')
        code, out = self.tree.check()
        self.assertEqual(code, 0, out)
        self.tree.write("src/agent/a_test.cpp", '#include "sms/drv/d.hpp"\n')
        code, out = self.tree.check()
        self.assertEqual(code, 1, out)
        self.assertIn('src/agent/a_test.cpp:1: agent includes "sms/drv/d.hpp" of the driver '
                      "sms/drv; only sms/clientutil may", out)

    def test_the_repository_itself_passes(self):
        run = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
