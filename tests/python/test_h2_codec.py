"""H2Codec, the frame event classes and H2Reason: the HTTP/2 frame layer (RFC 9113 sections 4 and 6)
with HPACK (RFC 7541), checked against hyperframe and hpack as independent implementations."""
import struct
import threading

import hpack
import pytest
from hyperframe import frame as hf

from kestrun import _kestrun as k

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def raw(ftype, flags, stream_id, payload=b""):
    """One frame from its parts, for frames hyperframe refuses to build."""
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream_id) + payload


def block(headers, encoder=None):
    return (encoder or hpack.Encoder()).encode(headers)


def headers_frame(stream_id, headers, flags=("END_HEADERS",), encoder=None, **kw):
    return hf.HeadersFrame(stream_id, block(headers, encoder), flags=list(flags), **kw).serialize()


def server():
    return k.H2Codec(role="server")


def attrs(event):
    """An event's public attributes as a dict (HeaderMap as its items)."""
    out: dict[str, object] = {"type": type(event).__name__}
    for name in dir(event):
        if name.startswith("_"):
            continue
        value = getattr(event, name)
        out[name] = value.items() if isinstance(value, k.HeaderMap) else value
    return out


def protocol_error(fn, *args):
    with pytest.raises(k.H2ProtocolError) as info:
        fn(*args)
    return info.value.args


REQUEST = [(":method", "GET"), (":scheme", "https"), (":authority", "example.com"), (":path", "/a?b"),
           ("accept", "*/*"), ("cookie", "a=1"), ("cookie", "b=2")]

# ---------------------------------------------------------------------------------------------
# Construction and surface


def test_role():
    assert k.H2Codec().role_client is True
    assert k.H2Codec(role="server").role_client is False
    with pytest.raises(ValueError, match=r"^role must be 'client' or 'server', got proxy$"):
        k.H2Codec(role="proxy")  # type: ignore[arg-type]
    with pytest.raises(TypeError) as info:
        k.H2Codec(role=b"client")  # type: ignore[arg-type]
    assert "while processing 'role'" in info.value.__notes__


@pytest.mark.parametrize("name, signature", [
    ("receive", "($self, data)"),
    ("buffered", "($self)"),
    ("feed_preface", "($self, data)"),
    ("match_preface", "(data)"),
    ("check_send_headers", "(headers)"),
    ("method_is_head", "(method)"),
    ("is_client_initiated", "(stream_id)"),
    ("set_send_header_table_size", "($self, val)"),
    ("set_recv_header_table_size", "($self, val)"),
    ("set_max_recv_frame_size", "($self, val)"),
    ("set_max_header_list_size", "($self, val)"),
    ("set_send_max_frame_size", "($self, val)"),
    ("serialize_settings", "($self, *, header_table_size=None, enable_push=None, max_concurrent_streams=None, "
                           "initial_window_size=None, max_frame_size=None, max_header_list_size=None)"),
    ("serialize_settings_ack", "($self)"),
    ("serialize_request_headers", "($self, stream_id, method, target, headers=None, end_stream=False, *, "
                                  "scheme=None, authority=None)"),
    ("serialize_response_headers", "($self, stream_id, status, headers=None, end_stream=False, auto_date=False)"),
    ("serialize_trailers", "($self, stream_id, trailers)"),
    ("serialize_data", "($self, stream_id, data, end_stream=False)"),
    ("serialize_window_update", "($self, stream_id, increment)"),
    ("serialize_ping", "($self, payload)"),
    ("serialize_ping_ack", "($self, payload)"),
    ("serialize_go_away", "($self, last_stream_id, error_code, debug_data=None)"),
    ("serialize_rst_stream", "($self, stream_id, error_code)"),
])
def test_signatures(name, signature):
    assert getattr(k.H2Codec, name).__text_signature__ == signature


def test_fixed_docstrings():
    assert k.H2Codec.__text_signature__ == '(role="client")'
    docs = {
        "receive": "Feed inbound bytes; return the list of complete frames now decodable.",
        "buffered": "Number of bytes currently buffered awaiting a complete frame.",
        "serialize_ping": "A PING frame (not ACK) carrying an 8-byte payload \u2014 for keep-alive.",
        "serialize_go_away": "A GOAWAY frame (connection shutdown), `stream_id = 0`.",
        "serialize_rst_stream": "A RST_STREAM frame \u2014 abruptly terminate `stream_id`.",
    }
    for name, doc in docs.items():
        assert getattr(k.H2Codec, name).__doc__ == doc


EVENT_CLASSES = ["H2FrameHeaders", "H2FrameData", "H2FrameSettings", "H2FrameWindowUpdate", "H2FramePing",
                 "H2FrameGoAway", "H2FrameRstStream", "H2FramePriority", "H2FrameStreamError"]


@pytest.mark.parametrize("name", EVENT_CLASSES + ["H2Codec", "H2Reason"])
def test_classes_are_final(name):
    cls = getattr(k, name)
    assert cls.__module__ == "kestrun._kestrun"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", EVENT_CLASSES)
def test_events_have_no_constructor(name):
    with pytest.raises(TypeError):
        getattr(k, name)()


def test_events_are_frozen():
    event = server().receive(hf.DataFrame(1, b"x").serialize())[0]
    with pytest.raises(AttributeError):
        event.stream_id = 3
    with pytest.raises(AttributeError):
        event.extra = 1


def test_stream_error_docstring():
    doc = k.H2FrameStreamError.__doc__
    assert doc is not None
    for words in ("stream-level", "stream_id", "error_code", "not lost"):
        assert words in doc


# ---------------------------------------------------------------------------------------------
# Decoding: frames built by hyperframe

