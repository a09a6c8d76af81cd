#!/usr/bin/env python3
"""The layer check against small trees made for each case."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parent / "check_layers.py"

TABLE = """\
# lowest first
0: base
1: mid other
2: top
"""


def run_check(files, table=TABLE):
    """Writes `files` ({relative path: text}) and the table into a fresh tree
    and runs the check over it; returns (exit status, printed lines)."""
    with tempfile.TemporaryDirectory() as root:
        root = pathlib.Path(root)
        (root / "src").mkdir()
        (root / "src" / "LAYERS").write_text(table, encoding="utf-8")
        for relative, text in files.items():
            path = root / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        result = subprocess.run([sys.executable, str(CHECK), str(root)],
                                capture_output=True, text=True, check=False)
        return result.returncode, result.stdout.splitlines()


class LayerCheckTest(unittest.TestCase):
    def test_allowed_includes_pass(self):
        cases = {
            "own folder": {"src/mid/a.cpp": '#include "mid/b.h"\n'},
            "lower row": {"src/top/a.cpp": '#include "base/b.h"\n#include "mid/c.h"\n'},
            "nested file": {"src/top/sub/a.cpp": '#include "other/x/y.h"\n'},
            "folder outside the table": {"src/base/a.cpp": '#include "gtest/gtest.h"\n'},
            "system include": {"src/base/a.cpp": "#include <mid/b.h>\n"},
            "tests of a folder": {"tests/mid/a_test.cpp": '#include "base/b.h"\n'},
            "tests folder outside the table": {"tests/support/x.h": '#include "top/t.h"\n'},
        }
        for name, files in cases.items():
            with self.subTest(name):
                status, lines = run_check(files)
                self.assertEqual((status, lines), (0, []))

    def test_upward_and_sideways_includes_are_named(self):
        cases = {
            "upward": ({"src/base/a.cpp": '#include "top/t.h"\n'},
                       'src/base/a.cpp: includes "top/t.h" (base is row 0, top is row 2)'),
            "sideways": ({"src/mid/a.h": '#  include "other/o.h"\n'},
                         'src/mid/a.h: includes "other/o.h" (mid is row 1, other is row 1)'),
            "upward from a test": ({"tests/mid/a_test.cpp": '#include "top/t.h"\n'},
                                   'tests/mid/a_test.cpp: includes "top/t.h" (mid is row 1, top is row 2)'),
            "folder not placed": ({"src/extra/a.cpp": '#include "base/b.h"\n'},
                                  "src/extra/: not placed in src/LAYERS"),
        }
        for name, (files, expected) in cases.items():
            with self.subTest(name):
                status, lines = run_check(files)
                self.assertEqual((status, lines), (1, [expected]))

    def test_every_offending_include_is_listed(self):
        status, lines = run_check({
            "src/base/a.cpp": '#include "base/ok.h"\n#include "mid/m.h"\n#include "top/t.h"\n',
        })
        self.assertEqual(status, 1)
        self.assertEqual(lines, [
            'src/base/a.cpp: includes "mid/m.h" (base is row 0, mid is row 1)',
            'src/base/a.cpp: includes "top/t.h" (base is row 0, top is row 2)',
        ])

    def test_links_to_higher_or_sibling_folders_are_named(self):
        base = "larkspire_library(larkspire_base SOURCES b.cpp DEPS Threads::Threads)\n"
        mid = "larkspire_library(larkspire_mid\n    SOURCES m.cpp\n    DEPS larkspire_base)\n"
        other = "larkspire_library(larkspire_other SOURCES o.cpp DEPS larkspire_base)\n"
        top = "larkspire_library(larkspire_top SOURCES t.cpp DEPS larkspire_mid larkspire_other)\n"
        tree = {"src/base/CMakeLists.txt": base, "src/mid/CMakeLists.txt": mid,
                "src/other/CMakeLists.txt": other, "src/top/CMakeLists.txt": top}
        cases = {
            "each target links lower rows": ({}, []),
            "upward, as DEPS": (
                {"src/base/CMakeLists.txt": base + "larkspire_library(larkspire_base_gtk SOURCES g.cpp\n"
                                                   "    DEPS larkspire_base larkspire_top PkgConfig::GTK)\n"},
                ["src/base/CMakeLists.txt: larkspire_base_gtk links larkspire_top (base is row 0, top is row 2)"]),
            "sideways, by target_link_libraries": (
                {"src/mid/CMakeLists.txt": mid + "add_executable(tool main.cpp)  # a tool\n"
                                                 "target_link_libraries(tool PRIVATE larkspire_other)\n"},
                ["src/mid/CMakeLists.txt: tool links larkspire_other (mid is row 1, other is row 1)"]),
            "a test linking above its folder": (
                {"tests/mid/CMakeLists.txt": "larkspire_test(mid_test SOURCES t.cpp DEPS larkspire_top\n"
                                             "    LABELS mid gui)\n"},
                ["tests/mid/CMakeLists.txt: mid_test links larkspire_top (mid is row 1, top is row 2)"]),
            "a commented-out link": (
                {"src/base/CMakeLists.txt": base + "# target_link_libraries(larkspire_base larkspire_top)\n"}, []),
        }
        for name, (changes, expected) in cases.items():
            with self.subTest(name):
                status, lines = run_check({**tree, **changes})
                self.assertEqual((status, lines), (1 if expected else 0, expected))

    def test_malformed_table_is_refused(self):
        for name, table in {"no row": "base mid\n", "placed twice": "0: base\n1: base\n",
                            "empty row": "0:\n"}.items():
            with self.subTest(name):
                status, lines = run_check({"src/base/a.cpp": ""}, table)
                self.assertEqual((status, lines), (2, []))


if __name__ == "__main__":
    unittest.main()
