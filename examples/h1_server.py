"""A small asyncio HTTP/1.1 echo server on kestrun's HTTP/1 server connection driver.

Routes:
  GET/HEAD /hello-world -> 200, text/plain "Hello, world!" (the benchmark's route)
  GET/HEAD /stream      -> 200, a chunked body of three lines; an x-checksum trailer when the
                           client sent "TE: trailers"
  GET/HEAD <other path> -> 200, text/plain: the request line and the request's header fields
  POST/PUT /unread      -> 200 "not read", without reading the body (the driver drains a small one
                           after the response and closes the connection on a large one)
  POST/PUT <other path> -> 200, the request body echoed back as it arrives; framed like the request
                           (Content-Length or chunked); a chunked echo ends with an x-checksum
                           trailer (SHA-256 of the body) when the client sent "TE: trailers"
  anything else         -> 405

The driver (`kestrun._h1_server`) does the connection work: reading heads, pipelining, body
streaming with backpressure, 100-continue, keep-alive and its timeouts, the automatic 400/414/431/505
answers, draining or closing after an unread body. This file is only the request handler:

  async def handle(request):  request.read() ... request.start() / send() / send_trailers() / respond()

Run it:  python examples/h1_server.py --port 8080 [--uvloop]
Import it: `start_in_thread()` runs a server on an ephemeral port in a background thread.
"""

from __future__ import annotations

import argparse
import asyncio
import hashlib
import threading
from typing import Optional

from kestrun._h1_server import H1Config, H1Request, H1Server
from kestrun._kestrun import H1BodyError, HeaderMap

SERVER_NAME = b"kestrun-example"
HELLO = b"Hello, world!"
HELLO_HEADERS = HeaderMap([("server", SERVER_NAME), ("content-type", "text/plain")])
STREAM_PIECES = (b"first line\n", b"second line\n", b"third line\n")


