"""The leak check itself, on both kinds of build: it must catch a leak of one object per call, and
must not report memory that a free-threaded build only returns at its next quiescent point."""

import pytest

from conftest import assert_no_leak


def test_catches_one_leaked_object_per_call():
    kept = []
    with pytest.raises(AssertionError, match="blocks still allocated"):
        assert_no_leak(lambda: kept.append(object()))


def test_does_not_count_memory_awaiting_a_deferred_free():
    # An exception with a note has its own __dict__; a free-threaded build defers freeing it.
    def operation():
        try:
            exc = ValueError("x")
            exc.add_note("while processing 'name'")
            raise exc
        except ValueError:
            pass

    assert_no_leak(operation)
