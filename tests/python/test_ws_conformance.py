"""RFC 6455 / RFC 7692 conformance of the server, in the sections of the Autobahn TestSuite: framing,
pings, reserved bits, opcodes, fragmentation, UTF-8, close handling, limits, compression.

Each case is frames a hand-made client sends and what must come back: the echoed messages, or the
close code the server fails the connection with. The same table runs against kestrun serving an
echo application and against the websockets library's server, for comparison."""

import asyncio
import zlib

import pytest

from client_support import run
from ws_support import RawPeer, WebsocketsServer, close_payload, echo_app, frame, needs_codec, serving

pytestmark = needs_codec

MAX_SIZE = 131072
TEXT, BINARY, CLOSE, PING, PONG = 1, 2, 8, 9, 10
SNOWMAN = "☃".encode()  # 3 bytes: split across fragments below
PATTERN = bytes(range(256)) * 257


def deflated(data: bytes) -> bytes:
    """RFC 7692 section 7.2.1: raw deflate, the final empty block's 00 00 ff ff removed."""
    compressor = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -15)
    out = compressor.compress(data) + compressor.flush(zlib.Z_SYNC_FLUSH)
    assert out.endswith(b"\x00\x00\xff\xff")
    return out[:-4]


def echo(*messages):
    return ("echo", list(messages))


def fails(code):
    return ("close", code)


