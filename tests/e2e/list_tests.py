# Prints the id (module.Class.method) of every test in the test_*.py files of a
# folder (the first argument; this one by default), one per line, so that the
# build can register each as a test of its own. The harness of the end-to-end
# tests is importable from any folder.
import os
import sys
import unittest

e2e = os.path.dirname(os.path.abspath(__file__))
here = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else e2e
sys.path.insert(0, e2e)
sys.path.insert(0, here)
sys.dont_write_bytecode = True


def ids(suite):
    for t in suite:
        if isinstance(t, unittest.TestSuite):
            yield from ids(t)
        else:
            yield t.id()


suite = unittest.defaultTestLoader.discover(here, pattern="test_*.py", top_level_dir=here)
for i in ids(suite):
    if i.startswith("unittest.loader."):
        sys.exit("cannot load a test module in %s: %s" % (here, i))
    print(i)
