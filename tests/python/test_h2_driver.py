"""The HTTP/2 connection driver (kestrun._h2) in both roles, in process: against itself, against the
h2 package in the other role, and against raw frames for backpressure, floods and shutdown. Each test
runs its own loop (plain asyncio, and uvloop where installed) on loopback with ephemeral ports."""

import asyncio
import contextlib
import functools
import hashlib
import os
import socket
from typing import cast

import h2.config
import h2.connection
import h2.events
import h2.settings
import pytest
from hyperframe import frame as hf

from kestrun import _kestrun

pytestmark = pytest.mark.skipif(not hasattr(_kestrun, "H2Streams"), reason="H2Streams not built yet")

if hasattr(_kestrun, "H2Streams"):
    from kestrun._h2 import (
        H2Config,
        H2ServerConnection,
        StreamRefusedError,
        attach_client,
        connect,
    )

from kestrun import ConnectionClosedError, H2StreamError, HeaderMap  # noqa: E402

TIMEOUT = 10.0
LOOPS = ["asyncio"]
try:
    import uvloop  # noqa: F401

    LOOPS.append("uvloop")
except ImportError:
    pass


@pytest.fixture(params=LOOPS)
def run(request):
    """Runs a coroutine to completion on a fresh loop of the parametrised kind, with a deadline."""

    def runner(coro):
        async def bounded():
            return await asyncio.wait_for(coro, TIMEOUT)

        if request.param == "uvloop":
            import uvloop

            loop = uvloop.new_event_loop()
        else:
            loop = asyncio.new_event_loop()
        try:
            return loop.run_until_complete(bounded())
        finally:
            loop.close()

    return runner


@contextlib.asynccontextmanager
async def serving(handler, config=None):
    """Our server on an ephemeral port; yields (port, list of live connections)."""
    loop = asyncio.get_running_loop()
    conns = []

    def factory():
        conn = H2ServerConnection(handler, config)
        conns.append(conn)
        return conn

    server = await loop.create_server(factory, "127.0.0.1", 0)
    try:
        yield server.sockets[0].getsockname()[1], conns
    finally:
        server.close()
        for conn in conns:
            conn.abort()
        await server.wait_closed()


async def echo_handler(stream):
    """GET: the path back; POST: the body back with an x-checksum trailer and the request trailers."""
    head = stream.head
    if head.method == "GET":
        await stream.respond(200, [("content-type", "text/plain")], head.path.encode())
        return
    await stream.send_head(200)
    digest = hashlib.sha256()
    while (chunk := await stream.read()) is not None:
        digest.update(chunk)
        await stream.send_data(chunk)
    trailers = HeaderMap([("x-checksum", digest.hexdigest())])
    for name, value in (stream.trailers or HeaderMap()).items():
        trailers.add("x-echo-" + name, value)
    await stream.send_trailers(trailers)


# ---- both roles of the driver against each other ----

BODIES = [
    pytest.param(b"", id="empty"),
    pytest.param(b"hello", id="small"),
    pytest.param(os.urandom(1 << 20), id="1MiB"),
    pytest.param(os.urandom(3 << 20) , id="3MiB-beyond-windows"),
]


@pytest.mark.parametrize("body", BODIES)
def test_post_echo_with_trailers(run, body):
    async def main():
        async with serving(echo_handler) as (port, _):
            conn = await connect("127.0.0.1", port)
            stream = await conn.request("POST", "/echo", [("te", "trailers")], authority=f"127.0.0.1:{port}")

            async def upload():
                # Uneven pieces, then trailers: the server echoes while we still send.
                for start in range(0, len(body), 70001):
                    await stream.send_data(body[start:start + 70001])
                await stream.send_trailers(HeaderMap([("x-sent", str(len(body)))]))

            sender = asyncio.ensure_future(upload())
            head = await stream.response()
            received = await stream.read_all()
            await sender
            await conn.aclose()
            return head.status, received, stream.trailers

    status, received, trailers = run(main())
    assert status == 200
    assert received == body
    assert trailers["x-checksum"] == hashlib.sha256(body).hexdigest().encode()
    assert trailers["x-echo-x-sent"] == str(len(body)).encode()


