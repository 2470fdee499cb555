"""WSCodec and the handshake helpers: RFC 6455 framing, fragmentation, control frames and the closing
handshake, RFC 7692 permessage-deflate, checked against wsproto's and websockets' frame layers as
independent implementations."""
from __future__ import annotations

import random
import struct
import threading
from collections.abc import Callable, Iterable
from typing import Any

import pytest

from kestrun import _kestrun as k

KEY = b"\x37\xfa\x21\x3d"
MiB = 1024 * 1024
SIZES = [0, 1, 125, 126, 65535, 65536, MiB]
FAIL, CLOSE, TEXT, BINARY, PING, PONG = k.WS_FAIL, k.WS_CLOSE, k.WS_TEXT, k.WS_BINARY, k.WS_PING, k.WS_PONG


def mask(data: bytes, key: bytes) -> bytes:
    return bytes(b ^ key[i % 4] for i, b in enumerate(data))


def frame(opcode: int, payload: bytes = b"", *, fin: bool = True, rsv: int = 0, key: bytes | None = KEY,
          length: int | None = None) -> bytes:
    """One frame from its parts (masked with `key` unless None), for frames the peers refuse to build."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | rsv << 4 | opcode])
    bit = 0x80 if key is not None else 0
    if n <= 125:
        head += bytes([bit | n])
    elif n <= 0xFFFF:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if key is None:
        return head + payload
    return head + key + mask(payload, key)


def close_body(code: int, reason: bytes = b"") -> bytes:
    return struct.pack(">H", code) + reason


def parse_frames(wire: bytes, masked: bool = False) -> list[tuple[int, bool, bytes]]:
    """(opcode | rsv << 4, fin, payload) of each frame a codec wrote; masked exactly when `masked`
    (the client role)."""
    out = []
    while wire:
        b0, b1 = wire[0], wire[1]
        assert bool(b1 & 0x80) == masked
        n, pos = b1 & 0x7F, 2
        if n == 126:
            n, pos = struct.unpack(">H", wire[2:4])[0], 4
        elif n == 127:
            n, pos = struct.unpack(">Q", wire[2:10])[0], 10
        key = wire[pos:pos + 4] if masked else b"\0" * 4
        pos += 4 if masked else 0
        out.append((b0 & 0x7F, bool(b0 & 0x80), mask(wire[pos:pos + n], key)))
        wire = wire[pos + n:]
    return out


def server(**kw: Any) -> k.WSCodec:
    return k.WSCodec(False, **kw)


def client(**kw: Any) -> k.WSCodec:
    return k.WSCodec(True, **kw)


def feed(codec: k.WSCodec, wire: bytes, pieces: Iterable[int]) -> list[Any]:
    """Feeds `wire` cut at the given offsets; the events of every call, in order."""
    events: list[Any] = []
    start = 0
    for end in [*pieces, len(wire)]:
        events += codec.receive(wire[start:end])
        start = end
    return events


# ---------------------------------------------------------------------------------------------
# The handshake helpers


def test_accept_key_is_the_rfc_example():
    # RFC 6455 section 1.3.
    assert k.ws_accept_key("dGhlIHNhbXBsZSBub25jZQ==") == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
    assert k.ws_accept_key(b"dGhlIHNhbXBsZSBub25jZQ==") == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
    with pytest.raises(TypeError) as info:
        k.ws_accept_key(16)  # type: ignore[arg-type]
    assert info.value.__notes__ == ["while processing 'key'"]


@pytest.mark.parametrize("kwargs, offer", [
    ({}, "permessage-deflate; client_max_window_bits"),
    ({"client_max_window_bits": 10, "server_max_window_bits": 12, "client_no_context_takeover": True,
      "server_no_context_takeover": True},
     "permessage-deflate; client_no_context_takeover; server_no_context_takeover; server_max_window_bits=12; "
     "client_max_window_bits=10"),
])
def test_deflate_offer(kwargs: dict[str, Any], offer: str):
    assert k.ws_deflate_offer(**kwargs) == offer


@pytest.mark.parametrize("kwargs", [{"client_max_window_bits": 7}, {"server_max_window_bits": 16}])
def test_deflate_offer_refuses_window_bits_outside_8_to_15(kwargs: dict[str, Any]):
    with pytest.raises(ValueError, match="max_window_bits must be in \\[8, 15\\]"):
        k.ws_deflate_offer(**kwargs)


def params(snct: bool = False, cnct: bool = False, sbits: int = 15, cbits: int = 15) -> dict[str, Any]:
    return {"server_no_context_takeover": snct, "client_no_context_takeover": cnct,
            "server_max_window_bits": sbits, "client_max_window_bits": cbits}


# (offers, server options) -> (response, params) or None: RFC 7692 section 7.1.
ACCEPT_CASES = [
    ("permessage-deflate", {}, ("permessage-deflate", params())),
    ("permessage-deflate; client_max_window_bits", {}, ("permessage-deflate", params())),
    ("permessage-deflate; client_max_window_bits=10", {},
     ("permessage-deflate; client_max_window_bits=10", params(cbits=10))),
    ('permessage-deflate; server_max_window_bits="12"', {},
     ("permessage-deflate; server_max_window_bits=12", params(sbits=12))),
    ("permessage-deflate; server_max_window_bits=12", {"server_max_window_bits": 10},
     ("permessage-deflate; server_max_window_bits=10", params(sbits=10))),
    ("permessage-deflate; server_max_window_bits=9", {"server_max_window_bits": 10},
     ("permessage-deflate; server_max_window_bits=9", params(sbits=9))),
    ("permessage-deflate", {"server_max_window_bits": 11, "server_no_context_takeover": True},
     ("permessage-deflate; server_no_context_takeover; server_max_window_bits=11", params(snct=True, sbits=11))),
    ("permessage-deflate; client_no_context_takeover; server_no_context_takeover", {},
     ("permessage-deflate; server_no_context_takeover; client_no_context_takeover", params(True, True))),
    # An offer this server cannot take is skipped for the next one; other extensions are ignored.
    ("x-webkit-deflate-frame, permessage-deflate; server_max_window_bits=16, permessage-deflate", {},
     ("permessage-deflate", params())),
    ("permessage-deflate; unknown_param, permessage-deflate; server_no_context_takeover=1", {}, None),
    ("permessage-deflate; client_max_window_bits; client_max_window_bits", {}, None),
    ("permessage-deflate; server_max_window_bits", {}, None),
    ("permessage-deflate; server_max_window_bits=08", {}, None),
    ("permessage-deflate; client_max_window_bits=7", {}, None),
    ("x-other", {}, None),
    ("", {}, None),
    ("permessage-deflate; =1", {}, None),
    ('permessage-deflate; client_max_window_bits="1 0"', {}, None),
]


@pytest.mark.parametrize("offers, options, expected", ACCEPT_CASES)
def test_deflate_accept(offers: str, options: dict[str, Any], expected: Any):
    assert k.ws_deflate_accept(offers, **options) == expected


# (response, offer) -> params, or the ValueError text.
RESPONSE_CASES = [
    ("permessage-deflate", "permessage-deflate; client_max_window_bits", params()),
    ("permessage-deflate; client_max_window_bits=9; server_no_context_takeover",
     "permessage-deflate; client_max_window_bits", params(snct=True, cbits=9)),
    ("permessage-deflate; server_max_window_bits=10", "permessage-deflate; server_max_window_bits=12",
     params(sbits=10)),
    ("permessage-deflate; client_no_context_takeover", "permessage-deflate", params(cnct=True)),
    ("permessage-deflate; server_max_window_bits=13", "permessage-deflate; server_max_window_bits=12",
     "server_max_window_bits above the offered value"),
    ("permessage-deflate", "permessage-deflate; server_max_window_bits=12",
     "server_max_window_bits above the offered value"),
    ("permessage-deflate", "permessage-deflate; server_no_context_takeover",
     "server_no_context_takeover was offered but not accepted"),
    ("permessage-deflate; client_max_window_bits=10", "permessage-deflate",
     "client_max_window_bits was not offered"),
    ("permessage-deflate; client_max_window_bits", "permessage-deflate; client_max_window_bits",
     "client_max_window_bits without a value or above the offered value"),
    ("permessage-deflate; client_max_window_bits=12", "permessage-deflate; client_max_window_bits=10",
     "client_max_window_bits without a value or above the offered value"),
    ("permessage-deflate, permessage-deflate", "permessage-deflate",
     "the response must accept permessage-deflate alone"),
    ("x-other", "permessage-deflate", "the response must accept permessage-deflate alone"),
    ("permessage-deflate; foo", "permessage-deflate", "unknown parameter foo"),
    ("permessage-deflate; server_no_context_takeover; server_no_context_takeover", "permessage-deflate",
     "repeated parameter server_no_context_takeover"),
    ("permessage-deflate;", "permessage-deflate", "malformed Sec-WebSocket-Extensions response"),
]


@pytest.mark.parametrize("response, offer, expected", RESPONSE_CASES)
def test_deflate_response(response: str, offer: str, expected: Any):
    if isinstance(expected, dict):
        assert k.ws_deflate_response(response, offer) == expected
    else:
        with pytest.raises(ValueError) as info:
            k.ws_deflate_response(response, offer)
        assert str(info.value) == "invalid permessage-deflate response: " + expected


# ---------------------------------------------------------------------------------------------
# Construction and surface


def test_defaults_and_properties():
    s = server()
    assert (s.client, s.state, s.close_code, s.close_reason, s.deflate) == (False, "open", None, None, None)
    assert s.max_message_size == 16 * MiB
    c = client(max_message_size=10, deflate=params(cbits=9))
    assert (c.client, c.max_message_size, c.deflate) == (True, 10, params(cbits=9))
    # Any mapping; absent keys keep their defaults.
    from types import MappingProxyType
    c = client(deflate=MappingProxyType({"client_no_context_takeover": True}))
    assert c.deflate == params(cnct=True)


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((1,), {}, TypeError, None),
    ((True,), {"max_message_size": -1}, OverflowError, None),
    ((True,), {"deflate": "permessage-deflate"}, TypeError, None),
    ((True,), {"deflate": {"server_max_window_bits": 16}}, ValueError, "server_max_window_bits must be in [8, 15], got 16"),
    ((True,), {"deflate": {"client_max_window_bits": 7}}, ValueError, "client_max_window_bits must be in [8, 15], got 7"),
    ((True,), {"deflate": {"client_no_context_takeover": 1}}, TypeError, None),
    ((True,), {"deflate": {"server_no_context": True}}, ValueError, "unknown permessage-deflate parameter 'server_no_context'"),
])
def test_constructor_refusals(args: tuple[Any, ...], kwargs: dict[str, Any], error: type[Exception], text: str | None):
    with pytest.raises(error) as info:
        k.WSCodec(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text


def test_payloads_are_any_bytes_like_object():
    s, c = server(), client()
    for data in (b"abc", bytearray(b"abc"), memoryview(b"xabcx")[1:4]):
        assert s.receive(c.send_bytes(data)) == [(BINARY, b"abc")]
        assert s.receive(bytearray(c.send_ping(data))) == [(PING, b"abc")]
    with pytest.raises(TypeError, match="bytes-like object is required") as info:
        c.send_bytes("abc")  # type: ignore[arg-type]
    assert info.value.__notes__ == ["while processing 'data'"]
    with pytest.raises(TypeError) as info:
        s.receive(None)  # type: ignore[arg-type]
    assert info.value.__notes__ == ["while processing 'data'"]


# ---------------------------------------------------------------------------------------------
# Framing (RFC 6455 section 5.2)


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("kind", [TEXT, BINARY])
@pytest.mark.parametrize("from_client", [True, False])
def test_round_trip_and_length_forms(size: int, kind: int, from_client: bool):
    sender, receiver = (client(), server()) if from_client else (server(), client())
    message: str | bytes = ("é" * size)[: size // 2] + "a" * (size - 2 * (size // 2)) if kind == TEXT else \
        random.Random(size).randbytes(size)
    wire = sender.send_text(message) if isinstance(message, str) else sender.send_bytes(message)
    n = len(message.encode()) if isinstance(message, str) else len(message)
    # The shortest length form: 7 bits up to 125, 16 bits up to 65535, 64 bits above; a mask key
    # exactly when the client sends.
    head = 2 + (0 if n <= 125 else 2 if n <= 0xFFFF else 8) + (4 if from_client else 0)
    assert len(wire) == head + n
    assert wire[0] == 0x80 | kind
    assert bool(wire[1] & 0x80) == from_client
    assert receiver.receive(wire) == [(kind, message)]


def test_frames_cut_anywhere_give_the_same_events():
    c, text = client(), "κόσμε-" * 30
    wire = (c.send_text(text) + c.send_ping(b"p") + c.send_bytes(b"\x00\xff" * 70) + c.send_text("ascii " * 30)
            + c.send_close(4000, "bye"))
    expected = [(TEXT, text), (PING, b"p"), (BINARY, b"\x00\xff" * 70), (TEXT, "ascii " * 30), (CLOSE, 4000, "bye")]
    assert feed(server(), wire, range(1, len(wire))) == expected  # byte by byte
    for cut in range(1, len(wire)):
        assert feed(server(), wire, [cut]) == expected, cut


def test_fragments_reassemble_with_control_frames_between():
    text = "Hello, κόσμε".encode()
    wire = (frame(TEXT, text[:8], fin=False) + frame(PING, b"1") + frame(0, text[8:9], fin=False)
            + frame(PONG, b"2") + frame(0, b"", fin=False) + frame(0, text[9:]))
    s = server()
    assert feed(s, wire, range(1, len(wire))) == [(PING, b"1"), (PONG, b"2"), (TEXT, text.decode())]
    assert parse_frames(s.data_to_send()) == [(PONG, True, b"1")]
    assert s.data_to_send() == b""
    binary = frame(BINARY, b"ab", fin=False) + frame(0, b"cd", fin=False) + frame(0, b"e")
    assert s.receive(binary) == [(BINARY, b"abcde")]


def failure(codec: k.WSCodec, wire: bytes) -> tuple[int, str]:
    """The code and reason of the failure `wire` causes; checks the queued Close frame and that
    the codec then ignores input."""
    events: list[Any] = codec.receive(wire)
    assert events and events[-1][0] == FAIL, events
    assert all(e[0] not in (FAIL, CLOSE) for e in events[:-1])
    _, code, reason = events[-1]
    assert parse_frames(codec.data_to_send(), codec.client) == [(CLOSE, True, close_body(code, reason.encode()))]
    assert codec.state == "closing"
    assert codec.receive(frame(TEXT, b"ignored")) == []
    return code, reason


# Frames a server must refuse, with the code it fails the connection with.
PROTOCOL_ERRORS = [
    ("RSV1 without an extension", frame(TEXT, b"a", rsv=4), 1002, "reserved bit 1 set without an extension"),
    ("RSV2", frame(TEXT, b"a", rsv=2), 1002, "reserved bits set"),
    ("RSV3 on a ping", frame(PING, b"", rsv=1), 1002, "reserved bits set"),
    ("opcode 3", frame(3), 1002, "reserved opcode"),
    ("opcode 7", frame(7), 1002, "reserved opcode"),
    ("opcode 0xB", frame(0xB), 1002, "reserved opcode"),
    ("opcode 0xF", frame(0xF), 1002, "reserved opcode"),
    ("unmasked", frame(TEXT, b"a", key=None), 1002, "unmasked frame from a client"),
    ("fragmented ping", frame(PING, b"", fin=False), 1002, "fragmented control frame"),
    ("126-byte ping", frame(PING, b"x" * 126), 1002, "control frame too long"),
    ("126-byte close", frame(CLOSE, close_body(1000, b"x" * 124)), 1002, "control frame too long"),
    ("continuation first", frame(0, b"a"), 1002, "continuation frame without a message"),
    ("text inside a text", frame(TEXT, b"a", fin=False) + frame(TEXT, b"b"), 1002,
     "new message before the previous one ended"),
    ("binary inside a text", frame(TEXT, b"a", fin=False) + frame(BINARY, b"b"), 1002,
     "new message before the previous one ended"),
    ("64-bit length, top bit set", b"\x82\xff" + b"\x80" + b"\x00" * 7 + KEY, 1002,
     "frame length with its most significant bit set"),
    ("1-byte close", frame(CLOSE, b"\x03"), 1002, "close frame with a one-octet body"),
    ("bad UTF-8 in text", frame(TEXT, b"\xc3\x28"), 1007, "invalid UTF-8 in a text message"),
    ("bad UTF-8 in a close reason", frame(CLOSE, close_body(1000, b"\xff")), 1007, "invalid UTF-8 in a close reason"),
]


@pytest.mark.parametrize("wire, code, reason", [c[1:] for c in PROTOCOL_ERRORS], ids=[c[0] for c in PROTOCOL_ERRORS])
def test_server_fails_the_connection(wire: bytes, code: int, reason: str):
    assert failure(server(), wire) == (code, reason)


def test_client_refuses_masked_frames():
    assert failure(client(), frame(TEXT, b"a")) == (1002, "masked frame from a server")
    assert client().receive(frame(TEXT, b"a", key=None)) == [(TEXT, "a")]


def test_a_failure_is_the_last_event_and_ends_the_batch():
    s = server()
    events = s.receive(frame(PING, b"1") + frame(TEXT, b"ok") + frame(5) + frame(TEXT, b"lost"))
    assert events == [(PING, b"1"), (TEXT, "ok"), (FAIL, 1002, "reserved opcode")]
    assert parse_frames(s.data_to_send()) == [(PONG, True, b"1"), (CLOSE, True, close_body(1002, b"reserved opcode"))]


# Close codes (RFC 6455 section 7.4 and the IANA registry): those that may be on the wire are
# echoed; the rest fail the connection with 1002.
WIRE_CODES = [1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 3999, 4000, 4999]
NOT_WIRE_CODES = [0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535]


@pytest.mark.parametrize("code", WIRE_CODES)
def test_peer_close_codes_on_the_wire_are_echoed(code: int):
    s = server()
    assert s.receive(frame(CLOSE, close_body(code, "fin ✓".encode()))) == [(CLOSE, code, "fin ✓")]
    assert (s.close_code, s.close_reason, s.state) == (code, "fin ✓", "closed")
    assert parse_frames(s.data_to_send()) == [(CLOSE, True, close_body(code))]
    assert s.send_close() == b""  # the reply is already queued


@pytest.mark.parametrize("code", NOT_WIRE_CODES)
def test_peer_close_codes_never_on_the_wire_fail(code: int):
    assert failure(server(), frame(CLOSE, close_body(code))) == (1002, "invalid close code")


def test_empty_close_is_1005_and_answered_empty():
    s = server()
    assert s.receive(frame(CLOSE)) == [(CLOSE, 1005, "")]
    assert (s.close_code, s.close_reason) == (1005, "")
    assert s.data_to_send() == b"\x88\x00"


@pytest.mark.parametrize("code", WIRE_CODES + [1005])
def test_send_close_accepts_codes_for_the_wire(code: int):
    wire = client().send_close(code, "" if code == 1005 else "r")
    body = mask(wire[6:], wire[2:6])
    assert body == (b"" if code == 1005 else close_body(code, b"r"))


@pytest.mark.parametrize("code", [c for c in NOT_WIRE_CODES if c not in (1005, 65535)])
def test_send_close_refuses_other_codes(code: int):
    with pytest.raises(ValueError, match="close code must be"):
        server().send_close(code)


@pytest.mark.parametrize("call, error, text", [
    (lambda c: c.send_close(1000, "x" * 124), ValueError, "close reason is at most 123 bytes in UTF-8"),
    (lambda c: c.send_close(1000, "é" * 62), ValueError, "close reason is at most 123 bytes in UTF-8"),
    (lambda c: c.send_close(1005, "x"), ValueError, "a close reason needs a close code (not 1005)"),
    (lambda c: c.send_close(70000), OverflowError, None),
    (lambda c: c.send_ping(b"x" * 126), ValueError, "a control frame payload is at most 125 bytes"),
    (lambda c: c.send_pong(b"x" * 126), ValueError, "a control frame payload is at most 125 bytes"),
])
def test_send_argument_refusals(call: Callable[[k.WSCodec], bytes], error: type[Exception], text: str | None):
    c = server()
    with pytest.raises(error) as info:
        call(c)
    if text is not None:
        assert str(info.value) == text
    assert c.state == "open"
    assert len(c.send_close(1000, "x" * 123)) == 2 + 125


@pytest.mark.parametrize("first", ["server", "client"])
def test_closing_handshake_states(first: str):
    s, c = server(), client()
    a, b = (s, c) if first == "server" else (c, s)
    closing = a.send_close(1001, "going")
    assert (a.state, b.state) == ("closing", "open")
    # After its Close, a side sends nothing else (RFC 6455 section 5.5.1); a second close is a no-op.
    for send in (lambda: a.send_text("x"), lambda: a.send_bytes(b"x"), lambda: a.send_ping(), lambda: a.send_pong()):
        with pytest.raises(RuntimeError, match="^cannot send: the Close frame was sent$"):
            send()
    assert a.send_close() == b""
    # A ping that crosses the Close is not answered by the side that closed.
    assert a.receive(b.send_ping(b"late")) == [(PING, b"late")]
    assert a.data_to_send() == b""
    assert b.receive(closing) == [(CLOSE, 1001, "going")]
    assert (b.state, b.close_code, b.close_reason) == ("closed", 1001, "going")
    reply = b.data_to_send()
    assert a.receive(reply) == [(CLOSE, 1001, "")]
    assert (a.state, a.close_code, a.close_reason) == ("closed", 1001, "")
    assert a.receive(b"\x81\x00") == []


def test_data_keeps_arriving_after_this_side_closed():
    # The peer may still be sending when our Close goes out: its messages are delivered.
    s = server()
    s.send_close()
    assert s.receive(frame(TEXT, b"in flight")) == [(TEXT, "in flight")]


# ---------------------------------------------------------------------------------------------
# UTF-8 (RFC 6455 section 8.1, RFC 3629)

INVALID_UTF8 = [
    b"\x80", b"\xbf", b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\x80", b"\xe0\x9f\xbf", b"\xed\xa0\x80", b"\xed\xbf\xbf",
    b"\xf0\x80\x80\x80", b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xff", b"\xfe",
    b"\xc2\x41", b"\xe2\x82\x41", b"\xf0\x9f\x98\x41",
]
VALID_UTF8 = ["\u0000", "\u007f", "\u0080", "\u07ff", "\u0800", "\ud7ff", "\ue000", "\uffff", "\U00010000",
              "\U0010ffff", "κόσμε", "€𝄞"]


@pytest.mark.parametrize("bad", INVALID_UTF8, ids=lambda b: b.hex())
def test_invalid_utf8_fails_on_the_fragment_that_breaks_it(bad: bytes):
    s = server()
    # The message is not over (FIN is clear), yet the codec fails as soon as the text cannot be valid.
    assert failure(s, frame(TEXT, b"ok " + bad + b" more", fin=False)) == (1007, "invalid UTF-8 in a text message")


@pytest.mark.parametrize("text", VALID_UTF8, ids=lambda t: t.encode().hex())
def test_valid_utf8_split_at_every_byte_across_fragments(text: str):
    data = ("a" + text + "z").encode()
    for cut in range(len(data) + 1):
        wire = frame(TEXT, data[:cut], fin=False) + frame(0, data[cut:])
        assert server().receive(wire) == [(TEXT, "a" + text + "z")], cut


def test_text_ending_inside_a_character_fails_at_its_end():
    s = server()
    assert s.receive(frame(TEXT, b"\xe2\x82", fin=False)) == []
    assert failure(s, frame(0, b"")) == (1007, "invalid UTF-8 in a text message")


def test_long_text_with_a_late_fault_in_any_lane():
    # The ASCII fast path skips 16 and 8 bytes at a time: a fault must be seen wherever it lands.
    for offset in range(40):
        data = b"a" * offset + b"\xc3" + b"b" * 40
        assert server().receive(frame(TEXT, data))[-1][:2] == (FAIL, 1007), offset


# ---------------------------------------------------------------------------------------------
# Limits (RFC 6455 section 10.4)


def test_a_frame_above_the_limit_fails_from_its_head_alone():
    s = server(max_message_size=1000)
    head = frame(BINARY, b"", length=2**40)[:14]  # the head of a 1 TiB frame, no payload
    assert failure(s, head) == (1009, "message too big")


@pytest.mark.parametrize("limit", [0, 1, 100, 65536])
def test_message_limit_counts_every_fragment(limit: int):
    ok, big = b"x" * limit, b"x" * (limit + 1)
    assert server(max_message_size=limit).receive(frame(BINARY, ok)) == [(BINARY, ok)]
    half = limit // 2
    wire = frame(TEXT, ok[:half], fin=False) + frame(PING) + frame(0, ok[half:])
    assert server(max_message_size=limit).receive(wire) == [(PING, b""), (TEXT, ok.decode())]
    assert failure(server(max_message_size=limit), frame(BINARY, big)) == (1009, "message too big")
    wire = frame(BINARY, big[:half], fin=False) + frame(0, big[half:])
    assert failure(server(max_message_size=limit), wire) == (1009, "message too big")


# ---------------------------------------------------------------------------------------------
# Masking (RFC 6455 section 5.3)


def test_client_masks_every_frame_with_a_fresh_key():
    c = client()
    frames = [c.send_bytes(b"\x00" * 64) for _ in range(200)]
    keys = {f[2:6] for f in frames}
    assert len(keys) > 190  # 32 random bits each: a repeat among 200 is very unlikely, 10 impossible
    for f in frames:
        assert f[6:] == f[2:6] * 16  # zeros masked are the key itself, repeated


@pytest.mark.parametrize("size", list(range(0, 70)) + [1000, 4099])
def test_unmasking_at_every_length_and_split(size: int):
    # Sizes around the 8- and 16-byte steps, and splits that leave the key phase anywhere.
    data = random.Random(size).randbytes(size)
    wire = frame(BINARY, data)
    for cut in {0, 1, 2, 3, 5, 7, 9, 17, size // 2, size - 1, size}:
        assert feed(server(), wire, [min(len(wire), 6 + cut)]) == [(BINARY, data)]


# ---------------------------------------------------------------------------------------------
# permessage-deflate (RFC 7692)


def deflated_pair(p: dict[str, Any] | None = None, **kw: Any) -> tuple[k.WSCodec, k.WSCodec]:
    p = p or params()
    return client(deflate=p, **kw), server(deflate=p, **kw)


@pytest.mark.parametrize("p", [params(), params(True, True), params(sbits=9, cbits=10), params(False, True, 12, 8)],
                         ids=["takeover", "no-takeover", "small-windows", "client-window-8"])
def test_deflate_round_trip_both_ways(p: dict[str, Any]):
    c, s = deflated_pair(p)
    rng = random.Random(7)
    for i in range(30):
        text = " ".join(rng.choice(["alpha", "beta", "γάμμα", "δέλτα"]) for _ in range(rng.randrange(0, 400)))
        data = text.encode() * rng.randrange(1, 4)
        for a, b in ((c, s), (s, c)):
            assert b.receive(a.send_text(text)) == [(TEXT, text)]
            assert b.receive(a.send_bytes(data)) == [(BINARY, data)]


def test_deflate_compresses_repetitive_messages_and_keeps_small_ones_plain():
    c, s = deflated_pair()
    big = c.send_text("ab" * 5000)
    assert big[0] == 0xC1 and len(big) < 100  # RSV1 set: compressed
    small = c.send_text("hi")
    assert small[0] == 0x81  # too short to gain: sent as is
    assert s.receive(big + small) == [(TEXT, "ab" * 5000), (TEXT, "hi")]


def test_deflate_context_takeover_shrinks_a_repeated_message():
    c_take, _ = deflated_pair(params())
    c_fresh, _ = deflated_pair(params(cnct=True))
    text = "a message that repeats itself " * 3
    assert len(c_take.send_text(text)) > len(c_take.send_text(text))
    assert len(c_fresh.send_text(text)) == len(c_fresh.send_text(text))


def test_deflate_bomb_stops_at_the_limit():
    import zlib
    z = zlib.compressobj(9, zlib.DEFLATED, -15)
    bomb = z.compress(b"\x00" * (64 * MiB)) + z.flush(zlib.Z_SYNC_FLUSH)
    assert len(bomb) < 100 * 1024
    s = server(deflate=params(), max_message_size=MiB)
    assert failure(s, frame(BINARY, bomb[:-4], rsv=4)) == (1009, "message too big")


def test_deflate_protocol_errors():
    for wire, reason in [
        (frame(PING, b"", rsv=4), "compressed bit on a control or continuation frame"),
        (frame(TEXT, b"", rsv=4, fin=False) + frame(0, b"", rsv=4), "compressed bit on a control or continuation frame"),
        (frame(BINARY, b"\xff\xff\xff", rsv=4), "invalid compressed data"),
    ]:
        assert failure(server(deflate=params()), wire) == (1002, reason)
    # Valid compressed data that inflates to bad UTF-8.
    import zlib
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    bad = z.compress(b"ok \xc3\x28") + z.flush(zlib.Z_SYNC_FLUSH)
    assert failure(server(deflate=params()), frame(TEXT, bad[:-4], rsv=4)) == (1007, "invalid UTF-8 in a text message")


def test_compressed_message_in_fragments_and_pieces():
    import zlib
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    text = "fragmented κόσμε " * 200
    data = (z.compress(text.encode()) + z.flush(zlib.Z_SYNC_FLUSH))[:-4]
    third = len(data) // 3
    wire = (frame(TEXT, data[:third], rsv=4, fin=False) + frame(PING, b"!")
            + frame(0, data[third:2 * third], fin=False) + frame(0, data[2 * third:]))
    for step in (1, 7, len(wire)):
        assert feed(server(deflate=params()), wire, range(step, len(wire), step)) == [(PING, b"!"), (TEXT, text)]


# ---------------------------------------------------------------------------------------------
# Interoperability with wsproto's frame layer

wsproto_frames: Any
wsproto_ext: Any
try:
    import wsproto.extensions as wsproto_ext
    import wsproto.frame_protocol as wsproto_frames
except ImportError:  # the peer is optional: its tests skip
    wsproto_frames = wsproto_ext = None
needs_wsproto = pytest.mark.skipif(wsproto_frames is None, reason="wsproto is not installed")


def random_messages(seed: int) -> list[str | bytes]:
    rng = random.Random(seed)
    out: list[str | bytes] = []
    for size in SIZES:
        out.append(rng.randbytes(size))
        out.append("".join(rng.choice("aé€𝄞") for _ in range(size // 3)))
    rng.shuffle(out)
    return out


def fragments(data: bytes, rng: random.Random) -> list[bytes]:
    cuts = sorted(rng.sample(range(len(data) + 1), min(len(data), rng.randrange(0, 5))))
    return [data[a:b] for a, b in zip([0, *cuts], [*cuts, len(data)])]


def wsproto_messages(fp: Any, wire: bytes) -> list[tuple[int, Any]]:
    """Whole messages (and control frames) out of a wsproto FrameProtocol fed `wire`."""
    fp.receive_bytes(wire)
    out: list[tuple[int, Any]] = []
    parts: list[Any] = []
    for f in fp.received_frames():
        if f.opcode.value >= 8:
            out.append((f.opcode.value, f.payload))
            continue
        parts.append(f.payload)
        if f.opcode.value != 0:
            kind = f.opcode.value
        if f.message_finished:
            out.append((kind, "".join(parts) if kind == TEXT else b"".join(parts)))
            parts = []
    return out


def wsproto_deflate_pair(our_client: bool) -> tuple[k.WSCodec, Any]:
    """Our codec and a wsproto FrameProtocol of the other role, permessage-deflate negotiated through
    our handshake helpers on one side and wsproto's on the other."""
    ext = wsproto_ext.PerMessageDeflate()
    if our_client:
        offer = k.ws_deflate_offer()
        response = ext.accept(offer)
        p = k.ws_deflate_response(f"permessage-deflate; {response}" if response else "permessage-deflate", offer)
        return client(deflate=p), wsproto_frames.FrameProtocol(client=False, extensions=[ext])
    accepted = k.ws_deflate_accept(f"permessage-deflate; {ext.offer()}")
    assert accepted is not None
    ext.finalize(accepted[0])
    return server(deflate=accepted[1]), wsproto_frames.FrameProtocol(client=True, extensions=[ext])