class EchoServer:
    """The example server. `await start()`, then `await close()` (or `serve_forever()`)."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0, *, idle_timeout: float = 30.0,
                 header_timeout: float = 10.0, **options) -> None:
        self.host = host
        self.port = port
        self.config = H1Config(keep_alive_timeout=idle_timeout, header_timeout=header_timeout, **options)
        self.driver = H1Server(self.handle, self.config)
        self.connections_accepted = 0
        self.requests_served = 0
        self._server: Optional[asyncio.base_events.Server] = None

    async def start(self) -> int:
        loop = asyncio.get_running_loop()
        self._server = await loop.create_server(self._accept, self.host, self.port)
        self.port = self._server.sockets[0].getsockname()[1]
        return self.port

    def _accept(self) -> asyncio.Protocol:
        self.connections_accepted += 1
        return self.driver()

    async def serve_forever(self) -> None:
        assert self._server is not None, "start() first"
        await self._server.serve_forever()

    async def close(self) -> None:
        # Stop listening, let idle connections go, then end what is left.
        if self._server is not None:
            self._server.close()
        self.driver.request_shutdown()
        if not await self.driver.wait_closed(1.0):
            self.driver.close_all()
        if self._server is not None:
            await self._server.wait_closed()

    # ---- the request handler ----

    async def handle(self, request: H1Request) -> None:
        self.requests_served += 1
        method = request.method
        if method == "GET" or method == "HEAD":
            path = request.target.split("?", 1)[0]
            if path == "/hello-world":
                request.respond(200, HELLO_HEADERS, HELLO)
            elif path == "/stream":
                await self._stream(request)
            else:
                self._describe(request)
        elif method == "POST" or method == "PUT":
            if request.target == "/unread":
                request.respond(200, HeaderMap([("server", SERVER_NAME), ("content-type", "text/plain")]),
                                b"not read")
            else:
                await self._echo(request)
        else:
            fields = [("server", SERVER_NAME), ("content-type", "text/plain"), ("allow", "GET, HEAD, POST, PUT")]
            if request.head.body_kind != "empty":
                # Not reading the body of a refused request: close instead, so an
                # "Expect: 100-continue" client never has to send it (RFC 9110 section 10.1.1).
                fields.append(("connection", "close"))
            request.respond(405, HeaderMap(fields), b"method not allowed\n")

    def _describe(self, request: H1Request) -> None:
        lines = [f"{request.method} {request.target} HTTP/{request.http_version}"]
        lines += [f"{name}: {value.decode('latin-1')}" for name, value in request.headers.items()]
        request.respond(200, HeaderMap([("server", SERVER_NAME), ("content-type", "text/plain")]),
                        ("\n".join(lines) + "\n").encode())

    async def _stream(self, request: H1Request) -> None:
        fields = [("server", SERVER_NAME), ("content-type", "text/plain")]
        if request.head.allow_trailers:
            fields.append(("trailer", "x-checksum"))
        request.start(200, HeaderMap(fields), chunked=True)
        digest = hashlib.sha256()
        for piece in STREAM_PIECES:
            digest.update(piece)
            await request.send(piece)
        await request.send_trailers(HeaderMap([("x-checksum", digest.hexdigest())]))

    async def _echo(self, request: H1Request) -> None:
        head = request.head
        fields = [("server", SERVER_NAME),
                  ("content-type", head.headers.get("content-type", b"application/octet-stream"))]
        chunked = head.body_kind == "chunked"
        if chunked and head.allow_trailers:
            fields.append(("trailer", "x-checksum"))
        # Read the first piece before answering: a client waiting for "100 Continue" gets it first,
        # and a body that turns out broken is refused before any response went out.
        try:
            piece = await request.read()
        except H1BodyError:
            request.respond(400, HeaderMap([("server", SERVER_NAME), ("content-type", "text/plain")]),
                            b"malformed request body\n")
            return
        if chunked:
            request.start(200, HeaderMap(fields), chunked=True)
        else:
            request.start(200, HeaderMap(fields), content_length=head.content_length or 0)
        digest = hashlib.sha256()
        while piece:
            digest.update(piece)
            await request.send(piece)
            piece = await request.read()
        if chunked:
            # The trailer goes out only when the head declared it and the request allowed it
            # ("TE: trailers"); otherwise this ends the body like send(more=False).
            await request.send_trailers(HeaderMap([("x-checksum", digest.hexdigest())]))
        else:
            await request.send(more=False)


class ServerThread:
    """An EchoServer on its own event loop in a daemon thread (for tests and the demo)."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0, *, use_uvloop: bool = False, **options) -> None:
        self.server = EchoServer(host, port, **options)
        self._loop = _new_loop(use_uvloop)
        self._ready = threading.Event()
        self._stopped: asyncio.Event | None = None
        self._thread = threading.Thread(target=self._run, name="h1-example-server", daemon=True)

    @property
    def port(self) -> int:
        return self.server.port

    def _run(self) -> None:
        asyncio.set_event_loop(self._loop)
        stopped = self._stopped = asyncio.Event()

        async def main() -> None:
            try:
                await self.server.start()
            finally:
                self._ready.set()
            await stopped.wait()
            await self.server.close()

        self._loop.run_until_complete(main())
        self._loop.close()

    def call(self, function, *args):
        """Runs `function(*args)` on the server's loop and returns its result (for tests)."""
        done = threading.Event()
        box = []

        def run():
            try:
                box.append(function(*args))
            finally:
                done.set()

        self._loop.call_soon_threadsafe(run)
        done.wait(5.0)
        return box[0] if box else None

    def start(self, timeout: float = 5.0) -> "ServerThread":
        if self._thread.ident is not None:
            return self  # already started (start_in_thread() used as a context manager)
        self._thread.start()
        if not self._ready.wait(timeout) or not self.port:
            raise RuntimeError("the example server did not start")
        return self

    def stop(self, timeout: float = 5.0) -> None:
        if self._thread.is_alive() and self._stopped is not None:
            self._loop.call_soon_threadsafe(self._stopped.set)
            self._thread.join(timeout)

    def __enter__(self) -> "ServerThread":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


def _new_loop(use_uvloop: bool) -> asyncio.AbstractEventLoop:
    if use_uvloop:
        import uvloop

        return uvloop.new_event_loop()
    return asyncio.new_event_loop()


def start_in_thread(host: str = "127.0.0.1", port: int = 0, **options) -> ServerThread:
    """Starts the example server in a background thread; returns it (`.port`, `.stop()`)."""
    return ServerThread(host, port, **options).start()


def main(argv: Optional[list] = None) -> None:
    parser = argparse.ArgumentParser(description="HTTP/1.1 echo server on kestrun's HTTP/1 server driver")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--idle-timeout", type=float, default=30.0, help="seconds a quiet connection stays open")
    parser.add_argument("--header-timeout", type=float, default=10.0, help="seconds a request head may take")
    parser.add_argument("--uvloop", action="store_true", help="run on uvloop")
    args = parser.parse_args(argv)

    async def serve() -> None:
        server = EchoServer(args.host, args.port, idle_timeout=args.idle_timeout, header_timeout=args.header_timeout)
        port = await server.start()
        print(f"kestrun example server on http://{args.host}:{port}/ (Ctrl-C stops it)", flush=True)
        try:
            await server.serve_forever()
        finally:
            await server.close()

    loop = _new_loop(args.uvloop)
    try:
        loop.run_until_complete(serve())
    except KeyboardInterrupt:
        pass
    finally:
        loop.close()


if __name__ == "__main__":
    main()
