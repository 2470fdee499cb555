"""H2Streams: construction, the Python surface (signatures, reprs, messages), verdicts, write
batches and their hand-back, locks under threads and the garbage collector."""
import ctypes
import gc
import inspect
import subprocess
import sys
import textwrap
import threading

import hpack
import pytest
from hyperframe import frame as hf

from h2_streams_driver import SMALL, Driver, Handle
from kestrun import _kestrun as k

MAX_U32 = 2**32 - 1


def streams(role="client", **kwargs):
    options = dict(SMALL)
    options.update(kwargs)
    return k.H2Streams(role, **options)


def frames(*fs):
    return b"".join(f.serialize() for f in fs)


def take(s):
    view, _ = s.take_pending()
    data = bytes(view)
    view.release()
    return data


def parse(data):
    """Frames of `data` as hyperframe objects (no preface)."""
    out = []
    while data:
        f, length = hf.Frame.parse_frame_header(data[:9])
        f.parse_body(memoryview(data[9:9 + length]))
        out.append(f)
        data = data[9 + length:]
    return out


# ---------------------------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize("overrides, exc, message", [
    (dict(role="Client"), ValueError, "role must be 'client' or 'server', got \"Client\""),
    (dict(role="x\n\""), ValueError, "role must be 'client' or 'server', got \"x\\n\\\"\""),
    (dict(role="Client", max_frame_size=1), ValueError, "role must be 'client' or 'server', got \"Client\""),
    (dict(max_frame_size=16383), ValueError, "max_frame_size must be in [16384, 16777215], got 16383"),
    (dict(max_frame_size=16777216), ValueError, "max_frame_size must be in [16384, 16777215], got 16777216"),
    (dict(initial_window_size=2**31), ValueError, "window sizes must be <= 2147483647 (RFC 9113 6.9.1)"),
    (dict(connection_window=2**31, max_frame_size=1), ValueError,
     "max_frame_size must be in [16384, 16777215], got 1"),
    (dict(connection_window=2**31), ValueError, "window sizes must be <= 2147483647 (RFC 9113 6.9.1)"),
    (dict(initial_window_size=-1), OverflowError, None),
    (dict(max_send_buf_size=2**32), OverflowError, None),
    (dict(auto_date_header=1), TypeError, None),
    (dict(max_local_error_reset_streams="3"), TypeError, None),
])
def test_constructor_refuses(overrides, exc, message):
    options = dict(SMALL, role="client")
    options.update(overrides)
    role = options.pop("role")
    with pytest.raises(exc) as info:
        k.H2Streams(role, **options)
    if message is not None:
        assert str(info.value) == message
    if exc is TypeError or exc is OverflowError:
        name = next(iter(overrides))
        assert f"while processing '{name}'" in getattr(info.value, "__notes__", [])


def test_constructor_limits_and_defaults():
    for size in (16384, 16777215):
        streams(max_frame_size=size)
    s = streams()
    assert s.max_local_error_reset_streams == 1024
    assert s.max_pending_accept_reset_streams == 20
    assert streams(max_local_error_reset_streams=None).max_local_error_reset_streams is None
    assert streams(max_local_error_reset_streams=7).max_local_error_reset_streams == 7
    assert s.data_frame_budget_available == 32767
    assert streams(connection_window=1 << 20).data_frame_budget_available == 1 << 19
    assert streams(data_frame_budget=0).data_frame_budget_available == 0
    with pytest.raises(TypeError, match="missing 1 required keyword argument: 'max_send_buf_size'"):
        k.H2Streams("client", initial_window_size=1, connection_window=1, max_frame_size=16384,  # type: ignore[call-arg]
                    max_header_list_size=1)
    assert repr(s) == "H2Streams(role=client, streams=0, active=0, failed=false, goaway=false)"
    assert (s.is_server, s.num_streams, s.num_open_streams, s.conn_send_window, s.conn_recv_available) == (
        False, 0, 0, 65535, 65535)
    assert (s.peer_initial_window_size, s.peer_max_frame_size, s.peer_max_concurrent_streams, s.stream_limit) == (
        65535, 16384, None, None)