def test_many_concurrent_streams_one_connection(run):
    """More requests than the server's MAX_CONCURRENT_STREAMS: the client waits for slots."""

    async def main():
        config = H2Config(max_concurrent_streams=8)
        async with serving(echo_handler, config) as (port, conns):
            conn = await connect("127.0.0.1", port)

            async def get(i):
                stream = await conn.request("GET", f"/item/{i}", authority="x", end_stream=True)
                head = await stream.response()
                return head.status, await stream.read_all()

            results = await asyncio.gather(*(get(i) for i in range(200)))
            await conn.aclose()
            return results, len(conns)

    results, nconns = run(main())
    assert results == [(200, f"/item/{i}".encode()) for i in range(200)]
    assert nconns == 1


def test_handler_failures_reset_only_their_stream(run):
    async def handler(stream):
        path = stream.head.path
        if path == "/raise":
            raise RuntimeError("handler bug")
        if path == "/forget":
            await stream.send_head(200)
            return  # never ends its response
        await stream.respond(200, None, b"ok")

    async def main():
        async with serving(handler) as (port, _):
            conn = await connect("127.0.0.1", port)
            outcomes: dict[str, object] = {}
            for path in ("/raise", "/forget", "/fine"):
                stream = await conn.request("GET", path, authority="x", end_stream=True)
                try:
                    await stream.response()
                    outcomes[path] = await stream.read_all()
                except H2StreamError as exc:
                    outcomes[path] = exc.args
            await conn.aclose()
            return outcomes

    outcomes = run(main())
    assert outcomes["/raise"][1:] == (2, "remote")  # INTERNAL_ERROR
    assert outcomes["/forget"][1:] == (8, "remote")  # CANCEL
    assert outcomes["/fine"] == b"ok"


def test_handlers_run_in_a_task_of_their_own(run):
    """asyncio.timeout, anyio and sniffio need the handler's task, from its very first step on."""

    async def handler(stream):
        task = asyncio.current_task()
        if stream.head.path == "/wait":
            async with asyncio.timeout(5):
                await asyncio.sleep(0)
        await stream.respond(200, None, f"{task is not None} {task is asyncio.current_task()}".encode())

    async def main():
        async with serving(handler) as (port, _):
            conn = await connect("127.0.0.1", port)
            bodies = []
            for path in ("/now", "/wait"):
                stream = await conn.request("GET", path, authority="x", end_stream=True)
                await stream.response()
                bodies.append(await stream.read_all())
            await conn.aclose()
            return bodies

    assert run(main()) == [b"True True", b"True True"]


def test_reset_by_either_side_reaches_the_other(run):
    async def main():
        results: asyncio.Queue[object] = asyncio.Queue()
        started = asyncio.Event()

        async def handler(stream):
            started.set()
            try:
                while await stream.read() is not None:
                    pass
                await results.put("complete")
            except H2StreamError as exc:
                await results.put(exc.args[1:])

        async with serving(handler) as (port, _):
            conn = await connect("127.0.0.1", port)
            stream = await conn.request("POST", "/", authority="x")
            await stream.send_data(b"part")
            # A request reset in the read that brought it never reaches a handler (see
            # test_rapid_reset_is_bounded): this one is reset once its handler listens.
            await started.wait()
            stream.reset()  # CANCEL
            server_saw = await results.get()
            with pytest.raises(H2StreamError) as info:
                await stream.read()
            await conn.aclose()
            return server_saw, info.value.args[1:]

    server_saw, client_saw = run(main())
    assert server_saw == (8, "remote")
    assert client_saw == (8, "user")


def test_connection_loss_fails_waiting_streams(run):
    async def main():
        gate = asyncio.Event()
        conns = []

        async def handler(stream):
            await gate.wait()

        async with serving(handler) as (port, conns):
            conn = await connect("127.0.0.1", port)
            stream = await conn.request("GET", "/", authority="x", end_stream=True)
            while not conns or not conns[0].num_active:
                await asyncio.sleep(0.01)
            conns[0]._transport.abort()  # the server's side vanishes without GOAWAY
            with pytest.raises(ConnectionClosedError) as info:
                await stream.response()
            gate.set()
            with pytest.raises(ConnectionClosedError):
                await conn.request("GET", "/", authority="x", end_stream=True)
            return info.value

    exc = run(main())
    assert not isinstance(exc, StreamRefusedError)


