"""A hostile peer against H2Streams: floods and bad input at the state level, each with a bounded
outcome (a named error, or a buffer that stops growing). Frames are written by hand."""
import hpack
import pytest
from hyperframe import frame as hf

from h2_streams_driver import Driver, Handle
from kestrun import _kestrun as k

REQ = [(":method", "POST"), (":scheme", "https"), (":authority", "h"), (":path", "/")]


class Wire:
    """Frames from a peer, with its own HPACK encoder."""

    def __init__(self):
        self.enc = hpack.Encoder()

    def headers(self, sid, fields=REQ, end_stream=False, end_headers=True):
        flags = (["END_STREAM"] if end_stream else []) + (["END_HEADERS"] if end_headers else [])
        return hf.HeadersFrame(sid, self.enc.encode(fields), flags=flags).serialize()

    @staticmethod
    def data(sid, payload, end_stream=False):
        return hf.DataFrame(sid, payload, flags=["END_STREAM"] if end_stream else []).serialize()

    @staticmethod
    def rst(sid, code=8):
        return hf.RstStreamFrame(sid, error_code=code).serialize()


def server(**options):
    d = Driver("server", **options)
    d.s.begin()
    d.feed(k.H2_PREFACE)
    return d


def client(**options):
    d = Driver("client", **options)
    d.s.begin()
    d.take()
    return d


def open_request(d):
    h = Handle()
    assert d.s.try_claim_slot()
    return d.s.open_stream("POST", "https://h/", None, False, False, h), h


def rapid_reset(d, w):
    for sid in range(1, 43, 2):  # 21 streams opened and cancelled before they were pulled
        d.s.recv_headers(d.s.receive(w.headers(sid))[0], Handle())
        d.feed(w.rst(sid))


def local_error_resets(d, w):
    for sid in range(1, 200, 2):
        d.s.reset_on_error(sid, 1)


def empty_data_flood(d, w):
    d.feed(w.headers(1))
    d.feed(w.data(1, b"") * 101)


def small_data_flood(d, w):
    d.release = False  # the application does not read: charges stay held
    d.feed(w.headers(1))
    d.feed(w.data(1, b"x") * 200)


def continuation_flood(d, w):
    block = w.enc.encode(REQ)
    d.feed(hf.HeadersFrame(1, block[:1]).serialize())
    d.feed(hf.ContinuationFrame(1, b"").serialize() * 2000)


def ping_flood(d, w):
    d.feed(hf.PingFrame(0, b"12345678").serialize() * 5000)


def settings_flood(d, w):
    d.feed(hf.SettingsFrame(0, {hf.SettingsFrame.INITIAL_WINDOW_SIZE: 70000}).serialize() * 5000)


def goaway_raised(d, w):
    d.feed(hf.GoAwayFrame(0, last_stream_id=1).serialize())
    d.feed(hf.GoAwayFrame(0, last_stream_id=3).serialize())


def id_backwards(d, w):
    d.feed(w.headers(5))
    d.feed(w.headers(3))


def header_list_abuse(d, w):
    # A server decodes lists up to four times the 1000 octets it advertises (to answer 431 over
    # that), and fails the connection past four times that again.
    d.feed(hf.SettingsFrame(0, flags=["ACK"]).serialize())
    d.feed(w.headers(1, REQ + [("x-big", "v" * 16100)]))


def connection_window_overflow(d, w):
    d.feed(hf.WindowUpdateFrame(0, 2**31 - 1).serialize())


def stream_window_overflow(d, w):
    d.feed(w.headers(1))
    d.feed(hf.WindowUpdateFrame(1, 2**31 - 1).serialize())


def data_beyond_connection_window(d, w):
    d.release = False  # nothing consumed: the connection window is not given back
    d.feed(w.headers(1))
    d.feed(w.headers(3))
    for _ in range(4):
        d.feed(w.data(1, b"x" * 16384))
    d.feed(w.data(3, b"x" * 16384))


def data_on_idle_stream(d, w):
    d.feed(w.data(7, b"x"))