def test_subclass_is_frozen_and_gc_aware():
    class Conn(k.H2Streams):
        pass

    c = Conn("server", **SMALL)
    assert isinstance(c, k.H2Streams) and gc.is_tracked(c)
    with pytest.raises(AttributeError):
        k.H2Streams("client", **SMALL).x = 1  # type: ignore[attr-defined]
    for cls in (k.H2Stopped, k.H2RecvHeadersVerdict, k.H2RecvDataVerdict, k.H2SendVerdict, k.H2ResetVerdict):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


SIGNATURES = {
    "begin": "($self)",
    "receive": "($self, data)",
    "prime": "($self, data)",
    "store_task_handles": "($self, read, pump)",
    "take_read_handle": "($self)",
    "writer_start": "($self)",
    "stream_state": "($self, sid)",
    "set_next_stream_id": "($self, sid)",
    "recv_headers": "($self, frame, spare=None)",
    "recv_go_away": "($self, frame)",
    "maybe_goaway_reply": "($self)",
    "apply_stream_limit": "($self, limit)",
    "open_stream": "($self, method, target, headers, end_stream, is_head, handle, *, scheme=None, authority=None, "
                   "protocol=None)",
    "send_response_head": "($self, sid, status, headers, end_stream)",
    "send_data": "($self, sid, data, offset, end_stream)",
    "send_trailers": "($self, sid, trailers)",
    "take_pending": "($self)",
    "credit_written": "($self)",
    "next_capacity_wake": "($self)",
    "reset_stream": "($self, sid, reason, initiator=\"user\")",
    "reset_on_error": "($self, sid, reason)",
    "release_capacity": "($self, sid, n)",
    "release_data_frame": "($self, sid, payload_len)",
    "fail": "($self, exc=None, message=\"connection closed\")",
    "goaway_info": "($self)",
}


@pytest.mark.parametrize("name, signature", sorted(SIGNATURES.items()))
def test_text_signatures(name, signature):
    assert getattr(k.H2Streams, name).__text_signature__ == signature


def test_argument_errors_carry_notes():
    s = streams()
    with pytest.raises(TypeError) as info:
        s.receive(bytearray(b"x"))
    assert info.value.__notes__ == ["while processing 'data'"]
    with pytest.raises(TypeError) as info:
        s.send_data(1, "text", 0, False)
    assert info.value.__notes__ == ["while processing 'data'"]
    with pytest.raises(TypeError) as info:
        s.recv_data(object())
    assert str(info.value) == "'object' object is not an instance of 'H2FrameData'"
    with pytest.raises(ValueError, match="initiator must be 'user' | 'library' | 'remote', got \"peer\""):
        s.reset_stream(1, 8, "peer")
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'x'"):
        s.fail(x=1)
    with pytest.raises(TypeError) as info:
        s.fail(message=b"bytes")
    assert info.value.__notes__ == ["while processing 'message'"]


# ---------------------------------------------------------------------------------------------
# Handshake, bookkeeping, diagnostics


def test_begin_by_role():
    c = streams("client", max_concurrent_streams=10)
    c.begin()
    data = take(c)
    assert data[:24] == k.H2_PREFACE
    settings = parse(data[24:])
    assert [type(f) for f in settings] == [hf.SettingsFrame]
    assert hf.SettingsFrame.MAX_CONCURRENT_STREAMS not in settings[0].settings
    srv = streams("server", max_concurrent_streams=10, connection_window=1048576, enable_push=False)
    srv.begin()
    out = parse(take(srv))
    assert out[0].settings[hf.SettingsFrame.MAX_CONCURRENT_STREAMS] == 10
    assert out[0].settings[hf.SettingsFrame.ENABLE_PUSH] == 0
    assert isinstance(out[1], hf.WindowUpdateFrame) and out[1].window_increment == 983041


def test_task_handles_and_writers():
    s = streams()
    read, pump = object(), object()
    s.store_task_handles(read, pump)
    assert s.take_read_handle() is read and s.take_read_handle() is None
    assert s.take_pump_handle() is pump and s.take_pump_handle() is None
    assert s.writer_start() and not s.writer_end()
    assert s.release_writers()
    assert not s.writer_start()
    assert s.writer_start.__self__ is s


