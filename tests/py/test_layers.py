"""The include order between the source folders. A folder may include its own
headers and those of folders below it, never one beside or above it:

  base < {crypto, platform, status} < {config, pipeline} < state
       < {net, recon} < transfer < put < {tasks, init} < facade
       < {worker, gui} < tools

engine/init.h and engine/init.cpp are the layer "init" (included as
"init.h"). tools/ holds the probe, a test driver that reaches every layer.
gui/ may include only facade/ headers and base/log.h. Inside gui/ the window
families keep an order of their own, common < wizard < panel < tray: the
tray opens the control panel, which opens the wizard's proxy dialog, and
what several of them use lives in common/.

Only the log and the path helpers call each other both ways (the log's start
asks for the log folder); both live in base/, so that circle passes as
same-folder includes and needs no entry here.

Run as a script, it prints each offending line (file:line: include)."""
import os
import re
import shutil
import sys
import tempfile
import unittest

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")

ORDER = [
    ["base"],
    ["crypto", "platform", "status"],
    ["config", "pipeline"],
    ["state"],
    ["net", "recon"],
    ["transfer"],
    ["put"],
    ["tasks", "init"],
    ["facade"],
    ["worker", "gui"],
    ["tools"],
]
RANK = {folder: rank for rank, group in enumerate(ORDER) for folder in group}

# What gui/ may include besides its own headers: the facade is its one door.
GUI_ALLOWED_FOLDERS = {"facade"}
GUI_ALLOWED_FILES = {"base/log.h"}
# The order of gui/'s own folders (fshost/ is a program of its own, apart).
GUI_ORDER = ["common", "wizard", "panel", "tray"]
GUI_RANK = {folder: rank for rank, folder in enumerate(GUI_ORDER)}

TOP_DIRS = ["engine", "platform", "worker", "tools", "gui"]
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".in")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(rel):
    """The layer of a source file given by its path under the root, or None
    for a file no layer owns."""
    parts = rel.split("/")
    if parts[0] == "engine":
        if len(parts) == 2:
            return "init" if parts[1] in ("init.h", "init.cpp") else None
        return parts[1]
    return parts[0]


def target_of(name, rel, root):
    """The (layer, path) an include names, or None when the name is not
    folder-qualified and not the top-level init.h (a same-folder header, a
    generated one or a platform header found through the include path)."""
    if "/" in name:
        first = name.split("/", 1)[0]
        # A sub-folder of the file's own layer (gui/tray, platform/gui) is
        # included by its name below that layer's folder.
        parts = rel.split("/")
        own = "/".join(parts[:2] if parts[0] == "engine" else parts[:1])
        if os.path.isdir(os.path.join(root, own, first)):
            return layer_of(rel), name
        return first, name
    here = os.path.join(root, os.path.dirname(rel), name)
    if name == "init.h" and not os.path.exists(here):
        return "init", name
    # A platform header reached through the include path is still platform/'s.
    if not os.path.exists(here) and os.path.isfile(os.path.join(root, "platform", name)):
        return "platform", "platform/" + name
    return None


def gui_folder_allowed(rel, dst):
    """Whether a file under gui/ may include dst, one of gui/'s own headers."""
    parts = rel.split("/")
    src = parts[1] if len(parts) > 2 else None
    dst_folder = dst.split("/", 1)[0]
    if src not in GUI_RANK or dst_folder not in GUI_RANK:
        return True
    return GUI_RANK[dst_folder] <= GUI_RANK[src]


def allowed(src_layer, dst_layer, dst, rel=""):
    if src_layer == dst_layer:
        if src_layer == "gui" and rel.startswith("gui/"):
            return gui_folder_allowed(rel, dst)
        return True
    if src_layer == "gui":
        return dst_layer in GUI_ALLOWED_FOLDERS or dst in GUI_ALLOWED_FILES
    if src_layer not in RANK or dst_layer not in RANK:
        return False  # a new folder must first take its place in ORDER
    return RANK[dst_layer] < RANK[src_layer]


def offenders(root):
    """Every include under root that breaks the order, as
    "file:line: include" strings, sorted."""
    found = []
    for top in TOP_DIRS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
            for fn in sorted(filenames):
                if not fn.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, fn)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                src_layer = layer_of(rel)
                if src_layer is None:
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for n, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = target_of(m.group(1), rel, root)
                        if target and not allowed(src_layer, target[0], target[1], rel):
                            found.append(f"{rel}:{n}: {line.strip()}")
    return sorted(found)


class LayerTest(unittest.TestCase):
    def test_tree_keeps_the_order(self):
        bad = offenders(SRC)
        self.assertEqual(bad, [], "includes against the layer order:\n" + "\n".join(bad))


