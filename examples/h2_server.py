"""A small HTTP/2 server over cleartext TCP (h2c with prior knowledge, RFC 9113 section 3.3) on
kestrun's HTTP/2 connection driver.

Routes:
  GET/HEAD /           -> 200 text/plain "hello, world\\n"
  GET /bench           -> 200 text/plain, the fixed benchmark body (the same bytes the peers serve)
  GET /size/N          -> 200, N bytes of "x" (streamed in 64 KiB pieces)
  POST/PUT <any path>  -> 200, the request body echoed back as it arrives; when the request carries
                          trailers, or "te: trailers", the echo ends with an x-checksum trailer
                          (SHA-256 of the body) and the request's own trailers are returned as
                          x-echo-<name>
  anything else        -> 200 with the request line (h2spec sends odd methods and paths)

The driver (kestrun._h2) does every HTTP/2 thing; this file only answers streams.

Run it:  python examples/h2_server.py --port 8080   (then: nghttp -v http://127.0.0.1:8080/)
"""

from __future__ import annotations

import argparse
import asyncio
import hashlib
import os
import signal
import sys

from kestrun._h2 import H2Config, H2ServerConnection, H2Stream
from kestrun._kestrun import HeaderMap

BENCH_BODY = b"Hello, world!"
PIECE = 65536
_TEXT = HeaderMap([("content-type", "text/plain")])
_BENCH_HEADERS = HeaderMap([("content-type", "text/plain"), ("content-length", str(len(BENCH_BODY)))])


async def handle(stream: H2Stream) -> None:
    head = stream.head
    assert head is not None  # a server stream always has its request head
    method = head.method
    path = head.path or ""  # CONNECT has none; every other request has one (the driver checks)
    if path == "/bench":
        await stream.respond(200, _BENCH_HEADERS, BENCH_BODY)
        return
    if method in ("POST", "PUT"):
        await _echo(stream)
        return
    if path.startswith("/size/"):
        size = int(path[6:])
        await stream.send_head(200, _TEXT)
        block = b"x" * PIECE
        while size > PIECE:
            await stream.send_data(block)
            size -= PIECE
        await stream.send_data(block[:size], end_stream=True)
        return
    # Answer only a complete request, as HTTP/1.1 servers do: a GET may carry a body too.
    await stream.read_all()
    if path == "/":
        body = b"hello, world\n"
    else:
        body = f"{method} {path}\n".encode()
    if method == "HEAD":
        await stream.send_head(200, HeaderMap([("content-length", str(len(body)))]), end_stream=True)
        return
    await stream.respond(200, _TEXT, body)


async def _echo(stream: H2Stream) -> None:
    assert stream.head is not None
    wants_trailers = stream.head.headers.get("te") == b"trailers"
    await stream.send_head(200, _TEXT)
    digest = hashlib.sha256()
    while (chunk := await stream.read()) is not None:
        digest.update(chunk)
        await stream.send_data(chunk)
    if stream.trailers is not None or wants_trailers:
        trailers = HeaderMap([("x-checksum", digest.hexdigest())])
        if stream.trailers is not None:
            for name, value in stream.trailers.items():
                trailers.add(f"x-echo-{name}", value)
        await stream.send_trailers(trailers)
    else:
        await stream.end()


async def serve(host: str, port: int, *, config: H2Config | None = None, ready=None) -> None:
    loop = asyncio.get_running_loop()
    connections: set[H2ServerConnection] = set()

    def factory() -> H2ServerConnection:
        conn = H2ServerConnection(handle, config)
        connections.add(conn)
        return conn

    server = await loop.create_server(factory, host, port, reuse_address=True, backlog=1024)
    port = server.sockets[0].getsockname()[1]
    print(f"listening on http://{host}:{port}/", flush=True)
    if ready is not None:
        ready(port)
    stop = asyncio.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    server.close()
    # Graceful: two-phase GOAWAY on every connection, then wait for them to drain.
    for conn in list(connections):
        conn.shutdown()
    await asyncio.gather(*(conn.wait_closed() for conn in connections), return_exceptions=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--uvloop", action="store_true", help="run on uvloop when it is installed")
    args = parser.parse_args()
    if args.uvloop:
        try:
            import uvloop
        except ImportError:
            print("uvloop is not installed; using asyncio's loop", file=sys.stderr)
        else:
            asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
    asyncio.run(serve(args.host, args.port))


if __name__ == "__main__":
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    main()