def test_prime_for_the_sniffer():
    srv = streams("server")
    assert srv.prime(k.H2_PREFACE[:10]) is None
    assert srv.prime(k.H2_PREFACE[10:] + frames(hf.PingFrame(0, b"12345678"))) is True
    (ping,) = srv.receive(b"")
    assert isinstance(ping, k.H2FramePing)
    assert streams("server").prime(b"GET / HTTP/1.1\r\n") is False
    cl = streams("client")
    assert cl.prime(frames(hf.PingFrame(0, b"abcdefgh"))) is True
    assert len(cl.receive(b"")) == 1
    # Without prime a server's receive consumes the preface itself; a wrong one is an error.
    with pytest.raises(k.H2ProtocolError) as info:
        streams("server").receive(b"GET / HTTP/1.1\r\n\r\n" + b"x" * 10)
    assert info.value.args == (1, "bad client connection preface")


def test_diagnostics_for_unknown_ids():
    s = streams()
    for name in ("stream_state", "stream_recv_unreleased", "stream_data_budget_charged", "stream_send_buffered",
                 "stream_recv_reclaimed", "stream_send_window"):
        assert getattr(s, name)(5) is None
    assert s.has_stream(5) is False and s.is_recv_end_stream(5) is False and s.in_reset_store(5) is False


# ---------------------------------------------------------------------------------------------
# Opening streams and sending


def test_open_stream_validation_releases_the_slot():
    s = streams()
    cases = [
        ({"connection": "close"}, "GET", "https://h/", k.H2UserError, ("malformed_headers", "malformed headers")),
        ({"te": "gzip"}, "GET", "https://h/", k.H2UserError, ("malformed_headers", "malformed headers")),
        (None, "BAD METHOD", "https://h/", ValueError, ("invalid method: invalid HTTP method",)),
        (None, "GET", "/x", ValueError, (
            "request target is a bare path but the connection has no authority; pass authority=... to "
            "H2Connection or use an absolute-URL target",)),
    ]
    for headers, method, target, exc, args in cases:
        assert s.try_claim_slot()
        with pytest.raises(exc) as info:
            s.open_stream(method, target, headers, True, False, Handle())
        assert info.value.args == args
        assert s.num_open_streams == 0
        assert not s.has_pending()
    sid = s.open_stream("GET", "/x", [("te", "trailers")], False, False, Handle(), scheme="https", authority="h")
    assert sid == 1 and s.num_streams == 1
    assert s.stream_state(1) == "Open { local: Streaming, remote: AwaitingHeaders }"


def test_extended_connect_both_roles():
    # RFC 8441: a server configured for it advertises SETTINGS_ENABLE_CONNECT_PROTOCOL = 1 and
    # opens extended CONNECT streams whose head shows :protocol, carrying DATA both ways; a client
    # sends :protocol only once its peer advertised the setting.
    srv = Driver("server", enable_connect_protocol=True)
    cli = Driver("client")
    srv.s.begin()
    cli.s.begin()
    assert not cli.s.peer_enable_connect_protocol
    connect = dict(scheme="https", authority="h", protocol="websocket")
    refused = [
        ("GET", "/chat", dict(connect), "invalid protocol: extended CONNECT needs the CONNECT method and a token"),
        ("CONNECT", "/chat", dict(connect, protocol="web socket"),
         "invalid protocol: extended CONNECT needs the CONNECT method and a token"),
        ("CONNECT", "/chat", dict(connect),
         "extended CONNECT needs the peer's SETTINGS_ENABLE_CONNECT_PROTOCOL (RFC 8441 section 3)"),
    ]
    for method, target, kwargs, message in refused:
        assert cli.s.try_claim_slot()
        with pytest.raises(ValueError) as info:
            cli.s.open_stream(method, target, None, False, False, Handle(), **kwargs)
        assert info.value.args == (message,)
        assert cli.s.num_open_streams == 0 and cli.s.num_streams == 0

    srv.feed(cli.take())
    cli.feed(srv.take())
    assert cli.s.peer_enable_connect_protocol and not srv.s.peer_enable_connect_protocol
    mine = Handle("client side")
    assert cli.s.try_claim_slot()
    sid = cli.s.open_stream("CONNECT", "/chat", None, False, False, mine, **connect)
    srv.feed(cli.take())
    (theirs,) = srv.opened
    head = theirs.head
    assert (head.method, head.protocol, head.scheme, head.authority, head.path) == (
        "CONNECT", "websocket", "https", "h", "/chat")
    assert not theirs.eof
    assert srv.s.send_response_head(sid, 200, None, False).stopped is None
    assert srv.send_all(sid, b"from the server", end_stream=False) == 15
    assert cli.send_all(sid, b"from the client", end_stream=False) == 15
    cli.feed(srv.take())
    srv.feed(cli.take())
    assert (mine.head.status, bytes(mine.data), bytes(theirs.data)) == (200, b"from the server", b"from the client")
    assert not mine.eof and not theirs.eof


