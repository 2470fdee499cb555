"""A small asyncio HTTP/1.1 client written directly on kestrun's sans-I/O HTTP/1 codec.

One `H1Connection` holds one TCP connection and one H1Codec and sends requests one after another on
it (keep-alive), reconnecting when the previous response ended the connection:

  H1Codec.serialize_request -> write head, body pieces (serialize_data) and end
  (serialize_end / serialize_trailers) -> read -> H1Codec.receive_head -> H1BodyDecoder -> Response

Responses may be framed by Content-Length, by the chunked coding (trailers included) or by the server
closing the connection.

  python examples/h1_client.py http://127.0.0.1:8080/some/path
  python examples/h1_client.py --data 'hello' --chunked http://127.0.0.1:8080/echo
"""

from __future__ import annotations

import argparse
import asyncio
import sys
from dataclasses import dataclass
from typing import AsyncIterable, Iterable, Optional, Union
from urllib.parse import urlsplit

from kestrun._kestrun import H1BodyDecoder, H1Codec, H1IncompleteMessageError, HeaderMap

READ_SIZE = 65536
USER_AGENT = "kestrun-example-client"
IDEMPOTENT_METHODS = frozenset({"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})

Body = Union[bytes, Iterable[bytes], AsyncIterable[bytes], None]


@dataclass
class Response:
    status: int
    headers: HeaderMap
    body: bytes
    trailers: Optional[HeaderMap]
    http10: bool
    body_kind: str  # how the body was delimited: "empty", "length", "chunked" or "close"
    reused: bool = False  # sent on a connection that had already carried a response


class H1Connection:
    """One HTTP/1.1 connection to `host:port`, reused across requests while the server allows it."""

    def __init__(self, host: str, port: int, *, timeout: float = 10.0) -> None:
        self.host = host
        self.port = port
        self.timeout = timeout
        self.codec = H1Codec()
        self.connections_opened = 0
        self._reader: Optional[asyncio.StreamReader] = None
        self._writer: Optional[asyncio.StreamWriter] = None
        self._exchanges = 0  # responses read on the current connection

    async def __aenter__(self) -> "H1Connection":
        return self

    async def __aexit__(self, *exc) -> None:
        await self.close()

    async def close(self) -> None:
        writer, self._reader, self._writer = self._writer, None, None
        if writer is not None:
            writer.close()
            try:
                await writer.wait_closed()
            except (ConnectionError, OSError):
                pass

    async def _connect(self) -> None:
        self._reader, self._writer = await asyncio.wait_for(
            asyncio.open_connection(self.host, self.port), self.timeout)
        self.codec = H1Codec()  # a fresh read buffer for a fresh connection
        self.connections_opened += 1
        self._exchanges = 0

    async def _write(self, data: bytes) -> None:
        if data:
            assert self._writer is not None, "connected first"
            self._writer.write(data)
            await asyncio.wait_for(self._writer.drain(), self.timeout)

    async def _read(self) -> bytes:
        assert self._reader is not None, "connected first"
        return await asyncio.wait_for(self._reader.read(READ_SIZE), self.timeout)

    async def request(self, method: str, target: str, headers=None, body: Body = None, *,
                      trailers: Optional[HeaderMap] = None) -> Response:
        """Sends one request and reads its whole response.

        `body` as bytes is sent with Content-Length; an iterable or async iterable of bytes is sent
        chunked (optionally ending with `trailers`, declared in a Trailer field by the caller).
        """
        given = list(headers.items()) if isinstance(headers, HeaderMap) else list(headers or [])
        names = {name.lower() for name, _ in given}
        fields = HeaderMap(([] if "host" in names else [("host", f"{self.host}:{self.port}")]) + given)
        fields.setdefault("user-agent", USER_AGENT)
        replayable = body is None or isinstance(body, (bytes, bytearray, memoryview))

        for attempt in range(2):
            if self._writer is None:
                await self._connect()
            reused = self._exchanges > 0
            try:
                return await self._exchange(method, target, fields, body, trailers, reused)
            except (H1IncompleteMessageError, ConnectionError):
                await self.close()
                # The server may close a kept-alive connection just as the next request goes out
                # (RFC 9112 section 9.3.1). An idempotent request that can be sent again may be
                # retried once, on a new connection (RFC 9110 section 9.2.2).
                if not (reused and attempt == 0 and replayable and method in IDEMPOTENT_METHODS):
                    raise
            except BaseException:
                await self.close()  # a half-sent request or half-read response spoils the connection
                raise
        raise AssertionError("unreachable")

    async def _exchange(self, method, target, fields, body: Body, trailers, reused: bool) -> Response:
        self.codec.reset()
        if isinstance(body, (bytes, bytearray, memoryview)):
            await self._write(self.codec.serialize_request(method, target, fields, content_length=len(body)))
            await self._write(self.codec.serialize_data(bytes(body)))
            await self._write(self.codec.serialize_end())
        elif body is None:
            await self._write(self.codec.serialize_request(method, target, fields))
        else:
            await self._write(self.codec.serialize_request(method, target, fields, chunked=True))
            async for piece in _pieces(body):
                await self._write(self.codec.serialize_data(piece))
            end = self.codec.serialize_end() if trailers is None else self.codec.serialize_trailers(trailers)
            await self._write(end)
        request_close = self.codec.request_connection_close

        response, reusable = await self._read_response(reused)
        self._exchanges += 1
        # Reuse needs: the server keeps it alive, we did not ask to close, the body did not run to
        # the end of the stream, and nothing unexpected followed the body.
        if not reusable or request_close:
            await self.close()
        return response

    async def _read_response(self, reused: bool) -> tuple:
        data = b""
        while True:
            head = self.codec.receive_head(data)  # interim 1xx responses are consumed by the codec
            if head is not None:
                break
            data = await self._read()
            if not data:
                raise H1IncompleteMessageError("connection closed before the response head")

        decoder = H1BodyDecoder(head.body_kind, head.content_length or 0)
        self.codec.take_body_into(decoder)
        pieces = []
        eof = False
        while True:
            piece = decoder.decode()
            if piece is not None:
                pieces.append(piece)
                continue
            if decoder.is_complete:
                break
            data = await self._read()
            if data:
                decoder.feed(data)
            else:
                eof = True
                decoder.mark_eof()
        reusable = head.keep_alive and not eof and head.body_kind != "close" and decoder.buffered == 0
        response = Response(status=head.status, headers=head.headers, body=b"".join(pieces),
                            trailers=decoder.take_trailers(), http10=head.http10, body_kind=head.body_kind,
                            reused=reused)
        return response, reusable


async def _pieces(body) -> AsyncIterable[bytes]:
    if hasattr(body, "__aiter__"):
        async for piece in body:
            yield bytes(piece)
    else:
        for piece in body:
            yield bytes(piece)


async def fetch(url: str, method: str = "GET", headers: Optional[list] = None, body: Body = None, *,
                timeout: float = 10.0) -> Response:
    """One request on a connection of its own."""
    parts = urlsplit(url)
    if parts.scheme != "http" or not parts.hostname:
        raise ValueError("only http:// URLs with a host are supported")
    target = parts.path or "/"
    if parts.query:
        target += "?" + parts.query
    async with H1Connection(parts.hostname, parts.port or 80, timeout=timeout) as conn:
        return await conn.request(method, target, headers, body)


def format_response(response: Response) -> str:
    version = "HTTP/1.0" if response.http10 else "HTTP/1.1"
    lines = [f"{version} {response.status}  (body: {response.body_kind}, {len(response.body)} bytes)"]
    lines += [f"{name}: {value.decode('latin-1')}" for name, value in response.headers.items()]
    lines += ["", response.body.decode("utf-8", "replace")]
    if response.trailers is not None:
        lines += [f"[trailer] {name}: {value.decode('latin-1')}" for name, value in response.trailers.items()]
    return "\n".join(lines)


def main(argv: Optional[list] = None) -> int:
    parser = argparse.ArgumentParser(description="HTTP/1.1 client on kestrun's H1Codec")
    parser.add_argument("url", nargs="+", help="http:// URLs, fetched in order over one kept-alive connection")
    parser.add_argument("-X", "--method", default=None)
    parser.add_argument("-d", "--data", default=None, help="request body (POST unless -X says otherwise)")
    parser.add_argument("--chunked", action="store_true", help="send the body with the chunked coding")
    parser.add_argument("-H", "--header", action="append", default=[], help="'Name: value' (repeatable)")
    parser.add_argument("--timeout", type=float, default=10.0)
    args = parser.parse_args(argv)

    headers = []
    for text in args.header:
        name, _, value = text.partition(":")
        headers.append((name.strip(), value.strip()))
    method = args.method or ("POST" if args.data is not None else "GET")

    async def run() -> None:
        first = urlsplit(args.url[0])
        async with H1Connection(first.hostname, first.port or 80, timeout=args.timeout) as conn:
            for url in args.url:
                parts = urlsplit(url)
                target = (parts.path or "/") + ("?" + parts.query if parts.query else "")
                body: Body = None
                if args.data is not None:
                    data = args.data.encode()
                    body = [data[i:i + 16] for i in range(0, len(data), 16)] if args.chunked else data
                response = await conn.request(method, target, headers, body)
                print(f"> {method} {target}" + ("  (same connection)" if response.reused else ""))
                print(format_response(response))

    try:
        asyncio.run(run())
    except (OSError, asyncio.TimeoutError) as exc:
        print(f"error: {exc!r}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
