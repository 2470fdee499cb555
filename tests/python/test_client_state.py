import gc
import threading
import weakref

import pytest

from kestrun import _kestrun as k

HANDOFF, IDLE_EOF, IDLE_BYTES, IDLE_ERROR, IGNORED = range(5)


class Transport:
    pass


@pytest.fixture
def tr():
    return Transport()


@pytest.fixture
def cs(tr):
    return k.H1ClientState(tr)


def test_fresh_state(cs, tr):
    assert not cs.is_dead() and cs.transport_ref() is tr
    assert repr(cs) == ("H1ClientState(closed=false, failed=false, busy=false, exchange_active=false, "
                        "watcher=false)")
    assert (cs.closed, cs.busy, cs.upgraded, cs.peer_http10, cs.writer_finished) == (False,) * 5
    assert cs.error is None and not cs.has_watcher


def test_exchange_slot_is_claimed_and_released_once(cs):
    assert cs.try_begin_exchange() and not cs.try_begin_exchange()
    assert cs.busy
    assert cs.end_exchange() and not cs.end_exchange()


# Sequences of (method, args, expected result); "T" stands for the transport.
LIFECYCLES = [
    ("fail twice keeps the first error",
     [("fail", ("e1",), "T"), ("fail", ("e2",), None), ("error", None, "e1"), ("is_dead", (), True)]),
    ("upgrade hands the transport off for good",
     [("upgrade", (), "T"), ("close_now", (), None), ("transport_ref", (), None), ("upgraded", None, True),
      ("fail", ("e",), None), ("closed", None, True)]),
    ("close then arm is refused",
     [("close_now", (), "T"), ("arm_watcher", ("ev",), False), ("store_writer", ("w",), "w")]),
    ("failed connection refuses the watcher",
     [("fail", ("e",), "T"), ("arm_watcher", ("ev",), False)]),
    ("second arm is refused",
     [("arm_watcher", ("ev",), True), ("arm_watcher", ("ev2",), False), ("watcher_done", (), "ev")]),
    ("idle end of stream closes",
     [("arm_watcher", ("ev",), True), ("watcher_completed", (b"",), (IDLE_EOF, "T")), ("closed", None, True)]),
    ("idle None data closes",
     [("arm_watcher", ("ev",), True), ("watcher_completed", (), (IDLE_EOF, "T"))]),
    ("idle bytes leave the connection open",
     [("arm_watcher", ("ev",), True), ("watcher_completed", (b"x",), (IDLE_BYTES, None)),
      ("closed", None, False)]),
    ("idle error, then ignored once closed",
     [("arm_watcher", ("ev",), True), ("watcher_completed", (None, "err"), (IDLE_ERROR, None)),
      ("close_now", (), "T"), ("watcher_completed", (b"", "err"), (IGNORED, None))]),
    ("no slot is ignored",
     [("watcher_completed", (b"x",), (IGNORED, None))]),
    ("read during an exchange is handed off",
     [("arm_watcher", ("ev",), True), ("store_watcher_handle", ("h",), None),
      ("try_begin_exchange", (), True), ("exchange_started", (), None),
      ("watcher_completed", (b"data", "err"), (HANDOFF, None)), ("take_watcher_handle", (), "h"),
      ("take_watcher_result", (), (b"data", "err")), ("has_watcher", None, False)]),
    ("result before handle keeps the slot for the closer",
     [("arm_watcher", ("ev",), True), ("store_watcher_handle", ("h",), None),
      ("store_watcher_handle", ("h2",), "h2"), ("exchange_started", (), None),
      ("watcher_completed", (b"d",), (HANDOFF, None)), ("take_watcher_result", (), (b"d", None)),
      ("has_watcher", None, True), ("take_watcher_handle", (), "h"), ("take_watcher_handle", (), None),
      ("take_watcher_result", (), (None, None)), ("has_watcher", None, False)]),
    ("watcher handle after mark_closed is refused",
     [("arm_watcher", ("ev",), True), ("mark_closed", (), ("T", "ev", None, True)),
      ("store_watcher_handle", ("h",), "h")]),
    ("mark_closed takes writer, reports busy",
     [("store_writer", ("w1",), None), ("store_writer", ("w",), None), ("try_begin_exchange", (), True),
      ("mark_closed", (), ("T", None, "w", False)), ("take_writer", (), None)]),
    ("writer flags",
     [("try_begin_exchange", (), True), ("writer_done", (), None), ("writer_finished", None, True),
      ("end_exchange", (), True), ("try_begin_exchange", (), True), ("writer_finished", None, False),
      ("set_peer_http10", (True,), None), ("peer_http10", None, True)]),
    ("aborted watcher completes with nothing",
     [("arm_watcher", ("ev",), True), ("watcher_aborted", (), None), ("has_watcher", None, True),
      ("take_watcher_result", (), (None, None)), ("has_watcher", None, False)]),
]