def test_graceful_shutdown_lets_open_streams_finish(run):
    """Two-phase GOAWAY (RFC 9113 section 6.8): a request in flight completes; then the server closes,
    and the client's next request is refused as retryable."""

    async def main():
        started = asyncio.Event()
        release = asyncio.Event()

        async def handler(stream):
            started.set()
            await release.wait()
            await stream.respond(200, None, b"finished")

        async with serving(handler) as (port, conns):
            conn = await connect("127.0.0.1", port)
            stream = await conn.request("GET", "/", authority="x", end_stream=True)
            await started.wait()
            conns[0].shutdown()
            await asyncio.sleep(0.1)  # both GOAWAYs and the PING round trip happen meanwhile
            release.set()
            await stream.response()
            body = await stream.read_all()
            await asyncio.wait_for(conns[0].wait_closed(), 5)
            with pytest.raises(StreamRefusedError):
                await conn.request("GET", "/", authority="x", end_stream=True)
            return body, conn.goaway_info()

    body, goaway = run(main())
    assert body == b"finished"
    assert goaway[0] == 1 and goaway[1] == 0


# ---- our server against the h2 package as the client ----


class H2PeerClient:
    """The h2 package as a client over an asyncio stream pair."""

    def __init__(self, reader, writer, **settings):
        self.reader, self.writer = reader, writer
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings({h2.settings.SettingCodes[k.upper()]: v for k, v in settings.items()})
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.writer.write(data)

    async def events(self):
        data = await self.reader.read(65536)
        if not data:
            return None
        events = self.conn.receive_data(data)
        self.flush()
        return events


@contextlib.asynccontextmanager
async def h2_peer_client(port, **settings):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        yield H2PeerClient(reader, writer, **settings)
    finally:
        writer.close()


def request_headers(method="GET", path="/", **extra):
    return [(":method", method), (":scheme", "http"), (":authority", "t"), (":path", path), *extra.items()]


def test_server_with_h2_package_client(run):
    async def main():
        async with serving(echo_handler) as (port, _):
            async with h2_peer_client(port) as peer:
                body = os.urandom(200_000)
                peer.conn.send_headers(1, request_headers("GET", "/a"), end_stream=True)
                peer.conn.send_headers(3, request_headers("POST", "/b"))
                peer.flush()
                got = {1: bytearray(), 3: bytearray()}
                trailers = {}
                ended: set[int] = set()
                sent = 0
                while len(ended) < 2:
                    # Send the body as the windows allow (h2 enforces them).
                    while sent < len(body):
                        room = min(peer.conn.local_flow_control_window(3), peer.conn.max_outbound_frame_size)
                        if room <= 0:
                            break
                        piece = body[sent:sent + room]
                        sent += len(piece)
                        peer.conn.send_data(3, piece, end_stream=sent == len(body))
                    peer.flush()
                    events = await peer.events()
                    assert events is not None, "server closed the connection"
                    for event in events:
                        if isinstance(event, h2.events.DataReceived):
                            got[event.stream_id] += event.data
                            peer.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                        elif isinstance(event, h2.events.TrailersReceived):
                            trailers[event.stream_id] = dict(event.headers)
                        elif isinstance(event, h2.events.StreamEnded):
                            ended.add(event.stream_id)
                        elif isinstance(event, h2.events.StreamReset):
                            raise AssertionError(f"stream {event.stream_id} reset: {event.error_code}")
                return got, trailers, body

    got, trailers, body = run(main())
    assert got[1] == b"/a"
    assert got[3] == body
    assert trailers[3]["x-checksum"] == hashlib.sha256(body).hexdigest()


@pytest.mark.parametrize(
    "headers, reason",
    [
        pytest.param([(":method", "GET"), (":scheme", "http"), (":authority", "t")], 1, id="no-path"),
        pytest.param([(":method", "GET"), (":path", "/"), (":authority", "t")], 1, id="no-scheme"),
        pytest.param([(":scheme", "http"), (":path", "/"), (":authority", "t")], 1, id="no-method"),
        # RFC 8441 section 3: :protocol without our SETTINGS_ENABLE_CONNECT_PROTOCOL.
        pytest.param([(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "http"), (":path", "/"),
                      (":authority", "t")], 1, id="extended-connect-not-advertised"),
    ],
)
def test_server_resets_malformed_requests(run, headers, reason):
    """RFC 9113 section 8.3.1: such requests are malformed (stream error), and the connection lives on."""

    async def main():
        calls = []

        async def handler(stream):
            calls.append(stream.head.path)
            await stream.respond(200, None, b"ok")

        async with serving(handler) as (port, _):
            async with h2_peer_client(port) as peer:
                config = peer.conn.config
                config.validate_outbound_headers = False
                config.normalize_outbound_headers = False
                peer.conn.send_headers(1, headers, end_stream=True)
                peer.conn.send_headers(3, request_headers("GET", "/after"), end_stream=True)
                peer.flush()
                resets, bodies = {}, {}
                while 3 not in bodies:
                    for event in await peer.events():
                        if isinstance(event, h2.events.StreamReset):
                            resets[event.stream_id] = event.error_code
                        elif isinstance(event, h2.events.DataReceived):
                            bodies[event.stream_id] = event.data
                return resets, bodies, calls

    resets, bodies, calls = run(main())
    assert resets == {1: reason}
    assert bodies[3] == b"ok" and calls == ["/after"]