@needs_wsproto
@pytest.mark.parametrize("deflate", [False, True], ids=["plain", "deflate"])
def test_wsproto_client_to_our_server(deflate: bool):
    rng = random.Random(1)
    ours, peer = wsproto_deflate_pair(our_client=False) if deflate else \
        (server(), wsproto_frames.FrameProtocol(client=True, extensions=[]))
    for message in random_messages(2):
        data = message.encode() if isinstance(message, str) else message
        opcode = wsproto_frames.Opcode.TEXT if isinstance(message, str) else wsproto_frames.Opcode.BINARY
        wire = b""
        pieces = fragments(data, rng)
        for i, piece in enumerate(pieces):
            # wsproto's frame serializer, given raw bytes so a text fragment may end inside a character.
            op = opcode if i == 0 else wsproto_frames.Opcode.CONTINUATION
            wire += peer._serialize_frame(op, piece, fin=i == len(pieces) - 1)
            if rng.random() < 0.3:
                wire += peer.ping(b"interleaved")
        events = feed(ours, wire, sorted(rng.sample(range(len(wire)), min(3, len(wire)))))
        assert [e for e in events if e[0] != PING] == [(TEXT if isinstance(message, str) else BINARY, message)]
        assert wsproto_messages(peer, ours.data_to_send()) == [(PONG, b"interleaved")] * (len(events) - 1)
    ours_close = ours.send_close(4001, "done")
    assert wsproto_messages(peer, ours_close) == [(CLOSE, (4001, "done"))]
    assert ours.receive(peer.close(4001, "")) == [(CLOSE, 4001, "")]
    assert ours.state == "closed"