@pytest.mark.parametrize("enabled, fields", [
    (False, [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "https"), (":path", "/"),
             (":authority", "h")]),
    (True, [(":method", "GET"), (":protocol", "websocket"), (":scheme", "https"), (":path", "/"), (":authority", "h")]),
    (True, [(":method", "CONNECT"), (":protocol", "websocket"), (":authority", "h")]),
], ids=["not advertised", "not CONNECT", "without scheme and path"])
def test_extended_connect_refused_as_malformed(enabled, fields):
    # RFC 8441 sections 3 and 4, RFC 9113 section 8.1.1: a stream error; the connection goes on.
    srv = Driver("server", enable_connect_protocol=enabled)
    srv.s.begin()
    srv.feed(k.H2_PREFACE)
    enc = hpack.Encoder()
    with pytest.raises(k.H2StreamError) as info:
        srv.feed(hf.HeadersFrame(1, enc.encode(fields), flags=["END_HEADERS"]).serialize())
    assert info.value.args == (1, 1, "library")
    assert srv.opened == [] and srv.s.num_streams == 0 and not srv.s.is_failed()
    srv.feed(hf.HeadersFrame(3, enc.encode([(":method", "GET"), (":scheme", "https"), (":path", "/"),
                                            (":authority", "h")]), flags=["END_HEADERS"]).serialize())
    assert len(srv.opened) == 1


def test_open_stream_exhausts_ids_and_refuses_after_failure():
    s = streams()
    s.set_next_stream_id(2147483647)
    assert s.try_claim_slot()
    assert s.open_stream("GET", "https://h/", None, True, False, Handle()) == 2147483647
    assert s.try_claim_slot()
    with pytest.raises(k.H2ProtocolError) as info:
        s.open_stream("GET", "https://h/", None, True, False, Handle())
    assert info.value.args == (7, "stream ID space exhausted (OverflowedStreamId)")
    assert s.num_open_streams == 1
    assert s.fail() != [] and s.is_failed() and s.is_closed()
    assert s.try_claim_slot()
    assert s.open_stream("GET", "https://h/", None, True, False, Handle()) is None
    assert s.num_open_streams == 0


def test_send_data_in_frames_and_verdicts():
    s = streams()
    h = Handle()
    s.try_claim_slot()
    sid = s.open_stream("POST", "https://h/", None, False, False, h)
    body = b"x" * 100000
    sizes, offset = [], 0
    for _ in range(5):
        v = s.send_data(sid, body, offset, True)
        assert isinstance(v, k.H2SendVerdict)
        sizes.append(v.sent)
        offset += v.sent
    assert sizes == [16384, 16384, 16384, 16383, 0]
    assert (v.done, v.stopped, v.handle, v.reader_stop) == (False, None, None, None)
    assert s.stream_send_buffered(sid) == 65535 and s.stream_send_window(sid) == 0
    assert s.conn_send_window == 0
    view, stopping = s.take_pending()
    assert view.readonly and view.nbytes > 65535 and stopping is False
    with pytest.raises(TypeError):
        view[0] = 1
    with pytest.raises(TypeError):
        (ctypes.c_char * 1).from_buffer(view.obj)
    assert type(view.obj).__name__ == "H2WriteBatch"
    assert not hasattr(k, "H2WriteBatch")
    view.release()
    assert s.credit_written() == [h]
    assert s.stream_send_buffered(sid) == 0
    v = s.send_data(sid, b"", 0, True)
    assert (v.sent, v.done, v.flags) == (0, True, k.H2_FLAG_WAKE)
    assert s.stream_state(sid) == "HalfClosedLocal(AwaitingHeaders)"
    v = s.send_data(sid, b"more", 0, False)
    assert repr(v.stopped) == "H2Stopped(reason=None, conn=false)"
    v = s.send_data(99, b"x", 0, False)
    assert (v.stopped.reason, v.stopped.conn, v.sent, v.done) == (None, False, 0, False)


