"""A small asyncio HTTP/1.1 echo server written directly on kestrun's sans-I/O HTTP/1 codec.

Routes:
  GET/HEAD <any path>  -> 200, text/plain: the request line and the request's header fields
  GET/HEAD /stream     -> 200, a chunked body of three lines; an x-checksum trailer when the
                          client sent "TE: trailers"
  POST/PUT <any path>  -> 200, the request body echoed back as it arrives; framed like the request
                          (Content-Length or chunked); a chunked echo ends with an x-checksum
                          trailer (SHA-256 of the body) when the client sent "TE: trailers"
  anything else        -> 405

The codec does the HTTP work: head parsing with its framing decisions, response heads with their
Connection/Content-Length/Transfer-Encoding fields, body framing in both directions. This file only
moves bytes between the socket and the codec:

  read -> H1Codec.receive_request_head -> H1BodyDecoder (request body) -> handler
       -> H1Codec.serialize_response / serialize_data / serialize_end|serialize_trailers -> write

Run it:  python examples/h1_server.py --port 8080
Import it: `start_in_thread()` runs a server on an ephemeral port in a background thread.
"""

from __future__ import annotations

import argparse
import asyncio
import hashlib
import threading
from typing import Optional

from kestrun._kestrun import H1BodyDecoder, H1BodyError, H1Codec, H1ParseError, H1UserError, HeaderMap

READ_SIZE = 65536
LINGER_SECONDS = 2.0  # how long a closing connection keeps reading what the client still sends
SERVER_NAME = b"kestrun-example"
_REASONS = {400: b"bad request\n", 414: b"request-target too long\n", 431: b"request header fields too large\n"}


class _PeerGone(Exception):
    """The client closed the connection, or went quiet past the idle timeout."""


class _RequestBody:
    """Reads one request body through an H1BodyDecoder.

    The decoder is fed whole socket reads, so after the body it may hold the start of the next
    pipelined request. It cannot hand those bytes back, but what it still holds is always a suffix of
    what it was fed: `_tail` mirrors that suffix (trimmed to `decoder.buffered` after every decode)
    so the connection can give the leftover back to the codec with `H1Codec.feed`.
    """

    def __init__(self, conn: "_Connection", head) -> None:
        self._conn = conn
        self._decoder = H1BodyDecoder(head.body_kind, head.content_length or 0)
        self._tail = bytearray()
        # RFC 9110 section 10.1.1: answer "Expect: 100-continue" before reading the content, unless
        # the client already started sending it (then the interim response is pointless).
        self._send_continue = head.expect_continue and not head.http10 and head.body_kind != "empty"
        if head.body_kind != "empty":
            self._feed(conn.codec.take_body())
            if self._tail:
                self._send_continue = False

    def _feed(self, data: bytes) -> None:
        if data:
            self._decoder.feed(data)
            self._tail += data

    async def read(self) -> Optional[bytes]:
        """The next piece of the body, or None at its end. Raises H1BodyError, _PeerGone."""
        while True:
            chunk = self._decoder.decode()
            del self._tail[: len(self._tail) - self._decoder.buffered]
            if chunk is not None:
                return chunk
            if self._decoder.is_complete:
                return None
            if self._send_continue:
                self._send_continue = False
                await self._conn.write(H1Codec.continue_response())
            data = await self._conn.read()
            if data:
                self._feed(data)
            else:
                self._decoder.mark_eof()

    async def drain(self) -> None:
        while await self.read() is not None:
            pass

    def leftover(self) -> bytes:
        return bytes(self._tail)