DECODE_CASES = [
    ("data", hf.DataFrame(1, b"hello", flags=["END_STREAM"]),
     dict(type="H2FrameData", stream_id=1, end_stream=True, data=b"hello", flow_controlled_len=5, padding=0)),
    ("data padded", hf.DataFrame(3, b"abcdef", flags=["PADDED"], pad_length=3),
     dict(type="H2FrameData", stream_id=3, end_stream=False, data=b"abcdef", flow_controlled_len=10, padding=4)),
    ("data empty", hf.DataFrame(5, b""),
     dict(type="H2FrameData", stream_id=5, end_stream=False, data=b"", flow_controlled_len=0, padding=0)),
    ("priority", hf.PriorityFrame(7, depends_on=3, stream_weight=200, exclusive=True),
     dict(type="H2FramePriority", stream_id=7)),
    ("rst_stream", hf.RstStreamFrame(9, error_code=0xDEADBEEF),
     dict(type="H2FrameRstStream", stream_id=9, error_code=0xDEADBEEF)),
    ("settings", hf.SettingsFrame(settings={1: 8192, 2: 0, 3: 100, 4: 2**31 - 1, 5: 16777215, 6: 0, 8: 1, 9: 5}),
     dict(type="H2FrameSettings", ack=False, header_table_size=8192, enable_push=False, max_concurrent_streams=100,
          initial_window_size=2**31 - 1, max_frame_size=16777215, max_header_list_size=0,
          enable_connect_protocol=True)),
    ("settings ack", hf.SettingsFrame(flags=["ACK"]),
     dict(type="H2FrameSettings", ack=True, header_table_size=None, enable_push=None, max_concurrent_streams=None,
          initial_window_size=None, max_frame_size=None, max_header_list_size=None, enable_connect_protocol=None)),
    ("ping", hf.PingFrame(opaque_data=b"12345678"), dict(type="H2FramePing", ack=False, data=b"12345678")),
    ("ping ack", hf.PingFrame(opaque_data=b"\x00" * 8, flags=["ACK"]), dict(type="H2FramePing", ack=True, data=b"\x00" * 8)),
    ("goaway", hf.GoAwayFrame(last_stream_id=2**31 - 1, error_code=11, additional_data=b"calm down"),
     dict(type="H2FrameGoAway", last_stream_id=2**31 - 1, error_code=11, debug_data=b"calm down")),
    ("goaway bare", hf.GoAwayFrame(last_stream_id=0, error_code=0),
     dict(type="H2FrameGoAway", last_stream_id=0, error_code=0, debug_data=b"")),
    ("window_update", hf.WindowUpdateFrame(0, window_increment=2**31 - 1),
     dict(type="H2FrameWindowUpdate", stream_id=0, increment=2**31 - 1)),
    ("headers", hf.HeadersFrame(1, block(REQUEST), flags=["END_HEADERS", "END_STREAM"]),
     dict(type="H2FrameHeaders", stream_id=1, end_stream=True, end_headers=True, method="GET", scheme="https",
          authority="example.com", path="/a?b", protocol=None, status=None,
          headers=[("accept", b"*/*"), ("cookie", b"a=1"), ("cookie", b"b=2")],
          content_length=None, content_length_invalid=False, is_informational=False)),
    # RFC 8441 section 4: an extended CONNECT keeps :scheme and :path beside :protocol.
    ("headers extended connect", hf.HeadersFrame(5, block([(":method", "CONNECT"), (":protocol", "websocket"),
                                                           (":scheme", "https"), (":path", "/chat"),
                                                           (":authority", "example.com")]), flags=["END_HEADERS"]),
     dict(type="H2FrameHeaders", stream_id=5, end_stream=False, end_headers=True, method="CONNECT", scheme="https",
          authority="example.com", path="/chat", protocol="websocket", status=None, headers=[],
          content_length=None, content_length_invalid=False, is_informational=False)),
    ("headers padded with priority", hf.HeadersFrame(3, block([(":status", "103"), ("link", "</s>")]),
                                                     flags=["END_HEADERS", "PADDED", "PRIORITY"], pad_length=7,
                                                     depends_on=1, stream_weight=3, exclusive=True),
     dict(type="H2FrameHeaders", stream_id=3, end_stream=False, end_headers=True, method=None, scheme=None,
          authority=None, path=None, protocol=None, status=103, headers=[("link", b"</s>")], content_length=None,
          content_length_invalid=False, is_informational=True)),
]


@pytest.mark.parametrize("frame, expected", [c[1:] for c in DECODE_CASES], ids=[c[0] for c in DECODE_CASES])
def test_decode_each_frame_type(frame, expected):
    events = server().receive(frame.serialize())
    assert len(events) == 1
    assert attrs(events[0]) == expected


def test_unknown_frame_types_are_skipped():
    # Built by hand: hyperframe's ExtensionFrame leaves its body out of the length field.
    data = (hf.PingFrame(opaque_data=b"a" * 8).serialize() + raw(0x42, 0xFF, 0, b"xyz")
            + raw(0xFF, 0, 3) + hf.WindowUpdateFrame(1, window_increment=5).serialize())
    assert [type(e).__name__ for e in server().receive(data)] == ["H2FramePing", "H2FrameWindowUpdate"]


def test_reserved_bit_is_masked():
    data = raw(8, 0, 0x80000003, struct.pack(">I", 0x80000010)) + raw(7, 0, 0, struct.pack(">II", 0x80000005, 2))
    update, goaway = server().receive(data)
    assert (update.stream_id, update.increment) == (3, 16)
    assert goaway.last_stream_id == 5


def split_block(headers, *cuts, encoder=None):
    data = block(headers, encoder)
    bounds = [0, *cuts, len(data)]
    return [data[a:b] for a, b in zip(bounds, bounds[1:])]


def continuation_chain(stream_id, fragments, end_stream=False):
    first, *rest = fragments
    flags = (["END_STREAM"] if end_stream else []) + ([] if rest else ["END_HEADERS"])
    out = hf.HeadersFrame(stream_id, first, flags=flags).serialize()
    for i, fragment in enumerate(rest):
        out += hf.ContinuationFrame(stream_id, fragment, flags=["END_HEADERS"] if i == len(rest) - 1 else []).serialize()
    return out


@pytest.mark.parametrize("cuts", [(1,), (3,), (10, 11, 12), (0,), tuple(range(1, 40))],
                         ids=["after first octet", "inside a string", "octet by octet", "empty HEADERS", "many"])