def test_take_pending_twice_and_credit_union():
    s = streams()
    a, b = Handle("a"), Handle("b")
    for h in (a, b):
        s.try_claim_slot()
        s.open_stream("POST", "https://h/", None, False, False, h)
    s.send_data(1, b"aaaa", 0, False)
    first, _ = s.take_pending()
    s.send_data(3, b"bb", 0, False)
    s.send_data(1, b"c", 0, False)
    second, _ = s.take_pending()
    third, _ = s.take_pending()
    assert third.nbytes == 0
    assert s.credit_written() == [a, b]
    assert s.credit_written() == []
    s.stop_pump()
    assert s.take_pending()[1] is True


def test_released_batches_alternate_as_spares():
    # A released batch's buffer becomes the spare, which the next take installs as the pending
    # buffer: steady traffic alternates between two buffers and allocates nothing.
    s = streams()
    s.try_claim_slot()
    s.open_stream("POST", "https://h/", None, False, False, Handle())
    take(s)
    addresses = []
    for i in range(6):
        s.send_data(1, bytes([65 + i]) * 4000, 0, False)
        view, _ = s.take_pending()
        addresses.append(_buffer_address(view))
        assert bytes(view)[9:12] == bytes([65 + i]) * 3
        view.release()
        del view
        s.credit_written()
    assert addresses[2:] == addresses[:2] * 2


class _PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.py_object), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.c_void_p), ("strides", ctypes.c_void_p),
                ("suboffsets", ctypes.c_void_p), ("internal", ctypes.c_void_p)]


def _buffer_address(view):
    b = _PyBuffer()
    ctypes.pythonapi.PyObject_GetBuffer(ctypes.py_object(view), ctypes.byref(b), 0)
    try:
        return b.buf
    finally:
        ctypes.pythonapi.PyBuffer_Release(ctypes.byref(b))


def test_reset_and_fail_verdicts():
    s = streams()
    h = Handle()
    s.try_claim_slot()
    sid = s.open_stream("GET", "https://h/", None, False, False, h)
    v = s.reset_stream(sid, 8)
    assert isinstance(v, k.H2ResetVerdict)
    assert v.handle is h and repr(v.stop) == "H2Stopped(reason=Some(8), conn=false)"
    assert v.flags & k.H2_FLAG_WAKE
    assert s.in_reset_store(sid) and not s.has_stream(sid)
    v = s.reset_stream(sid, 8)
    assert (v.handle, v.stop, v.flags) == (None, None, 0)
    assert s.num_open_streams == 0
    # fail: text first, then an exception does not replace it.
    handles = [Handle(str(i)) for i in range(3)]
    for h in handles:
        s.try_claim_slot()
        s.open_stream("GET", "https://h/", None, False, False, h)
    pairs = s.fail(message="boom")
    assert sorted(p[0].name for p in pairs) == ["0", "1", "2"]
    assert all(repr(stop) == "H2Stopped(reason=None, conn=true)" for _, stop in pairs)
    err = s.conn_error()
    assert type(err) is k.ConnectionClosedError and err.args == ("boom",)
    assert s.fail(RuntimeError("later")) == []
    assert s.conn_error().args == ("boom",)
    exc = RuntimeError("stored")
    s2 = streams()
    s2.fail(exc)
    assert s2.conn_error() is exc
    assert streams().conn_error() is None
    assert repr(s) == "H2Streams(role=client, streams=0, active=0, failed=true, goaway=false)"


# ---------------------------------------------------------------------------------------------
# Garbage collection and threads


def test_gc_clears_handles_that_refer_back():
    class Conn(k.H2Streams):
        view: object

    srv = Conn("server", **SMALL)
    handle = Handle()
    handle.conn = srv  # a cycle through the stream table
    srv.receive(k.H2_PREFACE)
    (event,) = srv.receive(frames(hf.HeadersFrame(1, _block(), flags=["END_HEADERS"])))
    assert isinstance(event, k.H2FrameHeaders)
    srv.recv_headers(event, handle)
    srv.store_task_handles(srv, handle)
    view, _ = srv.take_pending()
    srv.view = view if hasattr(srv, "__dict__") else None  # batch -> owner -> dict -> view
    del srv, handle, view, event
    assert gc.collect() > 0


def _block():
    import hpack
    return hpack.Encoder().encode([(":method", "GET"), (":scheme", "https"), (":authority", "h"), (":path", "/")])


