"""The `kestrun` command line: `kestrun get URL`, `kestrun ws URL`, `kestrun serve APP`, `kestrun --version`.

Each subcommand is one `add_<name>_parser(subparsers)` function listed in SUBCOMMANDS; it builds its
parser and sets `handler` (a function of the parsed arguments returning the exit status) as a
default. A new subcommand is a new function appended to the list.
"""

from __future__ import annotations

import argparse
import asyncio
import sys
from typing import Callable, List, Optional

# Exit statuses for transport failures, the ones curl uses, so scripts can tell failures apart.
EXIT_FAILURE = 1
EXIT_UNSUPPORTED = 1
EXIT_PROXY = 5
EXIT_CONNECT = 7
EXIT_PROTOCOL = 8
EXIT_TIMEOUT = 28
EXIT_TLS = 35
EXIT_REDIRECTS = 47
EXIT_READ = 56


def add_get_parser(subparsers) -> None:
    parser = subparsers.add_parser(
        "get", help="send one request and write the response body to stdout",
        description="Send one HTTP request and write the response body to stdout. Exits non-zero "
                    "on a transport error (curl's exit codes: 7 connect, 28 timeout, 56 read, ...).")
    parser.add_argument("url", help="an http:// or https:// URL")
    parser.add_argument("-X", "--request", dest="method", metavar="METHOD",
                        help="the request method (default: GET, or POST with -d)")
    parser.add_argument("-H", "--header", dest="headers", action="append", default=[],
                        metavar="'NAME: VALUE'", help="a request header field (repeatable)")
    parser.add_argument("-d", "--data", metavar="DATA",
                        help="the request body; @FILE reads it from a file, @- from stdin")
    parser.add_argument("-i", "--include", action="store_true",
                        help="write the status line and the header fields before the body")
    parser.add_argument("-L", "--location", action="store_true", help="follow redirects")
    version = parser.add_mutually_exclusive_group()
    version.add_argument("--http1", "--http1.1", dest="http", action="store_const", const="1",
                         help="use HTTP/1.1 only")
    version.add_argument("--http2", dest="http", action="store_const", const="2",
                         help="offer HTTP/2 by ALPN on https:// (the default)")
    version.add_argument("--http2-prior-knowledge", dest="http", action="store_const", const="2pk",
                         help="speak HTTP/2 at once on http:// (h2c)")
    parser.add_argument("--proxy", metavar="URL",
                        help="the proxy to use (http://, socks5://, socks5h://); default: the environment")
    parser.add_argument("--noproxy", action="store_true", help="ignore proxies from the environment")
    parser.add_argument("-k", "--insecure", action="store_true",
                        help="do not verify the server's TLS certificate")
    parser.add_argument("--cacert", metavar="FILE", help="verify the server against this CA bundle")
    parser.add_argument("--timeout", type=float, default=30.0, metavar="SECONDS",
                        help="the timeout of each phase: connect, read, write (default 30)")
    parser.set_defaults(handler=run_get)


def add_serve_parser(subparsers) -> None:
    from kestrun.server import add_serve_parser as add
    serve = add(subparsers)
    serve.add_argument("--version", action="version", version=_version())