def test_continuation_chains(cuts):
    headers = REQUEST + [("x-long", "v" * 20)]
    data = continuation_chain(1, split_block(headers, *cuts), end_stream=True)
    events = server().receive(data)
    assert len(events) == 1
    assert (events[0].stream_id, events[0].end_stream, events[0].path) == (1, True, "/a?b")
    assert events[0].headers.items()[-1] == ("x-long", b"v" * 20)


def test_whole_and_byte_by_byte_agree():
    enc = hpack.Encoder()
    data = (hf.SettingsFrame(settings={3: 10}).serialize()
            + hf.HeadersFrame(1, enc.encode(REQUEST), flags=["END_HEADERS", "PADDED"], pad_length=2).serialize()
            + hf.DataFrame(1, b"x" * 300, flags=["PADDED"], pad_length=9).serialize()
            + continuation_chain(3, split_block(REQUEST, 2, 4, encoder=enc))
            + raw(0x20, 0, 1, b"ignored")
            + hf.PingFrame(opaque_data=b"p" * 8).serialize()
            + headers_frame(5, [(":status", "200")], pad_length=1, flags=["END_HEADERS", "PADDED", "PRIORITY"],
                            depends_on=5)
            + hf.GoAwayFrame(last_stream_id=5, additional_data=b"bye").serialize())
    whole_codec, trickle_codec = server(), server()
    whole = [attrs(e) for e in whole_codec.receive(data)]
    trickled = []
    for i in range(len(data)):
        trickled += [attrs(e) for e in trickle_codec.receive(data[i:i + 1])]
    assert whole == trickled
    assert [e["type"] for e in whole] == ["H2FrameSettings", "H2FrameHeaders", "H2FrameData", "H2FrameHeaders",
                                          "H2FramePing", "H2FrameStreamError", "H2FrameGoAway"]
    assert whole_codec.buffered() == trickle_codec.buffered() == 0


def test_buffered_counts_an_incomplete_frame():
    codec = server()
    ping = hf.PingFrame(opaque_data=b"12345678").serialize()
    assert codec.receive(ping[:8]) == []
    assert codec.buffered() == 8
    assert codec.receive(ping[8:] + ping[:12]) != []
    assert codec.buffered() == 12


# ---------------------------------------------------------------------------------------------
# Decoding: header block contents


@pytest.mark.parametrize("values, length, invalid", [
    ([], None, False),
    (["5"], 5, False),
    (["5x"], None, True),
    ([""], 0, False),
    (["1" * 19], int("1" * 19), False),
    (["1" * 20], None, True),
    (["5", "7"], 5, False),
    (["x", "7"], None, True),
])
def test_content_length(values, length, invalid):
    event = server().receive(headers_frame(1, [(":status", "200")] + [("content-length", v) for v in values]))[0]
    assert (event.content_length, event.content_length_invalid) == (length, invalid)


@pytest.mark.parametrize("status, informational", [(100, True), (199, True), (200, False), (None, False)])
def test_informational(status, informational):
    headers = [] if status is None else [(":status", str(status))]
    assert server().receive(headers_frame(1, headers))[0].is_informational is informational


def test_headers_event_objects():
    codec = server()
    enc = hpack.Encoder()
    first, second = codec.receive(headers_frame(1, REQUEST, encoder=enc) + headers_frame(3, REQUEST, encoder=enc))
    assert first.headers is first.headers
    assert first.scheme is second.scheme and first.method is second.method  # shared vocabulary objects
    other = server().receive(headers_frame(1, [(":method", "PURGE"), (":scheme", "coap")]))[0]
    assert (other.method, other.scheme) == ("PURGE", "coap")
    assert repr(first) == "Headers(stream_id=1, status=None, end_stream=false, fields=3)"
    response = server().receive(headers_frame(1, [(":status", "200"), ("a", "1"), ("b", "2")]))[0]
    assert repr(response) == "Headers(stream_id=1, status=Some(200), end_stream=false, fields=2)"


def test_event_reprs():
    codec = server()
    data, settings, ack, ping = codec.receive(
        hf.DataFrame(3, b"12345", flags=["END_STREAM"]).serialize()
        + hf.SettingsFrame(settings={3: 100}).serialize()
        + hf.SettingsFrame(flags=["ACK"]).serialize()
        + hf.PingFrame(opaque_data=b"12345678").serialize())
    assert repr(data) == "Data(stream_id=3, end_stream=true, len=5)"
    assert repr(settings) == ("Settings(ack=false, max_concurrent_streams=Some(100), initial_window_size=None, "
                              "max_frame_size=None)")
    assert repr(ack) == "Settings(ack=true, max_concurrent_streams=None, initial_window_size=None, max_frame_size=None)"
    assert repr(ping).startswith("<kestrun._kestrun.H2FramePing object at ")


def test_header_list_limit_keeps_the_entries_that_fit():
    codec = server()
    codec.set_max_header_list_size(100)
    # Each field is 1 + 1 + 32 = 34: the third brings the list to 102 and is dropped with all later ones.
    enc = hpack.Encoder()
    event = codec.receive(headers_frame(1, [("a", "1"), ("b", "2"), ("c", "3"), ("d", "")], encoder=enc))[0]
    assert event.headers.items() == [("a", b"1"), ("b", b"2")]
    # The dropped fields were still indexed, so the tables stay in step for the next block.
    again = codec.receive(headers_frame(3, [("c", "3"), ("d", "")], encoder=enc))[0]
    assert again.headers.items() == [("c", b"3"), ("d", b"")]


# ---------------------------------------------------------------------------------------------
# Decoding: stream errors (delivered as events) and connection errors (raised)

PING = hf.PingFrame(opaque_data=b"after!!!").serialize()