class _Connection:
    def __init__(self, server: "EchoServer", reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.server = server
        self.reader = reader
        self.writer = writer
        self.codec = H1Codec()

    async def read(self) -> bytes:
        try:
            return await asyncio.wait_for(self.reader.read(READ_SIZE), self.server.idle_timeout)
        except (asyncio.TimeoutError, ConnectionError) as exc:
            raise _PeerGone from exc

    async def write(self, data: bytes) -> None:
        if data:
            self.writer.write(data)
            await self.writer.drain()

    async def run(self) -> None:
        try:
            while await self._one_exchange():
                pass
            await self._linger()
        except (_PeerGone, ConnectionError, H1BodyError, H1UserError):
            pass  # a broken body or a vanished peer ends the connection; there is no one to tell
        finally:
            self.writer.close()
            try:
                await self.writer.wait_closed()
            except (ConnectionError, OSError):
                pass

    async def _linger(self) -> None:
        # RFC 9112 section 9.6: close in two steps. Closing at once while the client is still
        # sending (a body the server refused, more pipelined requests) makes the kernel answer with
        # a reset, which can destroy the response before the client has read it.
        if self.reader.at_eof() or not self.writer.can_write_eof():
            return
        self.writer.write_eof()
        try:
            await asyncio.wait_for(self._discard_input(), LINGER_SECONDS)
        except asyncio.TimeoutError:
            pass

    async def _discard_input(self) -> None:
        while await self.reader.read(READ_SIZE):
            pass

    async def _one_exchange(self) -> bool:
        """Serves one request; True when the connection stays open for the next one."""
        head = await self._read_head()
        if head is None:
            return False
        body = _RequestBody(self, head)
        keep_alive = await self._dispatch(head, body)
        if not keep_alive:
            return False
        # The handler may have answered without reading the whole body: read the rest so the next
        # request starts where it should, then hand back what the decoder read past the body.
        await body.drain()
        self.codec.feed(body.leftover())
        self.codec.reset()
        return True

    async def _read_head(self):
        data = b""  # the first attempt parses what earlier reads left (pipelined requests)
        while True:
            try:
                head = self.codec.receive_request_head(data)
            except H1ParseError:
                status = self.codec.parse_error_status
                if status is not None:  # None: an HTTP/2 preface or an unanswerable fault; just close
                    await self._send_simple(status, _REASONS.get(status, b"bad request\n"), keep_alive=False)
                return None
            if head is not None:
                return head
            data = await self.read()
            if not data:
                return None  # end of stream between requests (or inside an unfinished head)

    def _response_head(self, head, status: int, fields: list, **framing) -> bytes:
        headers = HeaderMap([("server", SERVER_NAME)] + fields)
        # An HTTP/1.0 client cannot take a chunked body: the codec falls back to a body delimited by
        # closing the connection, so do not promise to keep it open.
        keep_alive = head.keep_alive and not (head.http10 and framing.get("chunked"))
        return self.codec.serialize_response(status, headers, keep_alive=keep_alive, http10=head.http10, **framing)

    def _stays_open(self) -> bool:
        return not (self.codec.response_is_last or self.codec.response_close_delimited)

    async def _send_simple(self, status: int, text: bytes, *, keep_alive: bool = True, head=None,
                           fields: Optional[list] = None) -> bool:
        headers = HeaderMap([("server", SERVER_NAME), ("content-type", "text/plain")] + (fields or []))
        http10 = head.http10 if head is not None else False
        keep_alive = keep_alive and (head.keep_alive if head is not None else True)
        response = self.codec.serialize_response(status, headers, keep_alive=keep_alive, http10=http10,
                                                 content_length=len(text))
        await self.write(self.codec.serialize_head_and_body(response, text))
        return self._stays_open()

    async def _dispatch(self, head, body: _RequestBody) -> bool:
        self.server.requests_served += 1
        if head.method in ("GET", "HEAD"):
            if head.target.split("?", 1)[0] == "/stream":
                return await self._stream(head)
            return await self._describe(head)
        if head.method in ("POST", "PUT"):
            return await self._echo(head, body)
        # Not reading the body of a refused request: close instead, so an "Expect: 100-continue"
        # client never has to send it (RFC 9110 section 10.1.1).
        keep = head.body_kind == "empty"
        return await self._send_simple(405, b"method not allowed\n", keep_alive=keep, head=head,
                                       fields=[("allow", "GET, HEAD, POST, PUT")])

    async def _describe(self, head) -> bool:
        version = "HTTP/1.0" if head.http10 else "HTTP/1.1"
        lines = [f"{head.method} {head.target} {version}"]
        lines += [f"{name}: {value.decode('latin-1')}" for name, value in head.headers.items()]
        return await self._send_simple(200, ("\n".join(lines) + "\n").encode(), head=head)

    async def _stream(self, head) -> bool:
        pieces = [b"first line\n", b"second line\n", b"third line\n"]
        fields = [("content-type", "text/plain")]
        if head.allow_trailers:
            fields.append(("trailer", "x-checksum"))
        await self.write(self._response_head(head, 200, fields, chunked=True))
        digest = hashlib.sha256()
        for piece in pieces:
            digest.update(piece)
            await self.write(self.codec.serialize_data(piece))
        await self._finish_chunked(digest)
        return self._stays_open()

    async def _echo(self, head, body: _RequestBody) -> bool:
        fields = [("content-type", head.headers.get("content-type", b"application/octet-stream"))]
        if head.body_kind == "chunked":
            if head.allow_trailers:
                fields.append(("trailer", "x-checksum"))
            framing = {"chunked": True}
        else:
            framing = {"content_length": head.content_length}
        # Read the first piece before answering: a client waiting for "100 Continue" gets it first,
        # and a body that turns out broken is refused before any response went out.
        try:
            first = await body.read()
        except H1BodyError:
            return await self._send_simple(400, b"malformed request body\n", keep_alive=False, head=head)
        await self.write(self._response_head(head, 200, fields, **framing))
        digest = hashlib.sha256()
        chunk = first
        while chunk is not None:
            digest.update(chunk)
            await self.write(self.codec.serialize_data(chunk))
            chunk = await body.read()
        await self._finish_chunked(digest)
        return self._stays_open()

    async def _finish_chunked(self, digest) -> None:
        # serialize_trailers writes the trailer only when the head declared it in a Trailer field and
        # the request allowed trailers (TE: trailers); otherwise it ends the body like serialize_end.
        trailers = HeaderMap([("x-checksum", digest.hexdigest())])
        await self.write(self.codec.serialize_trailers(trailers))


class EchoServer:
    """The example server. `await start()`, then `await close()` (or `serve_forever()`)."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0, *, idle_timeout: float = 30.0) -> None:
        self.host = host
        self.port = port
        self.idle_timeout = idle_timeout
        self.connections_accepted = 0
        self.requests_served = 0
        self._server: Optional[asyncio.base_events.Server] = None
        self._tasks: set[asyncio.Task] = set()

    async def start(self) -> int:
        self._server = await asyncio.start_server(self._accept, self.host, self.port)
        self.port = self._server.sockets[0].getsockname()[1]
        return self.port

    async def _accept(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.connections_accepted += 1
        task = asyncio.current_task()
        assert task is not None  # always inside the connection's task
        self._tasks.add(task)
        try:
            await _Connection(self, reader, writer).run()
        finally:
            self._tasks.discard(task)

    async def serve_forever(self) -> None:
        assert self._server is not None, "start() first"
        await self._server.serve_forever()

    async def close(self) -> None:
        # Stop listening, then end the open connections (some Python versions' wait_closed waits
        # for them to finish, and a keep-alive connection may idle for a while).
        if self._server is not None:
            self._server.close()
        tasks = list(self._tasks)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        if self._server is not None:
            await self._server.wait_closed()


class ServerThread:
    """An EchoServer on its own event loop in a daemon thread (for tests and the demo)."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0, *, idle_timeout: float = 30.0) -> None:
        self.server = EchoServer(host, port, idle_timeout=idle_timeout)
        self._loop = asyncio.new_event_loop()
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


def start_in_thread(host: str = "127.0.0.1", port: int = 0, **options) -> ServerThread:
    """Starts the example server in a background thread; returns it (`.port`, `.stop()`)."""
    return ServerThread(host, port, **options).start()


def main(argv: Optional[list] = None) -> None:
    parser = argparse.ArgumentParser(description="HTTP/1.1 echo server on kestrun's H1Codec")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--idle-timeout", type=float, default=30.0, help="seconds a quiet connection stays open")
    args = parser.parse_args(argv)

    async def serve() -> None:
        server = EchoServer(args.host, args.port, idle_timeout=args.idle_timeout)
        port = await server.start()
        print(f"kestrun example server on http://{args.host}:{port}/ (Ctrl-C stops it)", flush=True)
        try:
            await server.serve_forever()
        finally:
            await server.close()

    try:
        asyncio.run(serve())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
