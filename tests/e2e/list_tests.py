# Prints the id (module.Class.method) of every test in the test_*.py files of a
# folder (the first argument; this one by default), one per line (with
# --both-windows only those that hold for every window), so that the
# build can register each as a test of its own. The harness of the end-to-end
# tests is importable from any folder.
import os
import sys
import unittest

e2e = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
# --both-windows: only the tests marked to hold for every window (harness.both_windows).
only_both = "--both-windows" in args
args = [a for a in args if a != "--both-windows"]
here = os.path.abspath(args[0]) if args else e2e
sys.path.insert(0, e2e)
sys.path.insert(0, here)
sys.dont_write_bytecode = True


def ids(suite):
    for t in suite:
        if isinstance(t, unittest.TestSuite):
            yield from ids(t)
        elif not only_both or getattr(getattr(t, t._testMethodName, None), "both_windows", False) \
                or getattr(type(t), "both_windows", False):
            yield t.id()


suite = unittest.defaultTestLoader.discover(here, pattern="test_*.py", top_level_dir=here)
for i in ids(suite):
    if i.startswith("unittest.loader."):
        sys.exit("cannot load a test module in %s: %s" % (here, i))
    print(i)
