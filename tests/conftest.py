import atexit
import gc
import os
import shutil
import signal
import tempfile

import pytest

# The simulated devices keep their settings between processes; the suite
# (and every command it runs) keeps them in a folder of its own.
_STATE = tempfile.mkdtemp(prefix="kelosim-tests-")
os.environ["KELOSIM_STATE_DIR"] = _STATE
atexit.register(shutil.rmtree, _STATE, True)

import kelosdk.kelo as kelo
from kelosdk.standin import sim as _sim

pytest_plugins = ["pytester"]  # runs users' test files against the installed plugin


@pytest.fixture
def sim():
    """The simulated library, reset, recording calls."""
    gc.collect()  # an earlier test's Device left in a reference cycle would still take deliveries
    s = _sim()
    s.reset()
    s.record(True)
    yield s
    s.reset()
    s.record(False)


@pytest.fixture
def dev(sim):
    """A Device on the simulated library, not opened."""
    d = kelo.Device()
    yield d
    try:
        if d.isOpened():
            d.close()
    except Exception:
        pass
    d.finalize()
    del d
    gc.collect()


@pytest.fixture
def opened(dev, sim):
    """A Device with the default simulated device open."""
    dev.open(dev.enumerate()[0].connectionString)
    sim.clear_calls()
    return dev


def _sigint_default():
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.fixture
def interruptible():
    """Keyword arguments of subprocess.run/Popen for a child that must be
    interruptible by SIGINT (Ctrl-C, KeyboardInterrupt sent to the main
    thread) even when the suite runs with SIGINT ignored (nohup, a
    background job of a script), which children would inherit."""
    return {"preexec_fn": _sigint_default}