@pytest.mark.parametrize("extra", [
    pytest.param([("x-big", "x" * 150_000)], id="150KB-field"),
    pytest.param([("x-h%d" % i, "v") for i in range(10_000)], id="10000-fields"),
    pytest.param([("x-h%d" % i, "v") for i in range(101)], id="101-fields"),
])
def test_server_answers_431_to_request_heads_over_the_limits(run, extra):
    """RFC 9113 section 10.5.1: a request head over the advertised MAX_HEADER_LIST_SIZE (64 KiB) or
    over 100 fields gets 431 on its stream without reaching the application; the connection
    serves the next request."""

    async def main():
        calls = []

        async def handler(stream):
            calls.append(stream.head.path)
            await stream.respond(200, None, b"ok")

        async with serving(handler) as (port, _):
            async with h2_peer_client(port) as peer:
                # Literal strings without Huffman coding: the pure-Python coder takes seconds on 150 KB.
                encoder = peer.conn.encoder
                setattr(encoder, "encode", functools.partial(encoder.encode, huffman=False))
                peer.conn.send_headers(1, request_headers("GET", "/big") + extra, end_stream=True)
                peer.conn.send_headers(3, request_headers("GET", "/after"), end_stream=True)
                peer.flush()
                statuses: dict[int, str] = {}
                bodies = {1: b"", 3: b""}
                ended: set[int] = set()
                while ended != {1, 3}:
                    events = await peer.events()
                    assert events is not None, "server closed the connection"
                    for event in events:
                        if isinstance(event, h2.events.ResponseReceived):
                            # header_encoding="utf-8": names and values arrive as str
                            statuses[event.stream_id] = dict(cast(list[tuple[str, str]], event.headers))[":status"]
                        elif isinstance(event, h2.events.DataReceived):
                            bodies[event.stream_id] += event.data
                            peer.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                        elif isinstance(event, h2.events.StreamEnded):
                            ended.add(event.stream_id)
                        elif isinstance(event, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                            raise AssertionError(f"unexpected {event}")
                    peer.flush()
                return statuses, bodies, calls

    statuses, bodies, calls = run(main())
    assert statuses == {1: "431", 3: "200"}
    assert bodies == {1: b"Request Header Fields Too Large\n", 3: b"ok"}
    assert calls == ["/after"]


FLOOD_LIMIT = 64 << 20


def test_peer_that_never_reads_bounds_what_we_queue(run):
    """A client asks for 64 MiB with huge windows, then floods PINGs and never reads. Bounded either
    way: we stop reading once the transport passes its high-water mark (holding at most that plus one
    batch), or the state refuses to queue more than its cap of unanswered replies and the connection
    fails with ENHANCE_YOUR_CALM."""

    async def main():
        big = b"x" * (1 << 20)

        async def handler(stream):
            await stream.send_head(200)
            for _ in range(64):
                await stream.send_data(big)
            await stream.end()

        async with serving(handler) as (port, conns):
            sock = socket.create_connection(("127.0.0.1", port))
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            peer = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
            peer.initiate_connection()
            peer.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 2**31 - 1})
            peer.increment_flow_control_window(2**31 - 1 - 65535)
            peer.send_headers(1, request_headers(), end_stream=True)
            sock.sendall(peer.data_to_send())
            sock.setblocking(False)
            ping = hf.PingFrame(0)
            ping.opaque_data = b"12345678"
            pings = ping.serialize() * 4096
            sent = 0
            stalled = 0
            # Until the kernel's buffers are full because the server stopped reading, or it hung up.
            while stalled < 10 and sent < FLOOD_LIMIT:
                try:
                    sent += sock.send(pings)
                    stalled = 0
                    await asyncio.sleep(0)
                except BlockingIOError:
                    stalled += 1
                    await asyncio.sleep(0.05)
                except OSError:
                    break
            conn = conns[0]
            transport = conn._transport
            if transport is None or conn.is_failed():
                outcome = ("failed", conn.conn_error())
            else:
                outcome = ("paused", transport.get_write_buffer_size(), transport.get_write_buffer_limits()[1])
            sock.close()
            return sent, outcome

    sent, outcome = run(main())
    assert sent < FLOOD_LIMIT  # either way the server stopped taking PINGs in
    if outcome[0] == "failed":
        assert isinstance(outcome[1], _kestrun.H2ProtocolError) and outcome[1].args[0] == 11, outcome
    else:
        _, buffered, high = outcome
        # at most the high-water mark plus one batch: the stream's send buffer and the answers to
        # one read (a PING ack is as long as the PING)
        assert buffered <= high + H2Config().max_send_buf_size + (1 << 18)