def add_ws_parser(subparsers) -> None:
    parser = subparsers.add_parser(
        "ws", help="open a WebSocket: stdin lines go out as messages, received messages go to stdout",
        description="Open a WebSocket (ws:// or wss://). Each line read from stdin is sent as a text "
                    "message (binary with --binary); each received message is written to stdout followed "
                    "by a newline. At the end of stdin the WebSocket is closed (1000) and the command "
                    "exits once the server closed it: 0 for a normal close, 1 otherwise.")
    parser.add_argument("url", help="a ws:// or wss:// URL")
    parser.add_argument("-H", "--header", dest="headers", action="append", default=[],
                        metavar="'NAME: VALUE'", help="a handshake header field (repeatable)")
    parser.add_argument("--subprotocol", dest="subprotocols", action="append", default=[], metavar="NAME",
                        help="offer a subprotocol (repeatable)")
    parser.add_argument("--binary", action="store_true", help="send each line as a binary message")
    parser.add_argument("--no-compression", dest="compression", action="store_false",
                        help="do not offer permessage-deflate")
    parser.add_argument("--proxy", metavar="URL",
                        help="the proxy to use (http://, socks5://, socks5h://); default: the environment")
    parser.add_argument("--noproxy", action="store_true", help="ignore proxies from the environment")
    parser.add_argument("-k", "--insecure", action="store_true",
                        help="do not verify the server's TLS certificate")
    parser.add_argument("--cacert", metavar="FILE", help="verify the server against this CA bundle")
    parser.add_argument("--timeout", type=float, default=30.0, metavar="SECONDS",
                        help="the connect and handshake timeout (default 30)")
    parser.set_defaults(handler=run_ws)


SUBCOMMANDS: List[Callable] = [add_get_parser, add_ws_parser, add_serve_parser]


def _version() -> str:
    from kestrun import __version__
    return f"kestrun {__version__} (Python {sys.version.split()[0]})"


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="kestrun", description="kestrun: HTTP/1.1 and HTTP/2 for Python")
    parser.add_argument("--version", action="version", version=_version())
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for add_parser in SUBCOMMANDS:
        add_parser(subparsers)
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    return args.handler(args)


# ---- get ----

def run_get(args) -> int:
    import kestrun

    headers = []
    for text in args.headers:
        name, colon, value = text.partition(":")
        if not colon or not name.strip():
            print(f"kestrun get: bad header {text!r}: expected 'Name: value'", file=sys.stderr)
            return 2
        headers.append((name.strip(), value.strip()))
    content = None
    if args.data is not None:
        try:
            content = _read_data(args.data)
        except OSError as exc:
            print(f"kestrun get: cannot read {args.data[1:]}: {exc.strerror}", file=sys.stderr)
            return 26  # curl: read error
    method = args.method or ("POST" if content is not None else "GET")
    if content is not None and not any(name.lower() == "content-type" for name, _ in headers):
        headers.append(("content-type", "application/x-www-form-urlencoded"))
    verify = False if args.insecure else (args.cacert or True)
    proxy = None if args.noproxy else (args.proxy if args.proxy else kestrun.client._UNSET)
    client_options = dict(http2=args.http != "1", http2_prior_knowledge=args.http == "2pk",
                          timeout=args.timeout, verify=verify, proxy=proxy,
                          follow_redirects=args.location)

    async def fetch() -> int:
        out = sys.stdout.buffer
        async with kestrun.Client(**client_options) as client:
            async with client.stream(method, args.url, headers=headers, content=content) as response:
                if args.include:
                    head = [f"{response.http_version} {response.status_code} {response.reason_phrase}".rstrip()]
                    head += [f"{name}: {value.decode('latin-1')}" for name, value in response.headers.items()]
                    out.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
                async for piece in response.aiter_bytes():
                    out.write(piece)
                if args.include and response.trailers is not None:
                    out.write(b"".join(f"{name}: {value.decode('latin-1')}\r\n".encode("latin-1")
                                       for name, value in response.trailers.items()))
            out.flush()
        return 0

    try:
        return _run(fetch())
    except kestrun.KestrunError as exc:
        print(f"kestrun get: {exc}", file=sys.stderr)
        return _exit_status(exc)
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        return 23  # curl: write error


# ---- ws ----

# RFC 6455 section 7.4.1: the closes that are not failures.
_NORMAL_CLOSES = (1000, 1001, 1005)


