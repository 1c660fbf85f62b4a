#!/usr/bin/env python3
"""The combined-build grouping: which sources may share a group, and that no group lets one
source's own names meet another's."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "cmake", "unity_groups.py")


def groups(files, size=8):
    """Writes the sources, runs the grouping, answers {name: group or None}."""
    with tempfile.TemporaryDirectory() as d:
        paths = []
        for name, text in files.items():
            p = os.path.join(d, name)
            with open(p, "w") as f:
                f.write(text)
            paths.append(p)
        out = subprocess.run([sys.executable, SCRIPT, str(size), *paths], check=True, capture_output=True,
                             text=True).stdout
        result = {}
        for line in out.splitlines():
            g, p = line.split("\t")
            result[os.path.basename(p)] = None if g == "-" else int(g)
        return result


PARTNER = '#include "b.hpp"\nnamespace quillora::partner {\nnamespace {\nint kTarget = 1;\n}\n}  // namespace quillora::partner\n'


class WhatMayBeCombined(unittest.TestCase):
    # (case, source, may share a group with PARTNER)
    CASES = [
        ("a named namespace with its own helpers",
         '#include <string>\nnamespace quillora::a {\nnamespace {\nint kTarget = 2;\n}\nint f() { return kTarget; }\n}\n', True),
        ("a namespace alias to a standard namespace",
         "namespace fs = std::filesystem;\nnamespace quillora::a {\nint f();\n}\n", True),
        ("braces and keywords inside comments and literals",
         'namespace quillora::a {\n// } static int x;\n/* } */ const char* s = "}{ namespace {";\n'
         "char c = '}';\nconst char* r = R\"x(} static)x\";\nint n = 1'000;\n}\n", True),
        ("an anonymous namespace at file scope", "namespace {\nint kTarget = 2;\n}\nnamespace quillora::a {}\n", False),
        ("a static at file scope", "static int kTarget = 2;\nnamespace quillora::a {}\n", False),
        ("a using-directive at file scope", "using namespace std;\nnamespace quillora::a {}\n", False),
        ("a type at file scope", "struct Row { int x; };\nnamespace quillora::a {}\n", False),
        ("a declaration after the namespace closes",
         "namespace quillora::a {\nint f();\n}\nnamespace {\nint g;\n}\n", False),
        ("a macro", "#define CHECK(x) x\nnamespace quillora::a {}\n", False),
        ("an included table", '#include "table.inc"\nnamespace quillora::a {}\n', False),
        ("no namespace at all", "int main() { return 0; }\n", False),
        ("the same namespace", "namespace quillora::partner {\nnamespace {\nint kTarget = 2;\n}\n}\n", False),
        ("a namespace that encloses the other's", "namespace quillora {\nint f();\n}\n", False),
        ("a namespace inside the other's", "namespace quillora::partner::inner {\nint f();\n}\n", False),
        ("a qualified name into the other's namespace", "namespace quillora::a {\nint f() { return partner::g(); }\n}\n",
         False),
        ("a using-directive of the other's namespace",
         "namespace quillora::a {\nusing namespace quillora::partner;\n}\n", False),
        ("an alias of the other's namespace", "namespace quillora::a {\nnamespace p = quillora::partner;\n}\n", False),
        ("the same alias to another namespace", "namespace fs = boost::filesystem;\nnamespace quillora::a {}\n", False),
    ]

    def test_cases(self):
        for case, text, combined in self.CASES:
            with self.subTest(case):
                partner = PARTNER
                if "alias to another" in case:
                    partner = "namespace fs = std::filesystem;\n" + PARTNER
                g = groups({"a.cpp": text, "partner.cpp": partner})
                if combined:
                    self.assertIsNotNone(g["a.cpp"])
                    self.assertEqual(g["a.cpp"], g["partner.cpp"])
                else:
                    self.assertTrue(g["a.cpp"] is None or g["a.cpp"] != g["partner.cpp"], g)


class Groups(unittest.TestCase):
    def test_sources_of_one_namespace_never_share_a_group_and_groups_keep_their_size(self):
        files = {}
        for ns in range(6):
            for k in range(3):
                files[f"s{ns}_{k}.cpp"] = f"namespace quillora::n{ns} {{\nnamespace {{\nint kTarget = {k};\n}}\n}}\n"
        g = groups(files, size=4)
        members = {}
        for name, group in g.items():
            self.assertIsNotNone(group, name)
            members.setdefault(group, []).append(name)
        for group, names in members.items():
            self.assertLessEqual(len(names), 4)
            spaces = [n.split("_")[0] for n in names]
            self.assertEqual(len(spaces), len(set(spaces)), names)

    def test_a_source_that_fits_no_group_is_compiled_alone(self):
        g = groups({"a.cpp": "namespace quillora::a {}\n", "b.cpp": "namespace quillora::a {}\n"})
        self.assertEqual(g, {"a.cpp": None, "b.cpp": None})


if __name__ == "__main__":
    unittest.main()