def test_rapid_reset_is_bounded(run):
    """Streams opened and reset at once (RFC 9113 section 10.5, the "rapid reset" flood): a reset
    frees the stream's place but not a handler that is busy elsewhere, so handlers are bounded by
    max_concurrent_streams (none start at all for requests reset in the read that brought them);
    requests reset before a handler took them count against the limit of 20, and the next one ends
    the connection with GOAWAY(ENHANCE_YOUR_CALM)."""

    async def main():
        started = []
        never = asyncio.Event()

        async def handler(stream):
            started.append(stream.stream_id)
            await never.wait()  # busy with something that does not watch the stream

        async with serving(handler, H2Config(max_concurrent_streams=10)) as (port, _):
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            peer = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
            peer.initiate_connection()
            for sid in range(1, 2 * 200, 2):
                peer.send_headers(sid, request_headers(), end_stream=True)
                peer.reset_stream(sid, error_code=8)
            writer.write(peer.data_to_send())
            goaway = None
            while goaway is None:
                data = await reader.read(65536)
                if not data:
                    break
                for event in peer.receive_data(data):
                    if isinstance(event, h2.events.ConnectionTerminated):
                        goaway = event.error_code
            never.set()
            writer.close()
            return goaway, started

    goaway, started = run(main())
    assert goaway == 11
    assert len(started) <= 10


# ---- our client against the h2 package as the server ----


class H2PeerServer:
    """The h2 package as a server: `script(conn, event, send)` decides the answers."""

    def __init__(self, script, **settings):
        self.script = script
        self.settings = settings
        self.max_open = 0
        self.error = None
        self.tasks = []

    async def handle(self, reader, writer):
        self.tasks.append(asyncio.current_task())
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        conn.initiate_connection()
        if self.settings:
            conn.update_settings({h2.settings.SettingCodes[k.upper()]: v for k, v in self.settings.items()})
        writer.write(conn.data_to_send())
        try:
            while data := await reader.read(65536):
                for event in conn.receive_data(data):
                    self.max_open = max(self.max_open, conn.open_inbound_streams)
                    await self.script(conn, event)
                writer.write(conn.data_to_send())
                await writer.drain()
        except (ConnectionError, h2.exceptions.ProtocolError) as exc:
            self.error = exc
        finally:
            writer.close()


@contextlib.asynccontextmanager
async def h2_peer_server(script, **settings):
    peer = H2PeerServer(script, **settings)
    server = await asyncio.start_server(peer.handle, "127.0.0.1", 0)
    try:
        yield server.sockets[0].getsockname()[1], peer
    finally:
        server.close()
        for task in peer.tasks:
            task.cancel()
        await asyncio.gather(*peer.tasks, return_exceptions=True)


async def answer_echo(conn, event):
    """GET: the path back after a short hold (so concurrency shows); POST: 201 and the body echoed,
    then an x-done trailer."""
    answered = conn.__dict__.setdefault("answered", set())
    if isinstance(event, h2.events.RequestReceived):
        headers = dict(cast("list[tuple[str, str]]", event.headers))  # decoded: header_encoding is set
        if headers[":method"] == "GET":
            await asyncio.sleep(0.01)
            conn.send_headers(event.stream_id, [(":status", "200")])
            conn.send_data(event.stream_id, headers[":path"].encode(), end_stream=True)
    elif isinstance(event, h2.events.DataReceived):
        conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        if event.stream_id not in answered:
            answered.add(event.stream_id)
            conn.send_headers(event.stream_id, [(":status", "201")])
        conn.send_data(event.stream_id, event.data)
    elif isinstance(event, h2.events.StreamEnded) and event.stream_id in answered:
        conn.send_headers(event.stream_id, [("x-done", "yes")], end_stream=True)


