"""Tests of scripts/check-layers on a tiny tree of two modules, Base and App,
whose one forbidden include is App/Model/Model.h naming App/Views/View.h."""

import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
CHECK = SOURCE / "scripts" / "check-layers"
FIXTURE = SOURCE / "Tests" / "Fixtures" / "Layers"
FORBIDDEN = '#include "App/Views/View.h"\n'


def run_check(root):
    result = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)
    return result.returncode, result.stdout.splitlines()


class Tree:
    """A copy of the fixture to change."""

    def __init__(self, test):
        self.root = pathlib.Path(tempfile.mkdtemp())
        test.addCleanup(shutil.rmtree, self.root)
        shutil.copytree(FIXTURE, self.root, dirs_exist_ok=True)

    def edit(self, relative, old, new):
        path = self.root / relative
        text = path.read_text()
        assert old in text, f"{old!r} is not in {relative}"
        path.write_text(text.replace(old, new))
        return self

    def write(self, relative, text):
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return self

    def without_forbidden_include(self):
        return self.edit("App/Model/Model.h", FORBIDDEN, "")


class CheckLayersTest(unittest.TestCase):
    def test_the_fixture_fails_on_its_one_forbidden_include_only(self):
        code, lines = run_check(FIXTURE)
        self.assertEqual(code, 1)
        self.assertEqual(lines[:-1], ['App/Model/Model.h:3: forbidden include "App/Views/View.h": '
                                      'Model may not include Views, which is above it in App/LAYERS'])

    def test_without_it_the_tree_passes(self):
        tree = Tree(self).without_forbidden_include()
        self.assertEqual(run_check(tree.root), (0, ["check-layers: App, Base depend one way"]))

    def test_each_kind_of_fault_is_named_with_its_place(self):
        cases = [
            ("a module it does not use",
             lambda tree: tree.without_forbidden_include().write("Base/Values/Shown.h", '#include "App/Model/Model.h"\n'),
             'Base/Values/Shown.h:1: forbidden include "App/Model/Model.h": Base may not include App (uses: nothing)'),
            ("a peer",
             lambda tree: tree.edit("App/LAYERS", "Model\nViews", "Model Views")
                              .edit("App/Views/View.h", '#include "App/Model/Model.h"', ""),
             'App/Model/Model.h:3: forbidden include "App/Views/View.h": '
             'Model may not include Views, which is a peer of it in App/LAYERS'),
            ("a folder the rules do not list",
             lambda tree: tree.without_forbidden_include().write("App/Charts/Chart.h", "#pragma once\n"),
             "App/LAYERS: folder Charts is not listed"),
            ("a folder listed twice",
             lambda tree: tree.without_forbidden_include().edit("App/LAYERS", "Views", "Views Model"),
             "App/LAYERS:4: Model is listed twice"),
            ("a test double in a product folder",
             lambda tree: tree.without_forbidden_include().write("App/Model/Doubles.h",
                                                                 "class FakeModel final : public Model {};\n"),
             "App/Model/Doubles.h:1: declares the test double FakeModel"),
        ]
        for name, change, fault in cases:
            with self.subTest(name):
                code, lines = run_check(change(Tree(self)).root)
                self.assertEqual((code, lines[:-1]), (1, [fault]))


if __name__ == "__main__":
    unittest.main()