@pytest.mark.parametrize("data", [
    headers_frame(5, [(":status", "200")], flags=["END_HEADERS", "PRIORITY"], depends_on=5),
    hf.PriorityFrame(5, depends_on=5).serialize(),
    headers_frame(5, [(":method", "GET"), ("connection", "close")]),
    headers_frame(5, [("te", "gzip")]),
    headers_frame(5, [("accept", "*/*"), (":path", "/")]),
    headers_frame(5, [(":method", "GET"), (":method", "GET")]),
], ids=["headers self dependency", "priority self dependency", "connection field", "te gzip",
        "pseudo after regular", "repeated pseudo"])
def test_stream_errors_keep_the_batch(data):
    codec = server()
    events = codec.receive(PING + data + PING)
    assert [type(e).__name__ for e in events] == ["H2FramePing", "H2FrameStreamError", "H2FramePing"]
    assert (events[1].stream_id, events[1].error_code) == (5, 1)
    assert codec.receive(headers_frame(7, [("te", "trailers")]))[0].headers.items() == [("te", b"trailers")]


@pytest.mark.parametrize("flags, extra", [(["END_HEADERS"], {}), (["END_HEADERS", "PRIORITY"], {"depends_on": 1})])
def test_refused_blocks_keep_the_table_in_step(flags, extra):
    codec = server()
    enc = hpack.Encoder()
    codec.receive(headers_frame(1, [(":method", "GET"), ("connection", "close"), ("x-a", "1")], flags, encoder=enc,
                                **extra))
    # The second block names the entries the first one added (indexed field 62 and up).
    again = headers_frame(3, [("x-a", "1"), ("connection", "close")], encoder=enc)
    assert b"\xbe" in again
    assert type(codec.receive(again)[0]).__name__ == "H2FrameStreamError"
    assert codec.receive(headers_frame(5, [("x-a", "1")], encoder=enc))[0].headers.items() == [("x-a", b"1")]


def load(kind):
    return (1, "failed to load frame: " + kind)


HEADERS_OPEN = hf.HeadersFrame(1, block(REQUEST)).serialize()  # no END_HEADERS

CONNECTION_ERRORS = [
    ("data on stream 0", raw(0, 0, 0, b"x"), load("InvalidStreamId")),
    ("data padding too long", raw(0, 8, 1, b"\x09" + b"x" * 8), load("TooMuchPadding")),
    ("data padded empty", raw(0, 8, 1), load("TooMuchPadding")),
    ("headers on stream 0", raw(1, 4, 0, b"\x82"), load("InvalidStreamId")),
    ("headers padded empty", raw(1, 0xC, 1), load("MalformedMessage")),
    ("headers short priority", raw(1, 0x24, 1, b"\x00\x00\x00"), load("MalformedMessage")),
    ("headers padding too long", raw(1, 0xC, 1, b"\x05\x82"), load("TooMuchPadding")),
    ("priority on stream 0", raw(2, 0, 0, b"\x00" * 5), (1, "PRIORITY frame with stream ID 0")),
    ("priority short", raw(2, 0, 1, b"\x00" * 4), load("InvalidPayloadLength")),
    ("rst_stream long", raw(3, 0, 1, b"\x00" * 5), load("InvalidPayloadLength")),
    ("settings on stream 1", raw(4, 0, 1), load("InvalidStreamId")),
    ("settings ack with payload", raw(4, 1, 0, b"\x00\x03\x00\x00\x00\x01"), load("InvalidPayloadLength")),
    ("settings 7 octets", raw(4, 0, 0, b"\x00" * 7), load("InvalidPayloadAckSettings")),
    ("enable_push 2", raw(4, 0, 0, struct.pack(">HI", 2, 2)), load("InvalidSettingValue")),
    ("initial window 2^31", raw(4, 0, 0, struct.pack(">HI", 4, 2**31)), load("InvalidSettingValue")),
    ("max frame size 16383", raw(4, 0, 0, struct.pack(">HI", 5, 16383)), load("InvalidSettingValue")),
    ("max frame size 2^24", raw(4, 0, 0, struct.pack(">HI", 5, 2**24)), load("InvalidSettingValue")),
    ("connect protocol 2", raw(4, 0, 0, struct.pack(">HI", 8, 2)), load("InvalidSettingValue")),
    ("push_promise", raw(5, 4, 1, b"\x00\x00\x00\x02\x82"), (1, "PUSH_PROMISE received but server push is disabled")),
    ("ping on stream 1", raw(6, 0, 1, b"\x00" * 8), load("InvalidStreamId")),
    ("ping 7 octets", raw(6, 0, 0, b"\x00" * 7), load("BadFrameSize")),
    ("goaway 7 octets", raw(7, 0, 0, b"\x00" * 7), load("BadFrameSize")),
    ("window_update 3 octets", raw(8, 0, 0, b"\x00" * 3), load("BadFrameSize")),
    ("window_update only reserved bit", raw(8, 0, 1, b"\x80\x00\x00\x00"), load("InvalidWindowUpdateValue")),
    ("lone continuation", raw(9, 4, 1, b"\x82"), (1, "received unexpected CONTINUATION frame")),
    ("ping inside a block", HEADERS_OPEN + PING, (1, "expected CONTINUATION frame")),
    ("continuation on another stream", HEADERS_OPEN + raw(9, 4, 3, b""),
     (1, "CONTINUATION frame stream ID does not match previous frame stream ID")),
    ("continuation after malformed block", hf.HeadersFrame(1, block([("connection", "x")])).serialize()
     + raw(9, 4, 1, b""), (1, "received unexpected CONTINUATION frame")),
    ("hpack index 0", raw(1, 4, 1, b"\x80"), (1, "HPACK decoding failed: Hpack(InvalidTableIndex)")),
    ("hpack index 62 empty table", raw(1, 4, 1, b"\xbe"), (1, "HPACK decoding failed: Hpack(InvalidTableIndex)")),
    ("hpack integer overflow", raw(1, 4, 1, b"\xff\xff\xff\xff\xff"), (1, "HPACK decoding failed: Hpack(IntegerOverflow)")),
    ("hpack truncated integer", raw(1, 4, 1, b"\xff"), (1, "HPACK decoding failed: Hpack(NeedMore(IntegerUnderflow))")),
    ("hpack truncated string", raw(1, 4, 1, b"\x40\x05ab"), (1, "HPACK decoding failed: Hpack(NeedMore(StringUnderflow))")),
    ("hpack size update above limit", raw(1, 4, 1, b"\x3f\xe2\x1f"), (1, "HPACK decoding failed: Hpack(InvalidMaxDynamicSize)")),
    ("hpack size update after a field", raw(1, 4, 1, b"\x82\x20"), (1, "HPACK decoding failed: Hpack(InvalidMaxDynamicSize)")),
    ("hpack uppercase name", raw(1, 4, 1, b"\x40\x01A\x00"), (1, "HPACK decoding failed: Hpack(InvalidUtf8)")),
    ("hpack unknown pseudo", raw(1, 4, 1, b"\x40\x04:foo\x00"), (1, "HPACK decoding failed: Hpack(InvalidPseudoheader)")),
    ("hpack bad status by index", raw(1, 4, 1, b"\x08\x03099"), (1, "HPACK decoding failed: Hpack(InvalidStatusCode)")),
    ("hpack huffman padded with zero", raw(1, 4, 1, b"\x40\x81\x00\x00"), (1, "HPACK decoding failed: Hpack(InvalidHuffmanCode)")),
]


