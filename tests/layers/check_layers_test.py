#!/usr/bin/env python3
"""The layering check catches each kind of wrong include planted in a small tree, names the
offending line, and passes the same tree without the plant."""

import contextlib
import io
import json
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_layers  # noqa: E402

# A tree that keeps to the rules: each layer includes itself and what it may.
CLEAN = {
    "platform/include/windows.h": "#pragma once\n",
    "platform/include/hvx/kernel.h": '#include "windows.h"\n',
    "platform/portable/hvx/text.h": "#include <string>\n",
    "platform/src/kernel/handles.h": "#include <windows.h>\n",
    "platform/src/kernel/handles.cpp": '#include "kernel/handles.h"\n#include <unistd.h>\n',
    "dmft/diag/trace.h": "#include <windows.h>\n#include <vector>\n",
    "dmft/pins/pin.cpp": '#include "diag/trace.h"\n#include "vendor/subscribertable.h"\n',
    "sim/include/hvxsim/camera.h": "#include <hvx/kernel.h>\n#include <hvx/text.h>\n",
    "sim/src/camera.cpp": '#include "hvxsim/camera.h"\n#include <nlohmann/json.hpp>\n',
    "tools/session/main.cpp": '#include <hvxsim/camera.h>\n#include "report.h"\n',
    "tools/session/report.h": "#include <hvx/kernel.h>\n",
    "tools/regtool/main.cpp": "#include <hvx/kernel.h>\n",
    "tests/dmft/pin_test.cpp": '#include "pins/pin.cpp"\n#include "kernel/handles.h"\n',
}

# (what is planted, file, line, the report expected)
PLANTED_LINES = [
    (
        "the platform reaching up into the module",
        "platform/src/kernel/handles.cpp",
        '#include "diag/trace.h"',
        'platform/src/kernel/handles.cpp:3: #include "diag/trace.h" reaches dmft/diag/trace.h: '
        "platform may include only platform/",
    ),
    (
        "the module naming the simulated world",
        "dmft/pins/pin.cpp",
        "#include <hvxsim/camera.h>",
        "dmft/pins/pin.cpp:3: #include <hvxsim/camera.h>: dmft includes only the C++ standard "
        "library and the Windows SDK's headers by <name>",
    ),
    (
        "the module using a platform helper that is not Windows API",
        "dmft/pins/pin.cpp",
        "#include <hvx/text.h>",
        "dmft/pins/pin.cpp:3: #include <hvx/text.h>: dmft includes only the C++ standard "
        "library and the Windows SDK's headers by <name>",
    ),
    (
        "the module using Linux",
        "dmft/diag/trace.h",
        "#include <unistd.h>",
        "dmft/diag/trace.h:3: #include <unistd.h>: dmft includes only the C++ standard "
        "library and the Windows SDK's headers by <name>",
    ),
    (
        "the module reaching a platform internal by a quoted path",
        "dmft/pins/pin.cpp",
        '#include "kernel/handles.h"',
        'dmft/pins/pin.cpp:3: #include "kernel/handles.h" reaches platform/src/kernel/handles.h: '
        "dmft may include only dmft/",
    ),
    (
        "the simulated world reaching into the platform's internals",
        "sim/src/camera.cpp",
        '#include "kernel/handles.h"',
        'sim/src/camera.cpp:3: #include "kernel/handles.h" reaches platform/src/kernel/handles.h: '
        "sim may include only sim/, platform/include/, platform/portable/, "
        "platform/windows/include/, platform/windows/sdk/",
    ),
    (
        "the simulated world reaching into the module",
        "sim/include/hvxsim/camera.h",
        '#include "diag/trace.h"',
        'sim/include/hvxsim/camera.h:3: #include "diag/trace.h" reaches dmft/diag/trace.h: '
        "sim may include only sim/, platform/include/, platform/portable/, "
        "platform/windows/include/, platform/windows/sdk/",
    ),
    (
        "a tool reaching into another tool",
        "tools/regtool/main.cpp",
        '#include "session/report.h"',
        'tools/regtool/main.cpp:2: #include "session/report.h" reaches tools/session/report.h: '
        "tools may include only tools/regtool/, sim/include/, platform/include/, "
        "platform/portable/, platform/windows/include/, platform/windows/sdk/",
    ),
    (
        "a tool reaching into the simulated world's sources",
        "tools/session/report.h",
        '#include "camera.cpp"',
        'tools/session/report.h:2: #include "camera.cpp" reaches sim/src/camera.cpp: '
        "tools may include only tools/session/, sim/include/, platform/include/, "
        "platform/portable/, platform/windows/include/, platform/windows/sdk/",
    ),
    (
        "a quoted include that names nothing",
        "dmft/diag/trace.h",
        '#include "diag/gone.h"',
        'dmft/diag/trace.h:3: #include "diag/gone.h": no such file in dmft\'s reach',
    ),
]