def data_after_end_stream(d, w):
    d.feed(w.headers(1, end_stream=True))
    d.feed(w.data(1, b"x"))


def settings_ack_unexpected(d, w):
    d.feed(hf.SettingsFrame(0, flags=["ACK"]).serialize() * 2)


def rst_stream_zero(d, w):
    d.feed(bytes.fromhex("000004030000000000") + (8).to_bytes(4, "big"))  # hyperframe refuses to build it


FLOODS = [
    # name, role, driver options, attack, exception, args
    ("rapid reset", "server", {}, rapid_reset, k.H2ProtocolError, (11, "too_many_resets")),
    ("local error resets over the cap", "server", {"max_local_error_reset_streams": 99}, local_error_resets,
     k.H2ProtocolError, (11, "too many stream resets")),
    ("empty DATA flood", "server", {}, empty_data_flood, k.H2ProtocolError, (11, "too_many_data_frames")),
    ("small DATA flood", "server", {}, small_data_flood, k.H2ProtocolError, (11, "too_many_data_frames")),
    ("CONTINUATION flood", "server", {}, continuation_flood, k.H2ProtocolError, (11, "too_many_continuations")),
    ("PING flood, replies unread", "server", {}, ping_flood, k.H2ProtocolError, (11, "too_many_control_frames")),
    ("SETTINGS flood, replies unread", "client", {}, settings_flood, k.H2ProtocolError,
     (11, "too_many_control_frames")),
    ("GOAWAY raising the last stream id", "client", {}, goaway_raised, k.H2ProtocolError,
     (1, "GOAWAY may not raise last_stream_id")),
    ("stream id going backwards", "server", {}, id_backwards, k.H2ProtocolError, (1, "invalid new stream id 3")),
    ("header list over the abuse limit", "server", {"max_header_list_size": 1000}, header_list_abuse,
     k.H2ProtocolError, (11, "decoded header list size over abuse limit")),
    ("connection WINDOW_UPDATE overflow", "server", {}, connection_window_overflow, k.H2FlowControlError, (3,)),
    ("stream WINDOW_UPDATE overflow", "server", {}, stream_window_overflow, k.H2StreamError, (1, 3, "library")),
    ("DATA beyond the connection window", "server", {"initial_window_size": 1 << 20}, data_beyond_connection_window,
     k.H2FlowControlError, (3,)),
    ("DATA on an idle stream", "server", {}, data_on_idle_stream, k.H2ProtocolError, (1, "frame on idle stream 7")),
    ("DATA after END_STREAM", "server", {}, data_after_end_stream, k.H2ProtocolError,
     (1, "unexpected DATA on stream 1")),
    ("unexpected SETTINGS ack", "client", {}, settings_ack_unexpected, k.H2ProtocolError,
     (1, "received unexpected settings ack")),
    ("RST_STREAM on stream 0", "server", {}, rst_stream_zero, k.H2ProtocolError, (1, "RST_STREAM on stream 0")),
]


@pytest.mark.parametrize("name, role, options, attack, exc, args", FLOODS, ids=[f[0] for f in FLOODS])
def test_floods_and_bad_input(name, role, options, attack, exc, args):
    d = server(**options) if role == "server" else client(**options)
    with pytest.raises(exc) as info:
        attack(d, Wire())
    assert info.value.args == args


def test_reply_flood_bound_on_the_pending_buffer():
    # A peer that floods PING and never reads gets at most 1000 acknowledgements queued: the
    # pending-send buffer stops at 17000 octets beyond what was there.
    d = server()
    d.take()
    with pytest.raises(k.H2ProtocolError):
        for _ in range(2000):
            d.feed(hf.PingFrame(0, b"12345678").serialize())
    view, _ = d.s.take_pending()
    assert view.nbytes == 17 * 1000
    # Once written (credited), the allowance is back.
    view.release()
    d.s.credit_written()
    d.feed(hf.PingFrame(0, b"12345678").serialize())


