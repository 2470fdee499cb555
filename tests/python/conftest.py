import atexit
import ctypes
import gc
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile

import pytest

from kestrun import _kestrun

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def _loaded_sanitizer():
    """'AddressSanitizer' or 'ThreadSanitizer' when that runtime is in this process, else None."""
    process = ctypes.CDLL(None)
    for symbol, name in (("__asan_init", "AddressSanitizer"), ("__tsan_init", "ThreadSanitizer")):
        if hasattr(process, symbol):
            return name
    return None


SANITIZER = _loaded_sanitizer()
# ASan keeps freed memory in quarantine and runs with PYTHONMALLOC=malloc (which leaves
# sys.getallocatedblocks() at 0); TSan adds shadow memory. Neither lets a memory bound hold.
MEMORY_FIGURES_REASON = f"memory figures under {SANITIZER} are the runtime's, not the module's"
needs_true_memory_figures = pytest.mark.skipif(SANITIZER is not None, reason=MEMORY_FIGURES_REASON)
# Seconds a peer tool waits for each step of ours (h2specd's -o, our clients' --timeout): a Python
# child's start-up is part of a step, and takes seconds on a loaded machine or under a sanitizer
# runtime (a free-threaded interpreter on a busy machine took over 10). Only a failing case waits this long.
PEER_TIMEOUT = 20 if SANITIZER is None else 30


def _preload_for_python_children_only():
    """`make asan` and `make tsan` preload the sanitizer runtime into this uninstrumented interpreter.

    Python children (`kestrun serve`, the examples, uvicorn, probes) load the instrumented module
    and need the runtime as well; peer tools (curl, nghttp, h2load, wrk, h2spec...) must not get it
    (curl hangs with the ASan runtime in it). So LD_PRELOAD leaves the environment that every child
    inherits, and sys.executable becomes a launcher that gives it back to the interpreter alone."""
    preload = os.environ.pop("LD_PRELOAD", None)
    if not preload:
        return
    folder = tempfile.mkdtemp(prefix="kestrun-python-")
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    launcher = os.path.join(folder, "python")
    with open(launcher, "w") as script:
        script.write(f'#!/bin/sh\nLD_PRELOAD={shlex.quote(preload)} exec {shlex.quote(sys.executable)} "$@"\n')
    os.chmod(launcher, 0o755)
    sys.executable = launcher


_preload_for_python_children_only()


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
    if SANITIZER is not None:
        pytest.skip(MEMORY_FIGURES_REASON)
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