# (what is planted, the compiled source, its include flags, the report expected)
PLANTED_PATHS = [
    (
        "the module's tree on the simulated world's include path",
        "sim/src/camera.cpp",
        ["-I{root}/sim/include", "-I{root}/platform/include", "-I{root}/dmft"],
        "sim/src/camera.cpp: -I dmft/: sim may look only in sim/, platform/include/, "
        "platform/portable/, platform/windows/include/, platform/windows/sdk/",
    ),
    (
        "the platform's internals on the module's include path",
        "dmft/pins/pin.cpp",
        ["-I{root}/dmft", "-isystem", "{root}/platform/src"],
        "dmft/pins/pin.cpp: -isystem platform/src/: dmft may look only in dmft/, "
        "platform/include/, platform/portable/, platform/windows/include/, platform/windows/sdk/",
    ),
    (
        "a module header forced into a tool",
        "tools/session/main.cpp",
        ["-include", "{root}/dmft/diag/trace.h"],
        "tools/session/main.cpp: -include dmft/diag/trace.h: tools may look only in "
        "tools/session/, sim/include/, platform/include/, platform/portable/, "
        "platform/windows/include/, platform/windows/sdk/",
    ),
]


class LayerCheckTest(unittest.TestCase):
    def make_tree(self, files):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        root = Path(folder.name)
        for rel, text in files.items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return root

    def run_check(self, root, *args):
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            status = check_layers.main([str(root), *args])
        return status, out.getvalue().splitlines()

    def test_clean_tree_passes(self):
        status, lines = self.run_check(self.make_tree(CLEAN))
        self.assertEqual(status, 0, lines)

    def test_planted_include_lines_are_reported(self):
        for what, rel, line, expected in PLANTED_LINES:
            with self.subTest(what):
                files = dict(CLEAN)
                files[rel] = files[rel] + line + "\n"
                status, lines = self.run_check(self.make_tree(files))
                self.assertEqual(status, 1)
                self.assertEqual(lines, [expected])

    def test_planted_include_paths_are_reported(self):
        for what, rel, flags, expected in PLANTED_PATHS:
            with self.subTest(what):
                root = self.make_tree(CLEAN)
                arguments = ["c++", *[f.format(root=root) for f in flags], "-c", str(root / rel)]
                database = root / "compile_commands.json"
                database.write_text(
                    json.dumps([{"directory": str(root), "file": str(root / rel),
                                 "arguments": arguments}])
                )
                status, lines = self.run_check(root, "--compile-commands", str(database))
                self.assertEqual(status, 1)
                self.assertEqual(lines, [expected])

    def test_allowed_paths_and_the_build_tree_pass(self):
        root = self.make_tree(CLEAN)
        rel = "sim/src/camera.cpp"
        arguments = ["c++", f"-I{root}/sim/include", f"-I{root}/platform/include",
                     f"-I{root}/build/generated", "-I/usr/include", "-c", str(root / rel)]
        database = root / "compile_commands.json"
        database.write_text(json.dumps([{"directory": str(root), "file": str(root / rel),
                                         "arguments": arguments}]))
        status, lines = self.run_check(root, "--compile-commands", str(database))
        self.assertEqual(status, 0, lines)


if __name__ == "__main__":
    unittest.main()
