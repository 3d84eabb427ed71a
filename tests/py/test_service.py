"""Runs the service emulator's own tests (tools/service/tests) under CTest:
the stage file named as the argument (test_s2.py), or every stage."""
import os
import sys
import unittest

src = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
tests = os.path.join(src, "tools", "service", "tests")
sys.path.insert(0, tests)
pattern = sys.argv[1] if len(sys.argv) > 1 else "test_*.py"
suite = unittest.defaultTestLoader.discover(tests, pattern=pattern, top_level_dir=tests)
result = unittest.TextTestRunner(verbosity=1).run(suite)
sys.exit(0 if result.wasSuccessful() and result.testsRun else 1)