class CheckerTest(unittest.TestCase):
    """The checker itself, on a planted tree."""

    # (file, include line, whether the order allows it)
    CASES = [
        ("engine/net/a.cpp", '#include "base/log.h"', True),
        ("engine/net/a.cpp", '#include "net/net.h"', True),
        ("engine/net/a.cpp", '#include "state/state.h"', True),
        ("engine/net/a.cpp", '#include "facade/guiutil.h"', False),
        ("engine/net/a.cpp", '#include "recon/recon_walk.h"', False),  # beside, not below
        ("engine/base/a.cpp", '#include "config/opt.h"', False),
        ("engine/state/a.h", '  #  include "tasks/tasks.h"', False),
        ("engine/transfer/a.cpp", '#include "init.h"', False),
        ("engine/init.cpp", '#include "put/put.h"', True),
        ("engine/init.h", '#include "facade/guiutil.h"', False),
        ("engine/facade/a.cpp", '#include "init.h"', True),
        ("engine/facade/a.cpp", '#include "newfolder/x.h"', False),
        ("platform/a.h", '#include "config/opt.h"', False),
        ("worker/a.cpp", '#include "facade/guiutil.h"', True),
        ("tools/probe/a.cpp", '#include "tasks/tasks.h"', True),
        ("gui/a.cpp", '#include "facade/guiutil.h"', True),
        ("gui/a.cpp", '#include "base/log.h"', True),
        ("gui/a.cpp", '#include "base/util.h"', False),
        ("gui/a.cpp", '#include "state/state.h"', False),
        ("gui/tray/a.cpp", '#include "tray/x.h"', True),  # a gui sub-folder by its name
        ("gui/tray/a.cpp", '#include "status/status.h"', False),
        ("gui/tray/a.cpp", '#include "panel/x.h"', True),
        ("gui/panel/a.cpp", '#include "wizard/x.h"', True),
        ("gui/panel/a.cpp", '#include "tray/x.h"', False),  # the tray is above the panel
        ("gui/wizard/a.cpp", '#include "tray/x.h"', False),
        ("gui/wizard/a.cpp", '#include "panel/x.h"', False),
        ("gui/common/a.cpp", '#include "wizard/x.h"', False),
        ("gui/common/a.cpp", '#include "common/x.h"', True),
        ("platform/gui/a.cpp", '#include "gui/a.h"', True),  # platform/gui itself
        ("engine/net/a.cpp", '#include "sysproxy.h"', True),  # through the include path
        ("engine/net/a.cpp", '// #include "facade/guiutil.h"', True),
    ]

    def tree(self):
        root = tempfile.mkdtemp(prefix="layers-")
        self.addCleanup(shutil.rmtree, root)
        return root

    @staticmethod
    def plant(root, rel, text):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "a") as f:
            f.write(text)

    def test_cases(self):
        for rel, line, ok in self.CASES:
            with self.subTest(file=rel, line=line):
                root = self.tree()
                for folder in GUI_ORDER:  # gui/'s folders, as in the real tree
                    os.makedirs(os.path.join(root, "gui", folder), exist_ok=True)
                self.plant(root, rel, "// first line\n" + line + "\n")
                expected = [] if ok else [f"{rel}:2: {line.strip()}"]
                self.assertEqual(offenders(root), expected)

    def test_platform_header_through_the_include_path(self):
        # (file, whether it may include the platform's "platform.h")
        for rel, ok in (("engine/base/a.cpp", False), ("engine/net/a.cpp", True), ("platform/b.cpp", True)):
            with self.subTest(file=rel):
                root = self.tree()
                self.plant(root, "platform/platform.h", "// the header\n")
                self.plant(root, rel, '#include "platform.h"\n')
                self.assertEqual(offenders(root), [] if ok else [f'{rel}:1: #include "platform.h"'])

    def test_one_upward_include_in_a_copy_of_the_tree(self):
        # A copy of the real tree with one upward include planted: the check
        # names exactly that line on top of whatever the tree already has.
        root = self.tree()
        for top in TOP_DIRS:
            if os.path.isdir(os.path.join(SRC, top)):
                shutil.copytree(os.path.join(SRC, top), os.path.join(root, top))
        before = offenders(root)
        self.plant(root, "engine/base/log.cpp", '#include "facade/guiutil.h"\n')
        with open(os.path.join(root, "engine/base/log.cpp")) as f:
            n = sum(1 for _ in f)
        after = offenders(root)
        self.assertEqual(sorted(set(after) - set(before)),
                         [f'engine/base/log.cpp:{n}: #include "facade/guiutil.h"'])


if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:
        print("\n".join(offenders(SRC)))
        sys.exit(0)
    unittest.main()