GC_UNDER_LOAD = textwrap.dedent("""
    import gc, sys
    sys.path.insert(0, sys.argv[1])
    from kestrun import _kestrun as k
    import hpack
    from hyperframe import frame as hf

    SMALL = dict(initial_window_size=65535, connection_window=1 << 30, max_frame_size=16384,
                 max_header_list_size=65536, max_send_buf_size=1 << 20)
    srv = k.H2Streams("server", **SMALL)
    srv.receive(k.H2_PREFACE)
    enc = hpack.Encoder()
    block = enc.encode([(":method", "POST"), (":scheme", "https"), (":authority", "h"), (":path", "/")])
    gc.set_threshold(1, 1, 1)  # collect inside nearly every allocation
    sid = 1
    for round in range(300):
        # A cycle holding a batch of srv: collecting it gives the buffer back to srv, possibly
        # inside an allocation made while srv's own lock (or its decoder lock) is held.
        view, _ = srv.take_pending()
        cycle = [view]
        cycle.append(cycle)
        del view, cycle
        wire = hf.HeadersFrame(sid, block, flags=["END_HEADERS"]).serialize()
        wire += b"".join(hf.DataFrame(sid, b"x" * 10).serialize() for _ in range(20))
        for event in srv.receive(wire):
            if isinstance(event, k.H2FrameHeaders):
                srv.recv_headers(event, object())
            else:
                v = srv.recv_data(event)
                srv.release_capacity(sid, 10)
                srv.release_data_frame(sid, 10)
        srv.send_response_head(sid, 200, None, False)
        srv.send_data(sid, b"y" * 1000, 0, True)
        srv.credit_written()
        sid += 2
    gc.set_threshold(700, 10, 10)
    gc.collect()
    view, _ = srv.take_pending()
    print("ok", srv.num_streams)
""")