@pytest.mark.parametrize("data, expected", [c[1:] for c in CONNECTION_ERRORS], ids=[c[0] for c in CONNECTION_ERRORS])
def test_connection_errors(data, expected):
    codec = server()
    # Events decoded earlier in the failing call are discarded with it.
    assert protocol_error(codec.receive, PING + data) == expected


def test_oversized_frame_is_refused_at_its_head():
    codec = server()
    head = struct.pack(">I", 16385)[1:] + b"\x00\x00\x00\x00\x00\x01"
    assert protocol_error(codec.receive, head) == (6, "frame length exceeds SETTINGS_MAX_FRAME_SIZE")
    codec = server()
    codec.set_max_recv_frame_size(16385)
    [event] = codec.receive(head + b"x" * 16385)
    assert event.flow_controlled_len == 16385


def test_codec_stays_usable_after_an_error():
    codec = server()
    with pytest.raises(k.H2ProtocolError):
        codec.receive(raw(0, 0, 0, b"x") + PING[:5])
    # The failing frame was consumed; what followed it stays buffered.
    assert codec.buffered() == 5
    assert [e.data for e in codec.receive(PING[5:])] == [b"after!!!"]


def test_continuation_flood_stops_at_the_allowance():
    codec = server()
    empty = raw(9, 0, 1)
    # The default allowance: (16 MiB / 16 KiB) * 5 / 4 = 1280 CONTINUATION frames without END_HEADERS.
    assert codec.receive(HEADERS_OPEN + empty * 1280) == []
    assert protocol_error(codec.receive, empty) == (11, "too_many_continuations")

    codec = server()
    [event] = codec.receive(HEADERS_OPEN + empty * 1280 + raw(9, 4, 1))  # the final frame does not count
    assert event.path == "/a?b"

    codec = server()
    codec.set_max_header_list_size(16384 * 8)  # 8 * 5 / 4 = 10
    assert protocol_error(codec.receive, HEADERS_OPEN + empty * 11) == (11, "too_many_continuations")


def test_header_list_abuse_fails_the_connection():
    codec = server()
    codec.set_max_header_list_size(100)
    fields = [(f"x{i}", "v" * 10) for i in range(12)]  # 12 * 44 > 400
    assert protocol_error(codec.receive, headers_frame(1, fields)) == (11, "decoded header list size over abuse limit")


def test_continuation_over_ignorable_limit():
    codec = server()
    codec.set_max_header_list_size(64)
    # The first field (1 + 40 + 32 octets) puts the list over size; the second field's value (256
    # octets) runs on into CONTINUATION frames, which may not grow it past the limit.
    fragment = b"\x00\x01a\x28" + b"v" * 40 + b"\x00\x01b\x7f\x81\x01"
    codec.receive(hf.HeadersFrame(1, fragment).serialize() + raw(9, 0, 1, b"v" * 40))  # 6 + 9 + 40 octets: kept
    data = raw(9, 0, 1, b"v" * 10)
    assert protocol_error(codec.receive, data) == (9, "CONTINUATION frame header block size over ignorable limit")


# ---------------------------------------------------------------------------------------------
# Client preface


@pytest.mark.parametrize("data, expected", [
    (b"", None), (b"PRI * HT", None), (PREFACE, True), (PREFACE + b"junk", True),
    (b"GET / HTTP/1.1\r\n", False), (b"PRX", False),
])
def test_match_preface(data, expected):
    assert k.H2Codec.match_preface(data) is expected


def test_feed_preface():
    codec = server()
    settings = hf.SettingsFrame(settings={3: 7}).serialize()
    assert codec.feed_preface(PREFACE[:10]) is None
    assert codec.feed_preface(PREFACE[10:] + settings[:4]) is True
    assert codec.buffered() == 4
    [event] = codec.receive(settings[4:])
    assert event.max_concurrent_streams == 7
    bad = server()
    assert bad.feed_preface(b"PRI * HTTP/1.1") is False
    assert bad.feed_preface(b"") is False  # the diverged bytes stay judged


# ---------------------------------------------------------------------------------------------
# Serializing


def parse(data):
    """Every frame in `data`, parsed by hyperframe."""
    frames = []
    while data:
        frame, length = hf.Frame.parse_frame_header(memoryview(data[:9]))
        frame.parse_body(memoryview(data[9:9 + length]))
        frames.append(frame)
        data = data[9 + length:]
    return frames


