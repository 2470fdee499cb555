"""RFC 6455 / RFC 7692 conformance of the server, in the sections of the Autobahn TestSuite: framing,
pings, reserved bits, opcodes, fragmentation, UTF-8, close handling, limits, compression.

Server role: each case is frames a hand-made client sends and what must come back: the echoed
messages, or the close code the server fails the connection with. The same table runs against
kestrun serving an echo application and against the websockets library's server, for comparison.

Client role: a scripted server sends crafted frames; the case says which messages the client
receives (and that it echoes the server's close), or the close code it fails with. The table runs
against kestrun's client and the websockets library's client."""

import asyncio
import struct
import zlib

import pytest

from client_support import run
from ws_support import RawPeer, WebsocketsServer, accept_key, close_payload, echo_app, frame, needs_codec, serving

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


# ---- the client role: a scripted server sends crafted frames to the client under test ----

def server_frame(opcode: int, payload: bytes = b"", **options) -> bytes:
    """A frame as a server sends it: unmasked unless the case says otherwise."""
    options.setdefault("mask", False)
    return frame(opcode, payload, **options)


def received(*messages):
    return ("messages", list(messages))


CLIENT_CASES = [
    *[("framing", f"text-{n}", [server_frame(TEXT, b"*" * n)], received("*" * n)) for n in (0, 125, 126, 65536)],
    ("framing", "binary", [server_frame(BINARY, PATTERN[:1000])], received(PATTERN[:1000])),
    ("framing", "masked-server-frame", [server_frame(TEXT, b"x", mask=True)], fails(1002)),
    ("pings", "ping-between-fragments", [server_frame(TEXT, b"a", fin=False), server_frame(PING, b"p"),
                                         server_frame(0, b"b")], received("ab")),
    ("pings", "ping-126", [server_frame(PING, b"p" * 126)], fails(1002)),
    ("reserved", "rsv-2", [server_frame(TEXT, b"x", rsv=2)], fails(1002)),
    ("opcodes", "opcode-3", [server_frame(3, b"x")], fails(1002)),
    ("fragmentation", "continuation-first", [server_frame(0, b"x")], fails(1002)),
    ("utf8", "split-code-point", [server_frame(TEXT, SNOWMAN[:2], fin=False), server_frame(0, SNOWMAN[2:])],
     received("☃")),
    ("utf8", "invalid", [server_frame(TEXT, b"ok\xff")], fails(1007)),
    ("close", "bad-code-1005", [server_frame(CLOSE, close_payload(1005))], fails(1002)),
    ("limits", "message-over-limit", [server_frame(BINARY, b"b" * (MAX_SIZE + 1))], fails(1009)),
]

CLIENT_DEFLATE_CASES = [
    ("compression", "compressed-text", [server_frame(TEXT, deflated(b"hi " * 100), rsv=4)], received("hi " * 100)),
    ("compression", "bomb", [server_frame(BINARY, deflated(b"\0" * (MAX_SIZE * 64)), rsv=4)], fails(1009)),
]


async def _client_check(open_client, frames: list, expected, deflate: bool) -> None:
    """Runs `open_client(url)` (an async function returning (messages, close code as the client saw
    it)) against a one-shot server that sends `frames`; checks what the client received and the
    close code it sent."""
    sent_close: list = []
    pongs: list = []

    async def serve(reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        key = [line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
               if line.lower().startswith(b"sec-websocket-key:")][0]
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept_key(key) + b"\r\n"
                     + (b"Sec-WebSocket-Extensions: permessage-deflate\r\n" if deflate else b"") + b"\r\n")
        for data in frames:
            writer.write(data)
        if expected[0] == "messages":
            writer.write(server_frame(CLOSE, close_payload(1000)))
        peer = RawPeer(reader, writer)
        while True:
            got = await _read_client_frame(peer)
            if got is None:
                break
            opcode, payload = got
            if opcode == PONG:
                pongs.append(payload)
            elif opcode == CLOSE:
                sent_close.append(int.from_bytes(payload[:2], "big") if len(payload) >= 2 else 1005)
                if expected[0] != "messages":
                    writer.write(server_frame(CLOSE, payload[:2]))
                break
        await asyncio.sleep(0.1)
        writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    try:
        url = f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}/"
        messages = await asyncio.wait_for(open_client(url, deflate), 60)
    finally:
        server.close()
    kind, want = expected
    if kind == "messages":
        assert messages == want
        assert sent_close == [1000]  # the client echoed the server's close
        pings = [data[2:] for data in frames if data[0] & 0x0F == PING]
        assert pongs == pings  # each ping answered with its payload (RFC 6455 section 5.5.3)
    else:
        assert sent_close == [want]


async def _read_client_frame(peer: RawPeer):
    """(opcode, unmasked payload) of the client's next frame; None at the end of the stream."""
    reader = peer.reader
    try:
        head = await asyncio.wait_for(reader.readexactly(2), 10)
        n = head[1] & 0x7F
        if n == 126:
            n = struct.unpack("!H", await reader.readexactly(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", await reader.readexactly(8))[0]
        assert head[1] & 0x80, "a client frame must be masked"
        key = await reader.readexactly(4)
        payload = await reader.readexactly(n)
    except (asyncio.IncompleteReadError, ConnectionError):
        return None
    return head[0] & 0x0F, bytes(b ^ key[i % 4] for i, b in enumerate(payload))


async def _kestrun_client(url: str, deflate: bool) -> list:
    import kestrun
    messages = []
    async with kestrun.Client() as client:
        async with client.websocket(url, max_size=MAX_SIZE, compression=deflate, ping_interval=None) as ws:
            async for message in ws:
                messages.append(message)
    return messages


async def _websockets_client(url: str, deflate: bool) -> list:
    import websockets
    from websockets.asyncio.client import connect
    messages = []
    async with connect(url, max_size=MAX_SIZE, compression="deflate" if deflate else None, ping_interval=None) as ws:
        try:
            async for message in ws:
                messages.append(message)
        except websockets.ConnectionClosed:
            pass
    return messages


CLIENT_DIFFERS: dict = {}


@pytest.mark.parametrize("frames, expected", _params(CLIENT_CASES + CLIENT_DEFLATE_CASES))
def test_kestrun_client(frames, expected, request):
    deflate = request.node.callspec.id.startswith("compression")
    run(_client_check(_kestrun_client, frames, expected, deflate))


@pytest.mark.parametrize("frames, expected", _params(CLIENT_CASES + CLIENT_DEFLATE_CASES))
def test_websockets_client_for_comparison(frames, expected, request):
    pytest.importorskip("websockets")
    name = request.node.callspec.id.split("-", 1)[1]
    if name in CLIENT_DIFFERS:
        pytest.skip(CLIENT_DIFFERS[name])
    deflate = request.node.callspec.id.startswith("compression")
    run(_client_check(_websockets_client, frames, expected, deflate))
