"""The `kestrun` command line: `kestrun get URL`, `kestrun serve APP`, `kestrun --version`.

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


SUBCOMMANDS: List[Callable] = [add_get_parser, add_serve_parser]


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
                    head += [f"{name}: {value}" for name, value in response.headers.multi_items()]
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
