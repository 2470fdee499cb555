import gc
import os
import subprocess
import sys
import sysconfig

import pytest

from kestrun import _kestrun

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def pytest_sessionstart(session):
    """On a free-threaded interpreter, the module must leave the GIL off when it is imported.

    The suite runs with PYTHON_GIL=0 (so that test peers cannot turn the GIL on either), and that
    setting also hides what an import would do; a child interpreter without it shows it."""
    if not FREE_THREADED:
        return
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    probe = "import sys; from kestrun import _kestrun; print(sys._is_gil_enabled())"
    out = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True)
    if out.returncode != 0 or out.stdout.strip() != "False":
        pytest.exit(f"importing kestrun._kestrun turned the GIL on: {out.stdout}{out.stderr}", returncode=1)


@pytest.fixture
def k():
    return _kestrun


def settled_blocks():
    """The interpreter's allocated blocks once garbage is collected and freed memory returned.

    On a free-threaded build, memory that other threads might still be reading (the items of a
    shared list or dict, such as an exception's __dict__ holding its notes) is freed only after a
    later quiescent point, which a collection provides; until then it still counts as allocated.
    So collect until the count stops falling: blocks that are still there then are really held."""
    gc.collect()
    blocks = sys.getallocatedblocks()
    for _ in range(5):
        gc.collect()
        now = sys.getallocatedblocks()
        if now >= blocks:
            return now
        blocks = now
    return blocks


def assert_no_leak(operation, *, rounds=2000, warmup=200):
    """Runs `operation` many times; fails if the interpreter's allocated blocks keep growing.

    A leak of even one block per call grows by `rounds`; caches and free lists settle well below a
    tenth of that."""
    slack = rounds // 10
    for _ in range(warmup):
        operation()
    before = settled_blocks()
    for _ in range(rounds):
        operation()
    grown = settled_blocks() - before
    assert grown < slack, f"{grown} blocks still allocated after {rounds} rounds"


@pytest.fixture
def no_leak():
    return assert_no_leak


def pytest_report_header(config):
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    return f"kestrun: {sysconfig.get_config_var('SOABI')}, GIL {'on' if gil else 'off'}"