def test_client_with_h2_package_server(run):
    async def main():
        async with h2_peer_server(answer_echo, max_concurrent_streams=3) as (port, peer):
            conn = await connect("127.0.0.1", port)

            async def get(i):
                stream = await conn.request("GET", f"/{i}", authority="t", end_stream=True)
                head = await stream.response()
                return head.status, await stream.read_all()

            try:
                gets = await asyncio.gather(*(get(i) for i in range(20)))
            except ConnectionClosedError:
                raise AssertionError(repr(peer.error))
            body = os.urandom(300_000)
            stream = await conn.request("POST", "/up", authority="t")
            await stream.send_data(body)
            await stream.send_trailers([("x-t", "1")])
            head = await stream.response()
            echoed = await stream.read_all()
            await conn.aclose()
            assert peer.error is None
            return gets, peer.max_open, head.status, echoed == body, stream.trailers

    gets, max_open, status, same, trailers = run(main())
    assert gets == [(200, f"/{i}".encode()) for i in range(20)]
    assert max_open <= 3
    assert status == 201 and same and trailers["x-done"] == b"yes"


def test_client_goaway_refuses_unprocessed_streams(run):
    """A GOAWAY whose last stream id is below ours, and RST_STREAM(REFUSED_STREAM), both say
    "not processed": the caller gets StreamRefusedError and may retry (RFC 9113 sections 6.8, 8.7)."""

    async def script(conn, event):
        if isinstance(event, h2.events.RequestReceived):
            sid = event.stream_id
            if sid == 1:
                conn.send_headers(1, [(":status", "200")], end_stream=True)
            elif sid == 3:
                conn.reset_stream(3, error_code=7)
            elif sid == 7:
                conn.close_connection(error_code=0, last_stream_id=5)

    # stream 1 answered; 3 refused by RST_STREAM; 5 is left hanging (we break), then 7 goes away.
    async def main2():
        async with h2_peer_server(script) as (port, _):
            conn = await connect("127.0.0.1", port)
            first = await conn.request("GET", "/", authority="t", end_stream=True)
            assert (await first.response()).status == 200
            second = await conn.request("GET", "/", authority="t", end_stream=True)
            with pytest.raises(StreamRefusedError):
                await second.response()
            fifth = await conn.request("GET", "/", authority="t", end_stream=True)  # 5: never answered
            seventh = await conn.request("GET", "/", authority="t", end_stream=True)  # 7: GOAWAY(5)
            with pytest.raises(StreamRefusedError):
                await seventh.response()
            with pytest.raises(StreamRefusedError):
                await conn.request("GET", "/", authority="t", end_stream=True)
            assert seventh.refused and not fifth.refused
            conn.abort()
            with pytest.raises(ConnectionClosedError):
                await fifth.response()

    run(main2())


def test_attach_client_over_existing_transport(run):
    """The pool dials with its own protocol (e.g. after ALPN), then hands the transport over."""

    async def main():
        async with serving(echo_handler) as (port, _):
            class Dialer(asyncio.Protocol):
                received = b""

                def data_received(self, data):
                    self.received += data  # the server's SETTINGS may come before the hand-over

            loop = asyncio.get_running_loop()
            transport, dialer = await loop.create_connection(Dialer, "127.0.0.1", port)
            await asyncio.sleep(0.05)
            conn = attach_client(transport, first_bytes=dialer.received)
            stream = await conn.request("GET", "/over", authority="t", end_stream=True)
            await stream.response()
            body = await stream.read_all()
            await conn.aclose()
            return body

    assert run(main()) == b"/over"


def test_server_adopts_transport_with_sniffed_bytes(run):
    """A sniffer read part of the preface, then hands the transport and those bytes to the driver."""

    class Sniffer(asyncio.Protocol):
        def connection_made(self, transport):
            self.transport = transport

        def data_received(self, data):
            H2ServerConnection(echo_handler).adopt(self.transport, data)

    async def main():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(Sniffer, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(_kestrun.H2_PREFACE[:10])  # the sniffer sees only part of the preface
        await writer.drain()
        await asyncio.sleep(0.05)
        peer = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        peer.initiate_connection()
        peer.send_headers(1, request_headers("GET", "/sniffed"), end_stream=True)
        writer.write(peer.data_to_send()[10:])
        body = b""
        while True:
            data = await reader.read(65536)
            if not data:
                break
            for event in peer.receive_data(data):
                if isinstance(event, h2.events.DataReceived):
                    body += event.data
                if isinstance(event, h2.events.StreamEnded):
                    writer.close()
                    server.close()
                    return body
            writer.write(peer.data_to_send())

    assert run(main()) == b"/sniffed"