def run_ws(args) -> int:
    import os
    import threading

    import kestrun

    headers = []
    for text in args.headers:
        name, colon, value = text.partition(":")
        if not colon or not name.strip():
            print(f"kestrun ws: bad header {text!r}: expected 'Name: value'", file=sys.stderr)
            return 2
        headers.append((name.strip(), value.strip()))
    verify = False if args.insecure else (args.cacert or True)
    proxy = None if args.noproxy else (args.proxy if args.proxy else kestrun.client._UNSET)

    async def session() -> int:
        loop = asyncio.get_running_loop()
        lines: asyncio.Queue = asyncio.Queue()

        room = threading.Semaphore(64)  # lines read ahead of the socket

        def read_stdin() -> None:
            # A daemon thread on the raw descriptor (no buffered reader whose lock it could hold at
            # exit): a blocking read never keeps the process alive once the WebSocket ended.
            pending = b""
            while True:
                try:
                    chunk = os.read(0, 65536)
                except OSError:
                    chunk = b""
                pending += chunk
                pieces = pending.split(b"\n")
                pending = pieces.pop()
                if not chunk:
                    if pending:
                        pieces.append(pending)
                    pieces.append(None)  # type: ignore[arg-type]  # the end of input
                for line in pieces:
                    room.acquire()
                    try:
                        loop.call_soon_threadsafe(lines.put_nowait, line)
                    except RuntimeError:  # the loop is closed: the session is over
                        return
                if not chunk:
                    return

        out = sys.stdout.buffer
        async with kestrun.Client(timeout=args.timeout, verify=verify, proxy=proxy) as client:
            async with client.websocket(args.url, subprotocols=args.subprotocols, headers=headers,
                                        compression=args.compression) as ws:
                threading.Thread(target=read_stdin, name="kestrun-ws-stdin", daemon=True).start()

                async def pump_out() -> None:
                    async for message in ws:
                        out.write(message.encode() if isinstance(message, str) else message)
                        out.write(b"\n")
                        out.flush()

                printer = asyncio.ensure_future(pump_out())
                while not printer.done():
                    getter = asyncio.ensure_future(lines.get())
                    await asyncio.wait([getter, printer], return_when=asyncio.FIRST_COMPLETED)
                    if not getter.done():
                        getter.cancel()
                        break
                    line = getter.result()
                    room.release()
                    if line is None:
                        await ws.close()
                        break
                    payload = line.rstrip(b"\r")
                    try:
                        if args.binary:
                            await ws.send_bytes(payload)
                        else:
                            await ws.send_text(payload.decode("utf-8", "replace"))
                    except kestrun.WebSocketClosed:
                        break
                await printer
                code = ws.close_code
        if code not in _NORMAL_CLOSES:
            reason = ws.close_reason
            print(f"kestrun ws: closed with code {code}" + (f": {reason}" if reason else ""), file=sys.stderr)
            return 1
        return 0

    try:
        return _run(session())
    except kestrun.KestrunError as exc:
        print(f"kestrun ws: {exc}", file=sys.stderr)
        return _exit_status(exc)
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        return 23


def _read_data(data: str) -> bytes:
    if not data.startswith("@"):
        return data.encode()
    if data == "@-":
        return sys.stdin.buffer.read()
    with open(data[1:], "rb") as file:
        return file.read()


def _exit_status(exc: BaseException) -> int:
    import kestrun
    table = [
        (kestrun.ProxyError, EXIT_PROXY),
        (kestrun.TimeoutException, EXIT_TIMEOUT),
        (kestrun.ConnectError, EXIT_CONNECT),
        (kestrun.TooManyRedirects, EXIT_REDIRECTS),
        (kestrun.ProtocolError, EXIT_PROTOCOL),
        (kestrun.UnsupportedProtocol, EXIT_UNSUPPORTED),
        (kestrun.KestrunError, EXIT_READ),
    ]
    for cls, status in table:
        if isinstance(exc, cls):
            if cls is kestrun.ConnectError and "TLS" in str(exc):
                return EXIT_TLS
            return status
    return EXIT_FAILURE


def _run(coroutine) -> int:
    try:
        import uvloop
    except ImportError:
        return asyncio.run(coroutine)
    return uvloop.run(coroutine)


if __name__ == "__main__":
    sys.exit(main())
