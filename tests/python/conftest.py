import gc
import sys

import pytest

from kestrun import _kestrun


@pytest.fixture
def k():
    return _kestrun


def assert_no_leak(operation, *, rounds=2000, warmup=200):
    """Runs `operation` many times; fails if the interpreter's allocated blocks keep growing.

    A leak of even one block per call grows by `rounds`; caches and free lists settle well below a
    tenth of that."""
    slack = rounds // 10
    for _ in range(warmup):
        operation()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(rounds):
        operation()
    gc.collect()
    grown = sys.getallocatedblocks() - before
    assert grown < slack, f"{grown} blocks still allocated after {rounds} rounds"


@pytest.fixture
def no_leak():
    return assert_no_leak