def test_batch_hand_back_under_gc_load(tmp_path):
    import kestrun
    pkg = str(__import__("pathlib").Path(kestrun.__file__).resolve().parent.parent)
    proc = subprocess.run([sys.executable, "-c", GC_UNDER_LOAD, pkg], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split()[0] == "ok"


def test_threads_sending_while_the_pump_takes():
    s = streams(connection_window=1 << 30)
    (event,) = streams().receive(frames(hf.WindowUpdateFrame(0, 1 << 30)))
    s.recv_window_update(event)
    handles = []
    for i in range(8):
        h = Handle(str(i))
        handles.append(h)
        s.try_claim_slot()
        s.open_stream("POST", "https://h/", None, False, False, h)
    sids = [2 * i + 1 for i in range(8)]
    for ev in streams().receive(frames(*(hf.WindowUpdateFrame(sid, 1 << 24) for sid in sids))):
        s.recv_window_update(ev)
    body = b"z" * 200000
    total = [0]
    stop = threading.Event()

    def writer(sid):
        offset = 0
        while offset < len(body):
            v = s.send_data(sid, body, offset, True)
            offset += v.sent
            if v.sent == 0:
                if v.flags & k.H2_FLAG_CAPACITY:
                    s.next_capacity_wake()
                threading.Event().wait(0.0005)

    def pump():
        while not stop.is_set() or s.has_pending():
            view, _ = s.take_pending()
            total[0] += view.nbytes
            view.release()
            s.credit_written()

    threads = [threading.Thread(target=writer, args=(sid,)) for sid in sids]
    p = threading.Thread(target=pump)
    p.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    stop.set()
    p.join(60)
    # Every byte framed once, nothing left behind: 8 bodies plus 9 octets per DATA frame.
    frames_per_body = -(-len(body) // 16384)
    assert total[0] >= 8 * (len(body) + 9 * frames_per_body)
    for sid in sids:
        assert s.stream_state(sid) == "HalfClosedLocal(AwaitingHeaders)"
        assert s.stream_send_buffered(sid) == 0


def test_response_and_trailer_validation_queues_nothing():
    srv = streams("server")
    srv.receive(k.H2_PREFACE)
    (event,) = srv.receive(frames(hf.HeadersFrame(1, _block(), flags=["END_HEADERS"])))
    srv.recv_headers(event, Handle())
    cases = [
        (lambda: srv.send_response_head(1, 200, {"transfer-encoding": "chunked"}, False), k.H2UserError,
         ("malformed_headers", "malformed headers")),
        (lambda: srv.send_response_head(1, 99, None, False), ValueError, ("invalid status: invalid status code",)),
        (lambda: srv.send_response_head(1, 1000, None, False), ValueError, ("invalid status: invalid status code",)),
        # RFC 9113 section 8.6: no 101 on HTTP/2; section 8.1: an interim head never ends the stream.
        (lambda: srv.send_response_head(1, 101, None, False), ValueError, ("invalid status: invalid status code",)),
        (lambda: srv.send_response_head(1, 103, None, True), k.H2UserError,
         ("unexpected_frame_type", "unexpected frame type")),
        (lambda: srv.send_trailers(1, [("te", "gzip")]), k.H2UserError, ("malformed_headers", "malformed headers")),
    ]
    for call, exc, args in cases:
        with pytest.raises(exc) as info:
            call()
        assert info.value.args == args
        assert not srv.has_pending()
    assert srv.stream_state(1) == "Open { local: AwaitingHeaders, remote: Streaming }"
    # Interim heads go ahead of the final one and leave the stream waiting for it.
    v = srv.send_response_head(1, 103, [("link", "</a.css>; rel=preload")], False)
    assert v.done and v.stopped is None and srv.has_pending()
    assert srv.stream_state(1) == "Open { local: AwaitingHeaders, remote: Streaming }"
    v = srv.send_response_head(1, 200, None, False)
    assert v.done and srv.has_pending()
    for status in (200, 103):
        with pytest.raises(k.H2UserError) as info:
            srv.send_response_head(1, status, None, False)
        assert info.value.args == ("unexpected_frame_type", "unexpected frame type")
    with pytest.raises(OverflowError):
        srv.send_response_head(1, 70000, None, False)


def test_read_pump_writers_and_write_pump_on_separate_threads():
    # The read pump (receive, then recv_*; a SETTINGS ACK nests the decoder lock inside the state
    # lock) runs beside writers and the write pump: no deadlock, no lost or duplicated byte.
    s = streams(connection_window=1 << 30)
    s.begin()
    take(s)
    handles = [Handle(str(i)) for i in range(4)]
    sids = []
    for h in handles:
        s.try_claim_slot()
        sids.append(s.open_stream("POST", "https://h/", None, False, False, h))
    body = b"q" * 300000
    window_frames = frames(hf.WindowUpdateFrame(0, 16384), *(hf.WindowUpdateFrame(sid, 16384) for sid in sids))
    chunks = [hf.SettingsFrame(0, flags=["ACK"]).serialize()] + [window_frames] * 200 + [
        frames(hf.PingFrame(0, b"pingpong"))] * 50
    written = bytearray()
    done = threading.Event()

    def read_pump():
        for chunk in chunks:
            for event in s.receive(chunk):
                if isinstance(event, k.H2FrameWindowUpdate):
                    s.recv_window_update(event)
                elif isinstance(event, k.H2FrameSettings):
                    s.recv_settings(event)
                elif isinstance(event, k.H2FramePing):
                    s.recv_ping(event)

    def writer(sid):
        offset = 0
        while offset < len(body) and not done.is_set():
            v = s.send_data(sid, body, offset, True)
            offset += v.sent
            if v.flags & k.H2_FLAG_CAPACITY:
                s.next_capacity_wake()
            if v.sent == 0:
                threading.Event().wait(0.0002)

    def write_pump():
        while not done.is_set() or s.has_pending():
            view, _ = s.take_pending()
            written.extend(view)
            view.release()
            s.credit_written()

    threads = [threading.Thread(target=read_pump), threading.Thread(target=write_pump)]
    threads += [threading.Thread(target=writer, args=(sid,)) for sid in sids]
    for t in threads:
        t.start()
    threads[0].join(60)
    for t in threads[2:]:
        t.join(5)
    done.set()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    # What went out decodes as frames, and the DATA of each stream is a prefix of its body, in order.
    received = {sid: bytearray() for sid in sids}
    for f in parse(bytes(written)):
        if isinstance(f, hf.DataFrame):
            received[f.stream_id] += f.data
    for sid in sids:
        assert body.startswith(bytes(received[sid]))
        # Every byte sent was within the stream's window, and every byte queued went out.
        assert len(received[sid]) + s.stream_send_window(sid) == 65535 + 200 * 16384