@pytest.mark.parametrize("call, expected", [
    (lambda c: c.serialize_settings(), "000000040000000000"),
    (lambda c: c.serialize_settings_ack(), "000000040100000000"),
    (lambda c: c.serialize_settings(enable_push=False, max_concurrent_streams=100),
     "00000c040000000000" "000200000000" "000300000064"),
    (lambda c: c.serialize_settings(max_header_list_size=1, max_frame_size=16384, initial_window_size=0,
                                    max_concurrent_streams=2, enable_push=True, header_table_size=3),
     "000024040000000000" "000100000003" "000200000001" "000300000002" "000400000000" "000500004000" "000600000001"),
    (lambda c: c.serialize_ping(b"12345678"), "0000080600000000003132333435363738"),
    (lambda c: c.serialize_ping_ack(b"12345678"), "0000080601000000003132333435363738"),
    (lambda c: c.serialize_go_away(5, 2), "0000080700000000000000000500000002"),
    (lambda c: c.serialize_go_away(5, 2, b"hi"), "00000a07000000000000000005000000026869"),
    (lambda c: c.serialize_rst_stream(3, 8), "00000403000000000300000008"),
    (lambda c: c.serialize_window_update(0, 2**32 - 1), "000004080000000000ffffffff"),
    (lambda c: c.serialize_data(1, b"abc", True), "000003000100000001616263"),
    (lambda c: c.serialize_data(2**31 - 1, b""), "00000000007fffffff"),
    (lambda c: c.serialize_response_headers(1, 200), "00000101040000000188"),
    (lambda c: c.serialize_response_headers(1, 204, end_stream=True), "00000101050000000189"),
])
def test_serialized_bytes(call, expected):
    assert call(k.H2Codec()).hex() == expected


@pytest.mark.parametrize("call, exc, message", [
    (lambda c: c.serialize_settings(max_frame_size=16383), ValueError,
     "max_frame_size must be in [16384, 16777215], got 16383"),
    (lambda c: c.serialize_settings(max_frame_size=2**24), ValueError,
     "max_frame_size must be in [16384, 16777215], got 16777216"),
    (lambda c: c.serialize_settings(max_frame_size=1, initial_window_size=2**31), ValueError,
     "max_frame_size must be in [16384, 16777215], got 1"),
    (lambda c: c.serialize_settings(initial_window_size=2**31), ValueError,
     "initial_window_size must be <= 2147483647, got 2147483648"),
    (lambda c: c.serialize_ping(b"1234567"), ValueError, "ping payload must be exactly 8 bytes"),
    (lambda c: c.serialize_ping_ack(b"123456789"), ValueError, "ping payload must be exactly 8 bytes"),
    (lambda c: c.set_max_recv_frame_size(16383), ValueError, "max_frame_size must be in [16384, 16777215], got 16383"),
    (lambda c: c.set_send_max_frame_size(16777216), ValueError,
     "max_frame_size must be in [16384, 16777215], got 16777216"),
    (lambda c: c.serialize_response_headers(1, 99), ValueError, "invalid status: invalid status code"),
    (lambda c: c.serialize_response_headers(1, 1000), ValueError, "invalid status: invalid status code"),
    (lambda c: c.serialize_request_headers(1, "BAD METHOD", "/"), ValueError, "invalid method: invalid HTTP method"),
    (lambda c: c.serialize_request_headers(1, "GET", "/x", scheme="http"), ValueError,
     "request target is a bare path but the connection has no authority; pass authority=... to H2Connection "
     "or use an absolute-URL target"),
    (lambda c: c.serialize_request_headers(1, "GET", "/x", scheme="http", authority=""), ValueError,
     "invalid url: empty string"),
    (lambda c: c.serialize_request_headers(1, "GET", "/x", scheme="http", authority="[xyz]:443"), ValueError,
     "invalid url: invalid authority"),
    (lambda c: c.serialize_request_headers(1, "GET", "http://[not-v6]/"), ValueError,
     "invalid url: invalid authority"),
])
def test_serializer_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call(k.H2Codec())
    assert str(info.value) == message


@pytest.mark.parametrize("call", [
    lambda c: c.serialize_data(2**31, b""),
    lambda c: c.serialize_rst_stream(2**31, 0),
    lambda c: c.serialize_window_update(2**32 - 1, 1),
    lambda c: c.serialize_go_away(2**31, 0),
    lambda c: c.serialize_response_headers(2**31, 200),
    lambda c: c.serialize_request_headers(2**31, "GET", "https://h/"),
    lambda c: c.serialize_trailers(2**31, k.HeaderMap()),
    lambda c: k.H2Codec.is_client_initiated(2**31),
])
def test_stream_ids_over_31_bits_are_refused(call):
    codec = k.H2Codec()
    with pytest.raises(ValueError, match="exceeds the maximum 2147483647"):
        call(codec)
    # Nothing reached the encoder: its table is as fresh as a new codec's.
    assert codec.serialize_request_headers(1, "GET", "https://h/") == k.H2Codec().serialize_request_headers(
        1, "GET", "https://h/")


def test_go_away_debug_data_bounds():
    largest = 2**24 - 1 - 8  # what the 24-bit length field holds after the 8 fixed octets
    frame = k.H2Codec().serialize_go_away(1, 0, b"d" * largest)
    assert frame[:3] == b"\xff\xff\xff" and len(frame) == 9 + 8 + largest
    with pytest.raises(ValueError, match="debug_data of 16777208 bytes exceeds 16777207"):
        k.H2Codec().serialize_go_away(1, 0, b"d" * (largest + 1))


def test_argument_conversion():
    codec = k.H2Codec()
    with pytest.raises(TypeError) as info:
        codec.receive(bytearray(b"x"))  # type: ignore[arg-type]
    assert "while processing 'data'" in info.value.__notes__
    with pytest.raises(TypeError, match=r"'dict' object is not an instance of 'HeaderMap'"):
        codec.serialize_trailers(1, {"a": "b"})  # type: ignore[arg-type]
    with pytest.raises(OverflowError):
        codec.serialize_response_headers(1, 70000)
    with pytest.raises(OverflowError):
        codec.serialize_rst_stream(-1, 0)
    with pytest.raises(TypeError):
        codec.serialize_data(1, b"", 1)  # type: ignore[arg-type]


def test_payload_too_big():
    codec = k.H2Codec()
    with pytest.raises(k.H2UserError) as info:
        codec.serialize_data(1, b"x" * 16385)
    assert info.value.args == ("payload_too_big", "DATA payload 16385 exceeds SETTINGS_MAX_FRAME_SIZE 16384")
    codec.set_send_max_frame_size(16385)
    assert len(codec.serialize_data(1, b"x" * 16385)) == 16394


