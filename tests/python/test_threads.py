"""Threads on one object and on separate objects, for the free-threaded interpreter with the GIL off
(where calls really overlap); on a regular interpreter the same checks run with calls interleaved.

Each test checks a property that a torn read or a lost update would break, not only "no crash"."""

import gc
import sys
import sysconfig
import threading
import weakref
from collections import Counter

import hpack
import pytest
from hyperframe import frame as hf

from kestrun import _kestrun as k

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
THREADS = 4


def run_threads(target, count=THREADS):
    """Runs target(i) in `count` threads released together; re-raises the first failure."""
    barrier = threading.Barrier(count)
    errors = []

    def body(i):
        barrier.wait()
        try:
            target(i)
        except BaseException as exc:  # noqa: BLE001 - handed to the main thread
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def test_gil_state_matches_the_build():
    # The suite runs free-threaded builds with PYTHON_GIL=0; otherwise these tests prove little.
    if FREE_THREADED:
        assert sys._is_gil_enabled() is False  # type: ignore[attr-defined]  # 3.13 and later
    else:
        assert getattr(sys, "_is_gil_enabled", lambda: True)() is True


# ---------------------------------------------------------------------------------------------
# Several threads on one object


def test_one_h1_codec_parses_every_head_whole_once():
    codec = k.H1Codec()
    rounds = 300
    seen: list[list[tuple]] = [[] for _ in range(THREADS)]

    def worker(t):
        for i in range(rounds):
            # Each call appends one whole head and parses one, so it always gets a head, maybe
            # another thread's: what must hold is that heads come out whole and none is lost.
            head = codec.receive_request_head(f"PUT /t{t}/{i} HTTP/1.1\r\nX-Tag: {t}\r\nX-Seq: {i}\r\n\r\n".encode())
            assert head is not None
            seen[t].append((head.method, head.target, head.headers.items()))

    run_threads(worker)
    assert codec.buffered() == 0
    got: Counter[str] = Counter()
    for method, target, items in (h for per_thread in seen for h in per_thread):
        _, tag, seq = target.split("/")
        assert method == "PUT" and items == [("x-tag", tag[1:].encode()), ("x-seq", seq.encode())]
        got[target] += 1
    assert got == Counter(f"/t{t}/{i}" for t in range(THREADS) for i in range(rounds))


def test_one_h2_codec_returns_each_batch_its_own_frames():
    codec = k.H2Codec(role="server")
    rounds = 200

    def batch(t, i):
        # Never-indexed literals leave the HPACK table as it was, so blocks decode in any order.
        fields = [(":method", "GET"), (":scheme", "https"), (":authority", "h"), (":path", f"/t{t}/{i}")]
        block = hpack.Encoder().encode([hpack.NeverIndexedHeaderTuple(n, v) for n, v in fields])
        stream = 2 * (t * rounds + i) + 1
        return (hf.HeadersFrame(stream, block, flags=["END_HEADERS"]).serialize()
                + hf.DataFrame(stream, f"{t}:{i}".encode(), flags=["END_STREAM"]).serialize()
                + hf.PingFrame(opaque_data=bytes([t]) * 8).serialize())

    def worker(t):
        for i in range(rounds):
            events = codec.receive(batch(t, i))
            assert [type(e).__name__ for e in events] == ["H2FrameHeaders", "H2FrameData", "H2FramePing"]
            headers, data, ping = events
            assert isinstance(headers, k.H2FrameHeaders) and isinstance(data, k.H2FrameData)
            assert isinstance(ping, k.H2FramePing)
            assert headers.stream_id == data.stream_id == 2 * (t * rounds + i) + 1
            assert headers.path == f"/t{t}/{i}" and data.data == f"{t}:{i}".encode()
            assert ping.data == bytes([t]) * 8

    run_threads(worker)
    assert codec.buffered() == 0


def test_one_header_map_snapshots_are_never_torn():
    m = k.HeaderMap()
    rounds = 400
    writers = THREADS - 1

    def worker(t):
        if t < writers:
            for i in range(rounds):
                m.add("log", f"{t}:{i}")
                m[f"last{t}"] = str(i)
            return
        # The reader: every snapshot holds, per writer, a gap-free prefix of what it appended.
        for _ in range(rounds):
            per_writer: dict[int, int] = {}
            for name, value in m.items():
                if name == "log":
                    w, i = map(int, value.split(b":"))
                    assert i == per_writer.get(w, -1) + 1
                    per_writer[w] = i

    run_threads(worker)
    assert len(m.get_all("log")) == writers * rounds
    assert [m[f"last{t}"] for t in range(writers)] == [str(rounds - 1).encode()] * writers


# ---------------------------------------------------------------------------------------------
# Each thread on its own objects: the results equal those of one thread alone


def exchange(i):
    """A request parsed and answered on an H1Codec, and a response header block on an H2Codec."""
    h1 = k.H1Codec(date_header=False)
    head = h1.receive_request_head(f"POST /n{i} HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc".encode())
    assert head is not None
    body = h1.take_body()
    out = h1.serialize_response(200, k.HeaderMap([("x-n", str(i))]), content_length=len(body))
    h2 = k.H2Codec(role="server")
    frame = h2.serialize_response_headers(2 * i + 1, 200, k.HeaderMap([("x-n", str(i))]))
    return head.target, head.headers.items(), body, out, frame


def test_separate_objects_give_the_single_thread_results():
    rounds = 200
    expected = [exchange(i) for i in range(rounds)]
    results = [None] * THREADS

    def worker(t):
        results[t] = [exchange(i) for i in range(rounds)]

    run_threads(worker)
    assert all(r == expected for r in results)


# ---------------------------------------------------------------------------------------------
# Types outlive their instances


def test_types_outlive_instances_made_in_finished_threads():
    def worker(t):
        for i in range(2000):
            k.HeaderMap([("a", str(i))])
            k.H1Codec().receive_request_head(b"GET / HTTP/1.1\r\n\r\n")

    for _ in range(3):
        run_threads(worker)  # the threads end, handing their per-thread type counts back
    gc.collect()
    assert type(k.HeaderMap()) is k.HeaderMap and k.H1Codec().buffered() == 0


def test_a_python_subclass_of_a_driver_base_is_freed_with_its_instances():
    def make():
        class Client(k.H1ClientState):
            pass
        return Client(object())

    instance = make()
    cls = weakref.ref(type(instance))
    del instance
    gc.collect()
    assert cls() is None


@pytest.mark.skipif(FREE_THREADED, reason="there the module's own instances hold no counted type reference")
def test_instances_give_back_their_type_reference():
    cls = k.HeaderMap
    before = sys.getrefcount(cls)
    maps = [cls() for _ in range(100)]
    alive = sys.getrefcount(cls)
    del maps
    after = sys.getrefcount(cls)  # read outside the assert, whose rewriting keeps a reference
    assert (alive - before, after) == (100, before)
