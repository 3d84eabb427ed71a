"""The GUI's place in the tree: GUI sources reach the engine only through
the facade (engine/facade/*.h) and the log (engine/base/log.h), and the
engine never includes the GUI toolkit."""
import os
import re
import shutil
import tempfile
import unittest

SOURCE = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
SOURCES = (".h", ".hpp", ".cpp", ".cc")


def sources(root):
    for dirpath, _, files in os.walk(root):
        for name in sorted(files):
            if name.endswith(SOURCES):
                yield os.path.join(dirpath, name)


def includes(path):
    with open(path, errors="replace") as f:
        return INCLUDE.findall(f.read())


def gui_faults(src):
    """(file, include) of every GUI source that includes an engine header
    other than the facade's and the log's."""
    engine = os.path.join(src, "engine")
    faults = []
    for path in sources(os.path.join(src, "gui")):
        for inc in includes(path):
            if not os.path.isfile(os.path.join(engine, inc)):
                continue  # the GUI's own, the platform layer's, the toolkit's, the system's
            if re.fullmatch(r"facade/[^/]+\.h", inc) or inc == "base/log.h":
                continue
            faults.append((os.path.relpath(path, src), inc))
    return faults


def toolkit_in_engine(src):
    """(file, include) of every engine or non-GUI platform source that
    includes the GUI toolkit."""
    found = []
    for top in ("engine", "platform"):
        for path in sources(os.path.join(src, top)):
            if f"{os.sep}platform{os.sep}gui{os.sep}" in path:
                continue
            found += [(os.path.relpath(path, src), inc) for inc in includes(path) if inc.startswith("wx/")]
    return found


class LayoutCase(unittest.TestCase):
    def test_tree_keeps_the_rule(self):
        self.assertEqual([], gui_faults(SOURCE))
        self.assertEqual([], toolkit_in_engine(SOURCE))

    def test_rule_sees_a_fault(self):
        src = tempfile.mkdtemp(dir=os.environ.get("ZELVO_TEST_TMP"))
        self.addCleanup(shutil.rmtree, src, ignore_errors=True)
        for rel in ("engine/facade/guiutil.h", "engine/base/log.h", "engine/state/state.h", "gui/tray/app.h",
                    "engine/init.h"):
            os.makedirs(os.path.dirname(os.path.join(src, rel)), exist_ok=True)
            open(os.path.join(src, rel), "w").close()
        with open(os.path.join(src, "gui/tray/app.cpp"), "w") as f:
            f.write('#include "tray/app.h"\n#include "facade/guiutil.h"\n#include "base/log.h"\n'
                    '#include <wx/app.h>\n#include "state/state.h"\n  #  include <init.h>\n')
        self.assertEqual([("gui/tray/app.cpp", "state/state.h"), ("gui/tray/app.cpp", "init.h")], gui_faults(src))
        with open(os.path.join(src, "engine/state/state.cpp"), "w") as f:
            f.write("#include <wx/string.h>\n")
        self.assertEqual([("engine/state/state.cpp", "wx/string.h")], toolkit_in_engine(src))


if __name__ == "__main__":
    unittest.main()