@pytest.mark.parametrize("call, expected", [
    (lambda c: c.serialize_data(7, b"payload", True), ("DataFrame", 7, {"END_STREAM"}, {"data": b"payload"})),
    (lambda c: c.serialize_ping(b"abcdefgh"), ("PingFrame", 0, set(), {"opaque_data": b"abcdefgh"})),
    (lambda c: c.serialize_ping_ack(b"abcdefgh"), ("PingFrame", 0, {"ACK"}, {"opaque_data": b"abcdefgh"})),
    (lambda c: c.serialize_go_away(9, 11, b"dbg"),
     ("GoAwayFrame", 0, set(), {"last_stream_id": 9, "error_code": 11, "additional_data": b"dbg"})),
    (lambda c: c.serialize_rst_stream(3, 8), ("RstStreamFrame", 3, set(), {"error_code": 8})),
    (lambda c: c.serialize_window_update(5, 1000), ("WindowUpdateFrame", 5, set(), {"window_increment": 1000})),
    (lambda c: c.serialize_settings(header_table_size=0, enable_push=False, max_frame_size=20000),
     ("SettingsFrame", 0, set(), {"settings": {1: 0, 2: 0, 5: 20000}})),
    (lambda c: c.serialize_settings_ack(), ("SettingsFrame", 0, {"ACK"}, {"settings": {}})),
    (lambda c: c.serialize_trailers(11, k.HeaderMap({"grpc-status": "0"})),
     ("HeadersFrame", 11, {"END_STREAM", "END_HEADERS"}, {})),
])
def test_serialized_frames_parse_in_hyperframe(call, expected):
    [frame] = parse(call(k.H2Codec()))
    name, stream_id, flags, fields = expected
    assert (type(frame).__name__, frame.stream_id, set(frame.flags)) == (name, stream_id, flags)
    for field, value in fields.items():
        assert getattr(frame, field) == value


def decode_block(frames):
    """The header list carried by HEADERS + CONTINUATION frames, decoded by hpack."""
    return hpack.Decoder().decode(b"".join(f.data for f in frames), raw=True)


REQUEST_BUILD_CASES = [
    ("absolute target wins", ("GET", "https://h/a?b"), dict(scheme="http", authority="other"),
     [(b":method", b"GET"), (b":scheme", b"https"), (b":authority", b"h"), (b":path", b"/a?b")]),
    ("bare path", ("POST", "/x"), dict(scheme="http", authority="h:8080"),
     [(b":method", b"POST"), (b":scheme", b"http"), (b":authority", b"h:8080"), (b":path", b"/x")]),
    ("asterisk", ("OPTIONS", "*"), dict(scheme="https", authority="h"),
     [(b":method", b"OPTIONS"), (b":scheme", b"https"), (b":authority", b"h"), (b":path", b"*")]),
    ("absolute without path", ("OPTIONS", "https://h"), {},
     [(b":method", b"OPTIONS"), (b":scheme", b"https"), (b":authority", b"h"), (b":path", b"/")]),
    ("connect", ("CONNECT", "https://h:443"), {}, [(b":method", b"CONNECT"), (b":authority", b"h:443")]),
    ("extension method", ("get", "https://h/"), {},
     [(b":method", b"get"), (b":scheme", b"https"), (b":authority", b"h"), (b":path", b"/")]),
]


@pytest.mark.parametrize("args, kwargs, expected", [c[1:] for c in REQUEST_BUILD_CASES],
                         ids=[c[0] for c in REQUEST_BUILD_CASES])
def test_request_blocks(args: tuple[str, str], kwargs, expected):
    frames = parse(k.H2Codec().serialize_request_headers(1, *args, k.HeaderMap([("x-a", "1")]), True, **kwargs))
    assert set(frames[0].flags) == {"END_STREAM", "END_HEADERS"}
    assert decode_block(frames) == expected + [(b"x-a", b"1")]


def test_request_block_bytes_and_dynamic_table():
    codec = k.H2Codec()
    first = codec.serialize_request_headers(1, "GET", "/", scheme="https", authority="h")
    assert first[9:12] == b"\x82\x87\x41" and first.endswith(b"\x84")
    second = codec.serialize_request_headers(3, "GET", "/", scheme="https", authority="h")
    assert len(second) < len(first)


def test_response_date_and_headers_copy():
    codec = k.H2Codec()
    headers = k.HeaderMap([("date", "Mon, 01 Jan 2024 00:00:00 GMT")])
    listed = decode_block(parse(codec.serialize_response_headers(1, 200, headers, auto_date=True)))
    assert [n for n, _ in listed] == [b":status", b"date"]
    listed = decode_block(parse(k.H2Codec().serialize_response_headers(1, 200, k.HeaderMap(), auto_date=True)))
    assert [n for n, _ in listed] == [b":status", b"date"] and listed[1][1].endswith(b" GMT")
    assert headers.items() == [("date", b"Mon, 01 Jan 2024 00:00:00 GMT")]  # the caller's map is not touched


def test_large_block_splits_into_continuation():
    codec = k.H2Codec()
    data = codec.serialize_response_headers(1, 200, k.HeaderMap([("x-big", "a" * 30000)]), end_stream=True)
    frames = parse(data)
    assert [type(f).__name__ for f in frames] == ["HeadersFrame", "ContinuationFrame"]
    assert set(frames[0].flags) == {"END_STREAM"} and set(frames[1].flags) == {"END_HEADERS"}
    assert len(frames[0].data) == 16384
    assert len(frames[0].data) + len(frames[1].data) == len(data) - 18
    # And our own decoder reassembles it.
    [event] = server().receive(data)
    assert event.headers["x-big"] == b"a" * 30000 and event.end_stream