@pytest.mark.parametrize("steps", [s for _, s in LIFECYCLES], ids=[n for n, _ in LIFECYCLES])
def test_lifecycle(cs, tr, steps):
    def sub(v):
        if v == "T":
            return tr
        if isinstance(v, tuple):
            return tuple(sub(x) for x in v)
        return v

    for name, args, expected in steps:
        attr = getattr(cs, name)
        got = attr if args is None else attr(*args)
        assert got == sub(expected), (name, args)


def test_argument_conversion(cs):
    with pytest.raises(TypeError) as info:
        cs.set_peer_http10(1)
    assert info.value.__notes__ == ["while processing 'value'"]
    cs.arm_watcher("ev")
    with pytest.raises(TypeError, match="'bytearray' object is not an instance of 'bytes'") as info:
        cs.watcher_completed(bytearray(b"x"))
    assert info.value.__notes__ == ["while processing 'data'"]
    with pytest.raises(TypeError, match=r"fail\(\) takes from 0 to 1 positional arguments but 2 were given"):
        cs.fail(1, 2)
    with pytest.raises(TypeError, match=r"H1ClientState\(\) missing 1 required positional argument: 'transport'"):
        k.H1ClientState()  # type: ignore[call-arg]


def test_subclass_with_cycle_is_collected():
    class Conn(k.H1ClientState):
        pass

    class T:
        conn: object

    t = T()
    c = Conn(t)
    t.conn = c  # cycle through the stored transport
    c.arm_watcher(t)
    c.store_writer(t)
    ref = weakref.ref(t)
    del t, c
    gc.collect()
    assert ref() is None


def test_racing_claims_and_takes_have_one_winner():
    for _ in range(200):
        tr = Transport()
        cs = k.H1ClientState(tr)
        cs.store_writer("w")
        barrier = threading.Barrier(4)
        results = []

        def worker():
            barrier.wait()
            results.append((cs.try_begin_exchange(), cs.fail("e"), cs.take_writer()))

        threads = [threading.Thread(target=worker) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sum(r[0] for r in results) == 1
        assert [r[1] for r in results].count(tr) == 1
        assert [r[2] for r in results].count("w") == 1


def test_once_latch_races_have_one_winner():
    latch = k.OnceLatch()
    assert not latch.is_set
    assert latch.try_acquire() is True and latch.try_acquire() is False and latch.is_set
    for _ in range(200):
        latch = k.OnceLatch()
        barrier = threading.Barrier(4)
        wins = []
        threads = [threading.Thread(target=lambda: (barrier.wait(), wins.append(latch.try_acquire())))
                   for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert wins.count(True) == 1


def test_no_leaks(no_leak):
    def op():
        cs = k.H1ClientState(Transport())
        cs.try_begin_exchange()
        cs.arm_watcher(object())
        cs.store_watcher_handle(object())
        cs.exchange_started()
        cs.watcher_completed(b"x", ValueError())
        cs.take_watcher_result()
        cs.store_writer(object())
        cs.fail(ValueError())
        cs.mark_closed()
        repr(cs)
    no_leak(op)
