# Prints the id (module.Class.method) of every wizard-level bad-input test, one
# per line, so that the build can register each as a test of its own.
import os
import sys
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "e2e"))  # the harness of the end-to-end tests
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
        sys.exit("cannot load a wizard bad-input test module: %s" % i)
    print(i)