def test_send_header_table_size_updates():
    codec = k.H2Codec()
    codec.set_send_header_table_size(65536)  # capped to 4096: no update at all
    assert codec.serialize_response_headers(1, 200).hex() == "00000101040000000188"
    codec.set_send_header_table_size(0)
    codec.set_send_header_table_size(4096)
    data = codec.serialize_response_headers(3, 200)
    assert data[9:] == b"\x20\x3f\xe1\x1f\x88"


def test_recv_header_table_size():
    codec = server()
    grow = raw(1, 4, 1, b"\x3f\xe1\x3f\x82")  # size update to 8192, then :method GET
    assert protocol_error(codec.receive, grow)[1] == "HPACK decoding failed: Hpack(InvalidMaxDynamicSize)"
    codec = server()
    codec.set_recv_header_table_size(8192)
    assert codec.receive(grow)[0].method == "GET"


# ---------------------------------------------------------------------------------------------
# Static helpers


@pytest.mark.parametrize("pairs, ok", [
    ([], True),
    ([("te", "trailers")], True),
    ([("te", "trailers"), ("te", "gzip")], True),
    ([("te", "gzip"), ("te", "trailers")], False),
    ([("connection", "close")], False),
    ([("Transfer-Encoding", "chunked")], False),
    ([("upgrade", "h2c")], False),
    ([("keep-alive", "5")], False),
    ([("proxy-connection", "x")], False),
    ([("x-connection", "x")], True),
])
def test_check_send_headers(pairs, ok):
    headers = k.HeaderMap(pairs)
    if ok:
        assert k.H2Codec.check_send_headers(headers) is None
    else:
        with pytest.raises(k.H2UserError) as info:
            k.H2Codec.check_send_headers(headers)
        assert info.value.args == ("malformed_headers", "malformed headers")
    assert headers.items() == k.HeaderMap(pairs).items()


@pytest.mark.parametrize("method, expected", [("HEAD", True), ("head", False), ("GET", False),
                                              ("BAD METHOD", False), ("", False)])
def test_method_is_head(method, expected):
    assert k.H2Codec.method_is_head(method) is expected


@pytest.mark.parametrize("stream_id, expected", [(0, False), (1, True), (2, False), (2**31 - 1, True)])
def test_is_client_initiated(stream_id, expected):
    assert k.H2Codec.is_client_initiated(stream_id) is expected


# ---------------------------------------------------------------------------------------------
# H2Reason

REASONS = ["NO_ERROR", "PROTOCOL_ERROR", "INTERNAL_ERROR", "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT", "STREAM_CLOSED",
           "FRAME_SIZE_ERROR", "REFUSED_STREAM", "CANCEL", "COMPRESSION_ERROR", "CONNECT_ERROR", "ENHANCE_YOUR_CALM",
           "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"]


@pytest.mark.parametrize("code, name", list(enumerate(REASONS)))
def test_reason_values(code, name):
    shared = getattr(k.H2Reason, name)
    assert shared is getattr(k.H2Reason, name)
    made = k.H2Reason(code)
    assert made == shared and made == code and made is not shared
    assert (made.name, made.value) == (name, code)
    assert repr(made) == str(made) == "H2Reason." + name
    assert hash(made) == hash(code) and int(made) == code and list(range(14))[made] == code


def test_reason_comparisons():
    cancel = k.H2Reason.CANCEL
    assert cancel != k.H2Reason.NO_ERROR and cancel != 9 and not (cancel == "CANCEL") and cancel != 8.0
    assert {cancel: 1}[8] == 1  # type: ignore[index]
    with pytest.raises(TypeError):
        cancel < k.H2Reason.NO_ERROR  # type: ignore[operator]
    with pytest.raises(TypeError):
        cancel >= 1  # type: ignore[operator]
    with pytest.raises(ValueError, match=r"^14 is not a valid H2Reason$"):
        k.H2Reason(14)
    with pytest.raises(OverflowError):
        k.H2Reason(-1)
    assert k.H2Reason(k.H2Reason.CANCEL) == 8
    assert k.H2Reason.__text_signature__ == "(code)"


# ---------------------------------------------------------------------------------------------
# Threads and leaks


def test_concurrent_receive_keeps_frames_whole():
    codec = server()
    rounds, threads = 300, 4

    def pump(tag, out):
        pings = b"".join(hf.PingFrame(opaque_data=bytes([tag]) * 8).serialize() for _ in range(3))
        for _ in range(rounds):
            out.extend(e.data for e in codec.receive(pings))

    results: list[list[bytes]] = [[] for _ in range(threads)]
    workers = [threading.Thread(target=pump, args=(i, results[i])) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    seen = [d for r in results for d in r]
    assert len(seen) == rounds * threads * 3
    assert all(d == d[:1] * 8 for d in seen)
    assert codec.buffered() == 0


def test_no_leak(no_leak):
    enc = hpack.Encoder()
    batch = (headers_frame(1, REQUEST + [("content-length", "3")], encoder=enc)
             + hf.DataFrame(1, b"abc", flags=["END_STREAM", "PADDED"], pad_length=2).serialize()
             + hf.SettingsFrame(settings={1: 1, 2: 1}).serialize() + hf.PingFrame(opaque_data=b"p" * 8).serialize()
             + hf.GoAwayFrame(last_stream_id=1, additional_data=b"x").serialize()
             + hf.RstStreamFrame(1, error_code=8).serialize() + hf.WindowUpdateFrame(0, window_increment=1).serialize()
             + hf.PriorityFrame(3, depends_on=1).serialize() + hf.PriorityFrame(3, depends_on=3).serialize())
    codec = server()
    client = k.H2Codec()
    headers = k.HeaderMap(REQUEST[4:])

    def operation():
        for event in codec.receive(batch):
            repr(event)
        with pytest.raises(k.H2ProtocolError):
            codec.receive(raw(0, 0, 0, b""))
        client.serialize_request_headers(1, "GET", "https://h/", headers)
        client.serialize_data(1, b"x" * 100)
        with pytest.raises(k.H2UserError):
            client.serialize_data(1, b"x" * 16385)
        with pytest.raises(ValueError):
            client.serialize_trailers(2**31, headers)
        k.H2Reason(3)

    no_leak(operation)