@pytest.mark.parametrize("acknowledged", [False, True])
@pytest.mark.parametrize("fields", [
    [("x-a", "1"), ("x-big", "v" * 1000), ("x-c", "3")],  # over the advertised 1000 octets
    [("x-a", "1")] + [("x-%d" % i, "") for i in range(3)],  # over max_headers=3
], ids=["list size", "field count"])
def test_request_head_over_the_limits_opens_a_stream_to_answer_431(fields, acknowledged):
    # RFC 9113 section 10.5.1: the stream opens (for a 431 answer) without reaching the
    # application, keeps nothing past the limit, and the connection serves the next request. The
    # limits hold before our SETTINGS are acknowledged too: a 431 needs no acknowledgement.
    d = server(max_header_list_size=1000, max_headers=3)
    w = Wire()
    if acknowledged:
        d.feed(hf.SettingsFrame(0, flags=["ACK"]).serialize())
    d.feed(w.headers(1, REQ + fields))
    (h,) = d.too_large
    assert d.opened == [] and d.s.num_streams == 1
    assert h.head.headers.get("x-a") == b"1"
    assert h.head.headers.get("x-big") is None and h.head.headers.get("x-c") is None
    assert len(h.head.headers) <= 3
    d.feed(w.headers(3, REQ + [("x-a", "2")]))
    (ok,) = d.opened
    assert ok.head.headers.get("x-a") == b"2"
    v = d.s.send_response_head(1, 431, None, True)
    assert v.stopped is None and not d.s.is_failed()


def test_peer_that_never_reads_stops_our_writes_at_the_windows():
    d = client()
    sid, h = open_request(d)
    body = b"b" * (1 << 20)
    assert d.send_all(sid, body, end_stream=True) == 65535
    for _ in range(3):
        v = d.s.send_data(sid, body, 65535, True)
        assert (v.sent, v.done, v.stopped) == (0, False, None)
    view, _ = d.s.take_pending()
    assert view.nbytes < 65535 + 9 * 5 + 200
    view.release()
    d.s.credit_written()
    assert d.s.send_data(sid, body, 65535, True).sent == 0  # still no window


def test_settings_drive_windows_far_negative_then_back():
    d = client()
    sid, h = open_request(d)
    d.feed(hf.SettingsFrame(0, {hf.SettingsFrame.INITIAL_WINDOW_SIZE: 2**31 - 1}).serialize())
    d.feed(hf.WindowUpdateFrame(0, 2**31 - 1 - 65535).serialize())
    assert d.send_all(sid, b"x" * 100000, end_stream=False) == 100000
    d.feed(hf.SettingsFrame(0, {hf.SettingsFrame.INITIAL_WINDOW_SIZE: 0}).serialize())
    assert d.s.stream_send_window(sid) == 0  # -100000 underneath
    assert d.s.send_data(sid, b"y", 0, False).sent == 0
    d.feed(hf.WindowUpdateFrame(sid, 2**31 - 1).serialize())  # -100000 + 2^31-1: fits
    assert d.s.stream_send_window(sid) == 2**31 - 1 - 100000
    with pytest.raises(k.H2StreamError) as info:
        d.feed(hf.WindowUpdateFrame(sid, 100001).serialize())
    assert info.value.args == (sid, 3, "library")
    with pytest.raises(k.H2FlowControlError):
        # Back to the largest initial window: the stream's window would pass 2^31-1.
        d.feed(hf.SettingsFrame(0, {hf.SettingsFrame.INITIAL_WINDOW_SIZE: 2**31 - 1}).serialize())


def test_reset_frames_from_before_our_reset_are_ignored():
    d = server()
    w = Wire()
    d.feed(w.headers(1))
    v = d.s.reset_stream(1, 8)
    assert v.handle is d.opened[0]
    available = d.s.conn_recv_available
    # In flight when the peer saw our RST_STREAM: ignored, but still counted by the window.
    d.feed(w.data(1, b"x" * 1000) + w.headers(1, [("x-t", "1")], end_stream=True) + Wire.rst(1))
    assert d.s.conn_recv_available == available
    assert not d.s.has_stream(1)