@needs_wsproto
@pytest.mark.parametrize("deflate", [False, True], ids=["plain", "deflate"])
def test_our_client_to_wsproto_server(deflate: bool):
    ours, peer = wsproto_deflate_pair(our_client=True) if deflate else \
        (client(), wsproto_frames.FrameProtocol(client=False, extensions=[]))
    for message in random_messages(3):
        wire = ours.send_text(message) if isinstance(message, str) else ours.send_bytes(message)
        assert wsproto_messages(peer, wire) == [(TEXT if isinstance(message, str) else BINARY, message)]
        reply = peer.send_data(message[: len(message) // 2], fin=False) + peer.send_data(message[len(message) // 2:])
        assert ours.receive(bytes(reply)) == [(TEXT if isinstance(message, str) else BINARY, message)]
    assert ours.receive(bytes(peer.ping(b"hb"))) == [(PING, b"hb")]
    assert wsproto_messages(peer, ours.data_to_send()) == [(PONG, b"hb")]
    assert ours.receive(bytes(peer.close(1000, "bye"))) == [(CLOSE, 1000, "bye")]
    assert wsproto_messages(peer, ours.data_to_send()) == [(CLOSE, (1000, ""))]


# ---------------------------------------------------------------------------------------------
# Interoperability with websockets' sans-I/O protocol and its permessage-deflate

ws_protocol: Any
ws_frames: Any
ws_pmd: Any
try:
    import websockets.extensions.permessage_deflate as ws_pmd
    import websockets.frames as ws_frames
    import websockets.protocol as ws_protocol
except ImportError:  # the peer is optional: its tests skip
    ws_protocol = ws_frames = ws_pmd = None
needs_websockets = pytest.mark.skipif(ws_protocol is None, reason="websockets is not installed")


def websockets_peer(our_client: bool, p: dict[str, Any] | None) -> Any:
    side = ws_protocol.Side.SERVER if our_client else ws_protocol.Side.CLIENT
    peer = ws_protocol.Protocol(side, max_size=None)
    if p is not None:
        # The peer's view of the same agreement: "local" is the peer's own side.
        mine, theirs = ("server", "client") if our_client else ("client", "server")
        peer.extensions = [ws_pmd.PerMessageDeflate(
            remote_no_context_takeover=p[f"{theirs}_no_context_takeover"],
            local_no_context_takeover=p[f"{mine}_no_context_takeover"],
            remote_max_window_bits=p[f"{theirs}_max_window_bits"],
            local_max_window_bits=p[f"{mine}_max_window_bits"])]
    return peer


def websockets_received(peer: Any, wire: bytes) -> list[tuple[int, Any]]:
    peer.receive_data(wire)
    out = []
    for f in peer.events_received():
        data = f.data.decode() if f.opcode == ws_frames.Opcode.TEXT else bytes(f.data)
        out.append((f.opcode.value, data))
    return out


@needs_websockets
@pytest.mark.parametrize("p", [None, params(), params(True, True, 10, 11)], ids=["plain", "deflate", "deflate-small"])
@pytest.mark.parametrize("our_client", [True, False], ids=["our-client", "our-server"])
def test_websockets_both_ways(p: dict[str, Any] | None, our_client: bool):
    ours = k.WSCodec(our_client, deflate=p)
    peer = websockets_peer(our_client, p)
    for message in random_messages(4):
        wire = ours.send_text(message) if isinstance(message, str) else ours.send_bytes(message)
        assert websockets_received(peer, wire) == [(TEXT if isinstance(message, str) else BINARY, message)]
        if isinstance(message, str):
            half = len(message) // 2
            peer.send_text(message[:half].encode(), fin=False)
            peer.send_continuation(message[half:].encode(), fin=True)
        else:
            peer.send_binary(message)
        assert ours.receive(b"".join(peer.data_to_send())) == [(TEXT if isinstance(message, str) else BINARY, message)]
    peer.send_close(1000, "bye")
    assert ours.receive(b"".join(peer.data_to_send())) == [(CLOSE, 1000, "bye")]
    peer.receive_data(ours.data_to_send())
    assert peer.close_rcvd is not None and peer.close_rcvd.code == 1000


# ---------------------------------------------------------------------------------------------
# Threads and references


def test_threads_sharing_one_codec_keep_frames_whole():
    s, c = server(), client()
    frames = [c.send_text(f"message {i}") for i in range(400)]
    events: list[Any] = []
    lock = threading.Lock()

    def work(part: list[bytes]) -> None:
        got = []
        for f in part:
            got += s.receive(f)
            s.data_to_send()
            c.send_ping(b"x")
        with lock:
            events.extend(got)

    threads = [threading.Thread(target=work, args=(frames[i::4],)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(events) == sorted((TEXT, f"message {i}") for i in range(400))


def test_no_leak(no_leak: Callable[..., None]):
    c, s = deflated_pair()
    c2, s2 = client(), server()
    payload = b"y" * 3000

    def round_trip() -> None:
        s.receive(c.send_bytes(payload) + c.send_text("z" * 300) + c.send_ping(b"p"))
        s.data_to_send()
        # Whole masked messages: bytes, ASCII text and other text are each made from their storage.
        s2.receive(c2.send_bytes(payload) + c2.send_text("ascii") + c2.send_text("é" * 50))
        server().receive(frame(5))
        server().receive(frame(TEXT, b"bad \xff"))
        # A frame that spans reads fills its result across them: failed half way, or abandoned.
        bad = frame(TEXT, b"x" * 500 + b"\xff" + b"y" * 500)
        split = server()
        split.receive(bad[:300])
        split.receive(bad[300:])
        server().receive(bad[:300])

    no_leak(round_trip)


# Negotiation through websockets' own permessage-deflate factories, then messages through the
# extension objects those factories configured: our helpers and theirs must agree on every side.
NEGOTIATIONS = [
    ({}, {}),
    ({"client_no_context_takeover": True}, {"server_no_context_takeover": True}),
    ({"server_max_window_bits": 10, "client_max_window_bits": 12}, {}),
    ({}, {"server_max_window_bits": 11}),
]


@needs_websockets
@pytest.mark.parametrize("ours_kw, theirs_kw", NEGOTIATIONS)
def test_websockets_negotiation_our_client(ours_kw: dict[str, Any], theirs_kw: dict[str, Any]):
    from websockets.headers import build_extension, parse_extension
    offer = k.ws_deflate_offer(**ours_kw)
    [(name, offered)] = parse_extension(offer)
    response_params, extension = ws_pmd.ServerPerMessageDeflateFactory(**theirs_kw).process_request_params(offered, [])
    ours = client(deflate=k.ws_deflate_response(build_extension([(name, response_params)]), offer))
    peer = ws_protocol.Protocol(ws_protocol.Side.SERVER, max_size=None)
    peer.extensions = [extension]
    exchange_with_websockets(ours, peer)


@needs_websockets
@pytest.mark.parametrize("theirs_kw, ours_kw", NEGOTIATIONS)
def test_websockets_negotiation_our_server(theirs_kw: dict[str, Any], ours_kw: dict[str, Any]):
    from websockets.headers import build_extension, parse_extension
    factory = ws_pmd.ClientPerMessageDeflateFactory(**theirs_kw)
    offer = build_extension([(factory.name, factory.get_request_params())])
    accepted = k.ws_deflate_accept(offer, **ours_kw)
    assert accepted is not None
    [(_, response_params)] = parse_extension(accepted[0])
    peer = ws_protocol.Protocol(ws_protocol.Side.CLIENT, max_size=None)
    peer.extensions = [factory.process_response_params(response_params, [])]
    exchange_with_websockets(server(deflate=accepted[1]), peer)


def exchange_with_websockets(ours: k.WSCodec, peer: Any) -> None:
    text = "negotiated κόσμε " * 500
    for _ in range(3):  # context takeover (or not) shows from the second message on
        wire = ours.send_text(text)
        assert wire[0] & 0x40 and len(wire) < len(text) // 10  # RSV1: compressed
        assert websockets_received(peer, wire) == [(TEXT, text)]
        peer.send_text(text.encode())
        wire = b"".join(peer.data_to_send())
        assert wire[0] & 0x40
        assert ours.receive(wire) == [(TEXT, text)]
