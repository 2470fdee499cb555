"""Per-request CPU cost of an ASGI server's HTTP/1.1 and h2c paths, without sockets.

The same keep-alive hello request (wrk's, 13-byte answer from bench/serve_bench_app.py) is fed N
times to one connection's protocol object through a fake transport, on one event loop; after each
request the loop runs until the response was written (as many loop steps as the server needs: a
server that starts a task per request pays the extra step here too). Compares `kestrun serve`'s
HTTP/1 path with uvicorn's HttpToolsProtocol on the same application. `kestrun-h2c` is the same
request as HTTP/2 (prior knowledge): one connection, one HEADERS frame (END_STREAM) per request on a
new stream, each answered before the next is fed.

    python bench/serve_cost.py [--requests 20000] [--rounds 5] [--only kestrun,kestrun-h2c] [--loop uvloop]
        [--package DIR]

Prints microseconds per request (best of the rounds). For an exact, load-independent figure run one
server under callgrind with a fixed count and compare instruction totals against `--requests 0`
(the same start-up without requests):

    valgrind --tool=callgrind --callgrind-out-file=/dev/null python bench/serve_cost.py \
        --only kestrun --requests 2000 --rounds 1

(`--only kestrun-h2c` likewise.) Instructions per request = (total at N - total at 0) / N; taking
two counts, N and 3N, and dividing their difference by 2N also leaves out the first requests'
one-time costs (caches filling, code warming).
"""

from __future__ import annotations

import argparse
import asyncio
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
# --package DIR (read before the imports): measure the kestrun package found there instead.
_PACKAGE = sys.argv[sys.argv.index("--package") + 1] if "--package" in sys.argv else str(HERE.parent / "python")
sys.path.insert(0, _PACKAGE)

from serve_bench_app import app  # noqa: E402

REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n"

# The client's side of h2c with prior knowledge (RFC 9113 section 3.4): the preface, empty SETTINGS,
# and a connection window opened wide enough that the responses never wait for credit.
H2_PREFACE = (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
              + b"\x00\x00\x04\x08\x00\x00\x00\x00\x00" + (2**31 - 1 - 65535).to_bytes(4, "big"))
# The request's field block (RFC 7541): :method GET, :scheme http, :path / from the static table, and
# :authority as a literal without indexing, so every request's block is the same bytes.
_AUTHORITY = b"127.0.0.1:8000"
H2_FIELDS = b"\x82\x86\x84\x01" + bytes([len(_AUTHORITY)]) + _AUTHORITY


def h2_request(stream_id: int) -> bytes:
    """A HEADERS frame with END_STREAM and END_HEADERS on `stream_id`."""
    return len(H2_FIELDS).to_bytes(3, "big") + b"\x01\x05" + stream_id.to_bytes(4, "big") + H2_FIELDS


class FakeTransport:
    """Just enough of a transport for either server; counts the responses written."""

    def __init__(self) -> None:
        self.writes = 0
        self.closed = False

    def write(self, data) -> None:
        self.writes += 1

    def writelines(self, pieces) -> None:
        self.writes += 1

    def get_extra_info(self, name, default=None):
        return {"peername": ("127.0.0.1", 50000), "sockname": ("127.0.0.1", 8000)}.get(name, default)

    def set_write_buffer_limits(self, high=None, low=None) -> None:
        pass

    def set_protocol(self, protocol) -> None:
        self.protocol = protocol

    def pause_reading(self) -> None:
        pass

    def resume_reading(self) -> None:
        pass

    def is_closing(self) -> bool:
        return self.closed

    def can_write_eof(self) -> bool:
        return False

    def close(self) -> None:
        self.closed = True


def kestrun_protocol(transport: FakeTransport):
    from kestrun import asgi
    from kestrun._config import Config
    from kestrun.server import Server

    config = Config(app="serve_bench_app:app", access_log=False, lifespan="off", http="h1")
    server = Server(config, app)
    server.state = asgi.ServerState(app, config, None)
    server._setup_drivers()
    return server._h1.take_over(transport, b"")


def kestrun_h2c_protocol(transport: FakeTransport):
    """An h2c connection of `kestrun serve` that has read the client's preface and settings."""
    from kestrun import asgi
    from kestrun._config import Config
    from kestrun.server import Server

    config = Config(app="serve_bench_app:app", access_log=False, lifespan="off", http="auto")
    server = Server(config, app)
    server.state = asgi.ServerState(app, config, None)
    server._setup_drivers()
    server._sniffing += 1  # as if the sniffer had accepted it
    server._to_h2(transport, H2_PREFACE)  # type: ignore[arg-type]  # a transport for what the driver uses
    return transport.protocol


def uvicorn_protocol(transport: FakeTransport):
    from uvicorn.config import Config
    from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol
    from uvicorn.server import ServerState

    config = Config(app, http="httptools", access_log=False, lifespan="off", log_level="warning")
    config.load()
    protocol = HttpToolsProtocol(config, ServerState(), {})
    protocol.connection_made(transport)
    return protocol


class _NullProtocol:
    def __init__(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.transport.write(b"")


def null_protocol(transport: FakeTransport):
    """Answers in data_received without any work: the harness's own cost per request."""
    return _NullProtocol(transport)


async def run(make, requests: int) -> float:
    transport = FakeTransport()
    protocol = make(transport)
    feed = protocol.data_received
    pause = asyncio.sleep
    start = time.perf_counter()
    for n in range(1, requests + 1):
        feed(REQUEST)
        while transport.writes < n:
            await pause(0)
    elapsed = time.perf_counter() - start
    assert not transport.closed
    return elapsed


async def run_h2c(make, requests: int) -> float:
    transport = FakeTransport()
    protocol = make(transport)
    pause = asyncio.sleep
    for _ in range(5):  # the server's SETTINGS and its acknowledgement of the client's go out first
        await pause(0)
    feed = protocol.data_received
    frames = [h2_request(2 * n + 1) for n in range(requests)]  # made before the clock starts
    before = transport.writes
    start = time.perf_counter()
    for n, frame in enumerate(frames, 1):
        feed(frame)
        while transport.writes - before < n:  # each response (HEADERS and DATA) leaves in one write
            await pause(0)
    elapsed = time.perf_counter() - start
    assert not transport.closed
    protocol.connection_lost(None)  # the server's watch over the connection ends with it
    for _ in range(5):
        await pause(0)
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", default="kestrun,uvicorn")
    parser.add_argument("--loop", choices=("asyncio", "uvloop"), default="uvloop")
    parser.add_argument("--package", default=_PACKAGE, help="the folder holding the kestrun package to measure")
    args = parser.parse_args()
    makers = {"kestrun": kestrun_protocol, "kestrun-h2c": kestrun_h2c_protocol, "uvicorn": uvicorn_protocol,
              "null": null_protocol}
    if args.loop == "uvloop":
        import uvloop
        new_loop = uvloop.new_event_loop
    else:
        new_loop = asyncio.new_event_loop
    best: dict = {}
    for _ in range(args.rounds):
        for name in args.only.split(","):
            loop = new_loop()
            try:
                runner = run_h2c if name.endswith("-h2c") else run
                elapsed = loop.run_until_complete(runner(makers[name], args.requests))
            finally:
                loop.close()
            if args.requests:
                best[name] = min(best.get(name, float("inf")), elapsed / args.requests * 1e6)
    for name, us in best.items():
        print(f"{name:11} {us:6.2f} us/request  (Python {sys.version.split()[0]}, {args.loop})")


if __name__ == "__main__":
    main()