# (section, id, frames sent, expected); every case ends with a clean close from the client.
CASES = [
    # framing (RFC 6455 section 5.2): payload length encodings at their edges
    *[("framing", f"text-{n}", [frame(TEXT, b"*" * n)], echo((TEXT, b"*" * n))) for n in (0, 125, 126, 65535, 65536)],
    *[("framing", f"binary-{n}", [frame(BINARY, PATTERN[:n])], echo((BINARY, PATTERN[:n]))) for n in (1, 126, 65536)],
    ("framing", "byte-by-byte", [bytes([b]) for b in frame(TEXT, b"slow")], echo((TEXT, b"slow"))),
    ("framing", "64-bit-length-over-limit", [frame(BINARY, b"", length=2**40)], fails(1009)),
    ("framing", "64-bit-length-top-bit", [frame(BINARY, b"", length=2**63)], fails(1002)),
    ("framing", "unmasked-client-frame", [frame(TEXT, b"x", mask=False)], fails(1002)),
    # pings (section 5.5.2, 5.5.3)
    ("pings", "empty-ping", [frame(PING)], echo((PONG, b""))),
    ("pings", "ping-125", [frame(PING, b"p" * 125)], echo((PONG, b"p" * 125))),
    ("pings", "ping-126", [frame(PING, b"p" * 126)], fails(1002)),
    ("pings", "fragmented-ping", [frame(PING, b"a", fin=False), frame(0, b"b")], fails(1002)),
    ("pings", "unsolicited-pong", [frame(PONG, b"heartbeat"), frame(TEXT, b"after")], echo((TEXT, b"after"))),
    ("pings", "ten-pings", [frame(PING, b"%d" % i) for i in range(10)], echo(*[(PONG, b"%d" % i) for i in range(10)])),
    # reserved bits (section 5.2: no extension negotiated)
    *[("reserved", f"rsv-{rsv}", [frame(TEXT, b"x", rsv=rsv)], fails(1002)) for rsv in (1, 2, 4, 7)],
    ("reserved", "rsv-on-ping", [frame(PING, b"x", rsv=2)], fails(1002)),
    # opcodes (section 5.2: reserved non-control 3-7, control 11-15)
    *[("opcodes", f"opcode-{op}", [frame(op, b"x")], fails(1002)) for op in (3, 7, 11, 15)],
    # fragmentation (section 5.4)
    ("fragmentation", "three-fragments", [frame(TEXT, b"ab", fin=False), frame(0, b"cd", fin=False), frame(0, b"ef")],
     echo((TEXT, b"abcdef"))),
    ("fragmentation", "ping-between-fragments",
     [frame(BINARY, b"1", fin=False), frame(PING, b"mid"), frame(0, b"2")], echo((PONG, b"mid"), (BINARY, b"12"))),
    ("fragmentation", "empty-fragments", [frame(TEXT, b"", fin=False), frame(0, b"", fin=False), frame(0, b"")],
     echo((TEXT, b""))),
    ("fragmentation", "continuation-first", [frame(0, b"x")], fails(1002)),
    ("fragmentation", "text-inside-fragmented", [frame(TEXT, b"a", fin=False), frame(TEXT, b"b")], fails(1002)),
    # UTF-8 (section 8.1): validated across fragments, also split inside a code point
    ("utf8", "split-code-point", [frame(TEXT, SNOWMAN[:1], fin=False), frame(0, SNOWMAN[1:2], fin=False),
                                  frame(0, SNOWMAN[2:])], echo((TEXT, SNOWMAN))),
    ("utf8", "four-byte", [frame(TEXT, "𝄞".encode())], echo((TEXT, "𝄞".encode()))),
    *[("utf8", f"invalid-{bad.hex()}", [frame(TEXT, b"ok" + bad)], fails(1007))
      for bad in (b"\xff", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe2\x82")],
    ("utf8", "invalid-in-first-fragment", [frame(TEXT, b"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xf4\x90\x80\x80",
                                                 fin=False)], fails(1007)),
    # close handling (sections 5.5.1, 7.4)
    ("close", "empty-close", [frame(CLOSE)], fails(1005)),
    ("close", "one-byte-close", [frame(CLOSE, b"\x03")], fails(1002)),
    *[("close", f"code-{code}", [frame(CLOSE, close_payload(code))], fails(code))
      for code in (1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999)],
    *[("close", f"bad-code-{code}", [frame(CLOSE, close_payload(code))], fails(1002))
      for code in (0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535)],
    ("close", "reason-123", [frame(CLOSE, close_payload(1000, b"r" * 123))], fails(1000)),
    ("close", "bad-utf8-reason", [frame(CLOSE, close_payload(1000, b"\xff"))], fails(1007)),
    ("close", "data-after-close", [frame(CLOSE, close_payload(1000)), frame(TEXT, b"ignored")], fails(1000)),
    # limits
    ("limits", "message-over-limit", [frame(BINARY, b"b" * (MAX_SIZE + 1))], fails(1009)),
    ("limits", "fragments-over-limit", [frame(BINARY, b"b" * (MAX_SIZE // 2 + 1), fin=False),
                                        frame(0, b"b" * (MAX_SIZE // 2 + 1))], fails(1009)),
    ("limits", "message-at-limit", [frame(BINARY, b"b" * MAX_SIZE)], echo((BINARY, b"b" * MAX_SIZE))),
]

# compression (RFC 7692): the client offers permessage-deflate in these cases.
DEFLATE_CASES = [
    ("compression", "compressed-text", [frame(TEXT, deflated(b"hello " * 100), rsv=4)], echo((TEXT, b"hello " * 100))),
    ("compression", "compressed-fragments",
     [frame(TEXT, deflated(b"abc" * 50)[:5], rsv=4, fin=False), frame(0, deflated(b"abc" * 50)[5:])],
     echo((TEXT, b"abc" * 50))),
    ("compression", "uncompressed-message", [frame(BINARY, b"plain")], echo((BINARY, b"plain"))),
    ("compression", "rsv1-on-continuation", [frame(TEXT, deflated(b"x"), rsv=4, fin=False), frame(0, b"", rsv=4)],
     fails(1002)),
    ("compression", "rsv1-on-ping", [frame(PING, b"x", rsv=4)], fails(1002)),
    ("compression", "not-deflate", [frame(BINARY, b"\xff\xff\xff\xff", rsv=4)], fails(1002)),
    ("compression", "bomb", [frame(BINARY, deflated(b"\0" * (MAX_SIZE * 64)), rsv=4)], fails(1009)),
]

# Where the websockets library answers differently from the RFC's letter (or from us); kestrun is
# held to the table, the library's answers are only shown beside it.
WEBSOCKETS_DIFFERS: dict = {
    "invalid-in-first-fragment": "the library validates UTF-8 only once the message is complete",
    "64-bit-length-top-bit": "the library reads the length as too big (1009), not as malformed",
}


def _params(cases):
    return [pytest.param(frames, expected, id=f"{section}-{name}") for section, name, frames, expected in cases]


async def _inflate_frames(frames: list, inflater) -> list:
    """Decompresses the server's compressed data frames (RSV1 set, RFC 7692 section 6.2)."""
    result = []
    for fin, rsv, opcode, payload in frames:
        if rsv & 4 and opcode in (TEXT, BINARY):
            payload = inflater.decompress(payload + b"\x00\x00\xff\xff")
        result.append((opcode, payload))
    return result


async def _check(url: str, frames: list, expected, deflate: bool) -> None:
    extra = b"Sec-WebSocket-Extensions: permessage-deflate\r\n" if deflate else b""
    peer = await RawPeer.open(url, "/", extra)
    try:
        for data in frames:
            peer.send(data)
        kind, want = expected
        if kind == "echo":
            got: list = []
            inflater = zlib.decompressobj(-15)
            while len(got) < len(want):
                received = await peer.read_frame()
                assert received is not None, f"the connection ended after {got}"
                assert received[2] != CLOSE, f"closed with {received[3][:2].hex()} after {len(got)} frames"
                got += await _inflate_frames([received], inflater)
            assert [(op, bytes(p)) for op, p in got] == want
            peer.send(frame(CLOSE, close_payload(1000)))
            _, code = await peer.read_until_close()
            assert code == 1000
        else:
            _, code = await peer.read_until_close()
            assert code == want
        assert await peer.closed_by_server()  # RFC 6455 section 7.1.1: the server closes TCP first
    finally:
        peer.close()


@pytest.mark.parametrize("frames, expected", _params(CASES))
def test_kestrun(frames, expected):
    async def main():
        async with serving(echo_app, ws_max_size=MAX_SIZE, ws_ping_interval=0) as url:
            await _check_any(url, frames, expected, False)
    run(main())


@pytest.mark.parametrize("frames, expected", _params(DEFLATE_CASES))
def test_kestrun_compression(frames, expected):
    async def main():
        async with serving(echo_app, ws_max_size=MAX_SIZE, ws_ping_interval=0) as url:
            await _check_any(url, frames, expected, True)
    run(main())


async def _websockets_echo(ws):
    try:
        async for message in ws:
            await ws.send(message)
    except Exception:  # noqa: BLE001 - the library closes the connection itself
        pass


@pytest.mark.parametrize("frames, expected", _params(CASES + DEFLATE_CASES))
def test_websockets_library_for_comparison(frames, expected, request):
    pytest.importorskip("websockets")
    name = request.node.callspec.id.split("-", 1)[1]
    if name in WEBSOCKETS_DIFFERS:
        pytest.skip(WEBSOCKETS_DIFFERS[name])
    deflate = request.node.callspec.id.startswith("compression")
    with WebsocketsServer(_websockets_echo, max_size=MAX_SIZE, ping_interval=None,
                          compression="deflate" if deflate else None) as server:
        run(_check_any(server.url, frames, expected, deflate))


async def _check_any(url, frames, expected, deflate):
    await asyncio.wait_for(_check(url, frames, expected, deflate), 60)
