"""Runs the service emulator's own tests (tools/service/tests) under CTest."""
import os
import sys
import unittest

src = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
tests = os.path.join(src, "tools", "service", "tests")
sys.path.insert(0, tests)
suite = unittest.defaultTestLoader.discover(tests, pattern="test_*.py", top_level_dir=tests)
result = unittest.TextTestRunner(verbosity=1).run(suite)
sys.exit(0 if result.wasSuccessful() else 1)
