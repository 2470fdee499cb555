"""The `kestrun` command line: `kestrun get URL`, `kestrun ws URL`, `kestrun serve APP`, `kestrun --version`.

Each subcommand is one `add_<name>_parser(subparsers)` function listed in SUBCOMMANDS; it builds its
parser and sets `handler` (a function of the parsed arguments returning the exit status) as a
default. A new subcommand is a new function appended to the list.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import os
import re
import secrets
import shutil
import socket
import ssl
import sys
import time
from typing import Any, BinaryIO, Callable, List, Optional
from urllib.parse import urlsplit

from kestrun._decoders import ACCEPT_ENCODING
from kestrun._errors import TimeoutException

# Exit statuses, the ones curl uses, so scripts can tell failures apart.
EXIT_FAILURE = 1
EXIT_UNSUPPORTED = 1
EXIT_URL = 3
EXIT_PROXY = 5
EXIT_DNS = 6
EXIT_CONNECT = 7
EXIT_PROTOCOL = 8
EXIT_HTTP_ERROR = 22
EXIT_WRITE = 23
EXIT_READ_FILE = 26
EXIT_TIMEOUT = 28
EXIT_TLS = 35
EXIT_REDIRECTS = 47
EXIT_SEND = 55
EXIT_READ = 56
EXIT_CERT_FILE = 58
EXIT_CERTIFICATE = 60
EXIT_CA_FILE = 77
EXIT_TOO_LARGE = 63


def add_get_parser(subparsers) -> None:
    parser = subparsers.add_parser(
        "get", help="send one request and write the response body to stdout",
        description="Send one HTTP request and write the response body to stdout or a file. Exits "
                    "non-zero on a failure, with curl's exit codes (3 URL, 6 DNS, 7 connect, 22 HTTP "
                    "error with -f, 28 timeout, 35 TLS, 47 redirects, 56 read, 60 certificate, ...).")
    parser.add_argument("url", help="an http:// or https:// URL")
    parser.add_argument("-X", "--request", dest="method", metavar="METHOD",
                        help="the request method (default: GET, or POST with -d or -F)")
    parser.add_argument("-H", "--header", dest="headers", action="append", default=[],
                        metavar="'NAME: VALUE'", help="a request header field (repeatable)")
    body = parser.add_mutually_exclusive_group()
    body.add_argument("-d", "--data", metavar="DATA",
                      help="the request body; @FILE reads it from a file, @- from stdin")
    body.add_argument("-F", "--form", action="append", default=[], metavar="NAME=VALUE",
                      help="a multipart/form-data field (repeatable); NAME=@FILE uploads a file, with "
                           "optional ;type=MIME and ;filename=NAME")
    parser.add_argument("-u", "--user", metavar="USER:PASSWORD", help="basic authentication")
    parser.add_argument("-A", "--user-agent", metavar="NAME", help="the User-Agent field")
    parser.add_argument("--compressed", action="store_true",
                        help="ask for a compressed response (gzip, deflate, br when available) and "
                             "write it decoded")
    parser.add_argument("-i", "--include", action="store_true",
                        help="write the status line and the header fields before the body")
    parser.add_argument("-o", "--output", metavar="FILE",
                        help="write the body to FILE; '-' is stdout, even a terminal")
    parser.add_argument("-O", "--remote-name", action="store_true",
                        help="write the body to a file named as the URL's last path segment")
    parser.add_argument("-s", "--silent", action="store_true",
                        help="no progress bar and no error messages")
    parser.add_argument("-S", "--show-error", action="store_true",
                        help="with -s, still print error messages")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="print the request and response heads on stderr ('> ' and '< ' lines)")
    parser.add_argument("-f", "--fail", action="store_true",
                        help="on an HTTP status of 400 or more, write no body and exit with 22")
    parser.add_argument("-w", "--write-out", metavar="FORMAT",
                        help="after the transfer, write FORMAT to stdout; variables: "
                             + ", ".join("%%{" + name + "}" for name in WRITE_OUT_VARIABLES))
    parser.add_argument("-L", "--location", action="store_true", help="follow redirects")
    parser.add_argument("--max-redirs", type=int, default=20, metavar="NUM",
                        help="the most redirects -L follows (default 20)")
    version = parser.add_mutually_exclusive_group()
    version.add_argument("--http1", "--http1.1", dest="http", action="store_const", const="1",
                         help="use HTTP/1.1 only")
    version.add_argument("--http2", dest="http", action="store_const", const="2",
                         help="offer HTTP/2 by ALPN on https:// (the default)")
    version.add_argument("--http2-prior-knowledge", dest="http", action="store_const", const="2pk",
                         help="speak HTTP/2 at once on http:// (h2c)")
    parser.add_argument("--proxy", metavar="URL",
                        help="the proxy to use (http://, https://, socks5://, socks5h://); default: the "
                             "environment")
    parser.add_argument("--noproxy", action="store_true", help="ignore proxies from the environment")
    parser.add_argument("-k", "--insecure", action="store_true",
                        help="do not verify the server's TLS certificate")
    parser.add_argument("--cacert", metavar="FILE", help="verify the server against this CA bundle")
    parser.add_argument("-E", "--cert", metavar="FILE", help="a client certificate (PEM, with its key "
                                                             "unless --key is given)")
    parser.add_argument("--key", metavar="FILE", help="the private key of --cert")
    parser.add_argument("--timeout", type=float, default=30.0, metavar="SECONDS",
                        help="the timeout of each phase: connect, read, write (default 30)")
    parser.add_argument("--connect-timeout", type=float, metavar="SECONDS",
                        help="the most time connecting may take (default: --timeout)")
    parser.add_argument("-m", "--max-time", type=float, metavar="SECONDS",
                        help="the most time the whole transfer may take")
    parser.add_argument("--retry", type=int, default=0, metavar="NUM",
                        help="try a connection that could not be made again, NUM times")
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

# Variables of --write-out, as curl names them.
WRITE_OUT_VARIABLES = ("http_code", "size_download", "time_total", "url_effective", "content_type",
                       "num_redirects", "http_version")
BINARY_WARNING = (
    'Warning: Binary output can mess up your terminal. Use "--output -" to tell kestrun get to output\n'
    'Warning: it to your terminal anyway, or consider "--output <FILE>" to save to a file.\n')


class GetFailure(Exception):
    """A failure `kestrun get` reports itself: its message and exit status."""

    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        self.status = status

    def report(self) -> str:
        text = str(self)
        return text if text.startswith("Warning:") else f"kestrun get: {text}\n"


def run_get(args) -> int:
    import kestrun

    show_errors = not args.silent or args.show_error
    try:
        request = _get_request(args)
    except GetFailure as exc:
        if show_errors:
            sys.stderr.write(exc.report())
        return exc.status
    timeout = kestrun.Timeout(args.timeout, total=args.max_time)
    if args.connect_timeout is not None:
        timeout.connect = args.connect_timeout
    verify = False if args.insecure else (args.cacert or True)
    proxy = None if args.noproxy else (args.proxy if args.proxy else kestrun.client._UNSET)
    cert = None if args.cert is None else (args.cert, args.key)
    transfer = _Transfer(args)
    if isinstance(request[2], _Form):
        transfer.form = request[2]  # its files are closed with the transfer, whatever happens
    try:
        client = kestrun.Client(http2=args.http != "1", http2_prior_knowledge=args.http == "2pk",
                                timeout=timeout, verify=verify, cert=cert, proxy=proxy,
                                follow_redirects=args.location, max_redirects=args.max_redirs,
                                retries=max(args.retry, 0))
        if not args.compressed:
            del client.headers["accept-encoding"]  # as curl: no coding asked for unless --compressed
    except (OSError, ValueError) as exc:  # a TLS file missing or unreadable, a bad proxy URL
        transfer.close()
        if show_errors:
            print(f"kestrun get: {exc}", file=sys.stderr)
        if not isinstance(exc, OSError):
            return EXIT_FAILURE
        return EXIT_CA_FILE if "(verify=)" in str(exc) else EXIT_CERT_FILE
    try:
        status = _run(transfer.fetch(client, *request))
    except GetFailure as exc:
        status = exc.status
        if show_errors:
            sys.stderr.write(exc.report())
    except kestrun.KestrunError as exc:
        status = _exit_status(exc)
        if show_errors:
            print(f"kestrun get: {exc}", file=sys.stderr)
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        return EXIT_WRITE
    finally:
        transfer.close()
    if args.write_out is not None and transfer.response is not None:
        sys.stdout.write(_write_out(args.write_out, transfer))
        sys.stdout.flush()
    return status


def _get_request(args) -> tuple:
    """(method, headers, content) from the options; raises GetFailure."""
    headers = []
    for text in args.headers:
        name, colon, value = text.partition(":")
        if not colon or not name.strip():
            raise GetFailure(f"bad header {text!r}: expected 'Name: value'", 2)
        headers.append((name.strip(), value.strip()))
    given = {name.lower() for name, _ in headers}
    if args.user_agent is not None and "user-agent" not in given:
        headers.append(("user-agent", args.user_agent))
    if args.user is not None and "authorization" not in given:
        user = args.user if ":" in args.user else args.user + ":"  # no password given: an empty one
        credentials = base64.b64encode(user.encode()).decode("ascii")
        headers.append(("authorization", f"Basic {credentials}"))  # RFC 7617
    if args.compressed and "accept-encoding" not in given:
        headers.append(("accept-encoding", ACCEPT_ENCODING))
    content = None
    if args.data is not None:
        try:
            content = _read_data(args.data)
        except OSError as exc:
            raise GetFailure(f"cannot read {args.data[1:]}: {exc.strerror}", EXIT_READ_FILE) from None
        if "content-type" not in given:
            headers.append(("content-type", "application/x-www-form-urlencoded"))
    elif args.form:
        content = _Form(args.form)
        if "content-type" not in given:
            headers.append(("content-type", content.content_type))
    method = args.method or ("POST" if content is not None else "GET")
    return method, headers, content


class _Form:
    """-F NAME=VALUE and NAME=@FILE[;type=MIME][;filename=NAME]: a multipart body streamed from the
    files, sent with its length (as curl does: servers without chunked request bodies take it)."""

    def __init__(self, form_args: List[str]) -> None:
        self.boundary = secrets.token_hex(16).encode("ascii")
        self.fields: list = []
        self.files: list = []  # (field name, file name, content type or None, open file, size)
        for arg in form_args:
            name, equals, value = arg.partition("=")
            if not equals:
                raise GetFailure(f"bad form field {arg!r}: expected NAME=VALUE or NAME=@FILE", 2)
            if not value.startswith("@"):
                self.fields.append((name, value))
                continue
            path, *options = value[1:].split(";")
            settings = dict(option.partition("=")[::2] for option in options)
            try:
                file = open(path, "rb")
            except OSError as exc:
                raise GetFailure(f"cannot read {path}: {exc.strerror}", EXIT_READ_FILE) from None
            filename = settings.get("filename") or os.path.basename(path)
            self.files.append((name, filename, settings.get("type"), file, os.fstat(file.fileno()).st_size))
        self.content_type = f"multipart/form-data; boundary={self.boundary.decode('ascii')}"

    def _encode(self, empty: bool):
        from kestrun._multipart import encode_multipart
        files = [(name, (filename, b"" if empty else file) + ((kind,) if kind else ()))
                 for name, filename, kind, file, _ in self.files]
        return encode_multipart(self.fields, files, self.boundary)[1]

    async def length(self) -> int:
        """The body's length: its framing, encoded with empty files, plus the files' sizes."""
        framing = 0
        async for piece in self._encode(empty=True):
            framing += len(piece)
        return framing + sum(size for *_, size in self.files)

    def body(self):
        return self._encode(empty=False)

    def close(self) -> None:
        for *_, file, _ in self.files:
            file.close()


class _Transfer:
    """One `kestrun get` transfer: where the body goes, the progress bar, the figures for -w."""

    def __init__(self, args) -> None:
        self.args = args
        self.response: Any = None  # a kestrun.Response once the head arrived
        self.size = 0
        self.started = time.monotonic()
        self.finished: Optional[float] = None
        self.file: Optional[BinaryIO] = None
        self.form: Optional[_Form] = None
        self.progress: Optional[_ProgressBar] = None

    async def fetch(self, client, method: str, headers, content) -> int:
        max_time = self.args.max_time
        if max_time is None:
            return await self._fetch(client, method, headers, content)
        # The client's total timeout ends at the response head of a streamed response; -m also
        # bounds the body.
        try:
            async with asyncio.timeout(max_time):
                return await self._fetch(client, method, headers, content)
        except TimeoutError as exc:
            if isinstance(exc, TimeoutException):
                raise
            raise GetFailure(f"the transfer did not complete within its total timeout of {max_time:g} s "
                             f"(-m)", EXIT_TIMEOUT) from None

    async def _fetch(self, client, method: str, headers, content) -> int:
        args = self.args
        if isinstance(content, _Form):
            if not any(name.lower() == "content-length" for name, _ in headers):
                headers = [*headers, ("content-length", str(await content.length()))]
            content = content.body()
        async with client:
            async with client.stream(method, args.url, headers=headers, content=content) as response:
                self.response = response
                if args.verbose:
                    _print_heads(client, response, method, headers, content)
                if args.fail and response.status_code >= 400:
                    self.finished = time.monotonic()
                    raise GetFailure(f"the requested URL returned error: {response.status_code}",
                                     EXIT_HTTP_ERROR)
                out = self._open_output()
                if args.include:
                    out.write(_head_text(response))
                first = True
                # As curl: the body as sent, decoded only when --compressed asked for a coding.
                pieces = response.aiter_bytes() if args.compressed else response.aiter_raw()
                async for piece in pieces:
                    self.size += len(piece)
                    if first and piece:
                        first = False
                        if out is sys.stdout.buffer and args.output is None and b"\0" in piece \
                                and sys.stdout.isatty():
                            raise GetFailure(BINARY_WARNING, EXIT_WRITE)
                    out.write(piece)
                    if self.progress is not None:
                        self.progress.update(self.downloaded())
                if args.include and response.trailers is not None:
                    out.write(b"".join(f"{name}: {_text(value)}\r\n".encode("latin-1")
                                       for name, value in response.trailers.items()))
                out.flush()
                if self.progress is not None:
                    self.progress.finish(self.downloaded())
        self.finished = time.monotonic()
        return 0

    def _open_output(self):
        args = self.args
        path = args.output
        if path is None and args.remote_name:
            path = urlsplit(args.url).path.rsplit("/", 1)[-1]
            if not path:
                raise GetFailure("the URL has no file name for -O (its path ends with '/')", EXIT_WRITE)
        if path is None or path == "-":
            return sys.stdout.buffer
        try:
            self.file = open(path, "wb")
        except OSError as exc:
            raise GetFailure(f"cannot write {path}: {exc.strerror}", EXIT_WRITE) from None
        if not args.silent and sys.stderr.isatty():
            length = self.response.headers.get("content-length") if self.response is not None else None
            self.progress = _ProgressBar(int(length) if length and length.isdigit() else None)
        return self.file

    def downloaded(self) -> int:
        """Body bytes as they came over the wire (before any content decoding), as curl counts."""
        counted = getattr(self.response, "num_bytes_downloaded", None)
        return self.size if counted is None else counted

    def close(self) -> None:
        if self.file is not None:
            self.file.close()
        if self.form is not None:
            self.form.close()


class _ProgressBar:
    """A bar of '#' on stderr with the share and the bytes received, redrawn at most ten times a
    second; without a known length, the bytes received and the rate."""

    def __init__(self, total: Optional[int]) -> None:
        self.total = total
        self.started = self.drawn = time.monotonic()

    def update(self, size: int) -> None:
        now = time.monotonic()
        if now - self.drawn >= 0.1:
            self.drawn = now
            self._draw(size, now)

    def finish(self, size: int) -> None:
        self._draw(size, time.monotonic())
        sys.stderr.write("\n")
        sys.stderr.flush()

    def _draw(self, size: int, now: float) -> None:
        width = shutil.get_terminal_size((80, 24)).columns
        if self.total:
            share = min(size / self.total, 1.0)
            figures = f" {share * 100:5.1f}% {_size(size)}/{_size(self.total)}"
            cells = max(width - len(figures) - 1, 10)
            line = "#" * int(cells * share) + " " * (cells - int(cells * share)) + figures
        else:
            rate = size / max(now - self.started, 1e-6)
            line = f"{_size(size)} received, {_size(int(rate))}/s"
        sys.stderr.write("\r" + line[:width - 1])
        sys.stderr.flush()


def _size(count: int) -> str:
    value = float(count)
    for unit in ("B", "KiB", "MiB"):
        if value < 1024:
            return f"{count} B" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1024
    return f"{value:.1f} GiB"


def _head_text(response) -> bytes:
    status = f"{response.http_version} {response.status_code} {response.reason_phrase}".rstrip()
    lines = [status.encode("latin-1")] + [name + b": " + value for name, value in response.headers.raw]
    return b"\r\n".join(lines) + b"\r\n\r\n"


def _print_heads(client, response, method: str, headers, content) -> None:
    """The request and response heads of every hop, curl's way: '> ' lines sent, '< ' received.
    The request fields are the response's `request.headers` when the client records them, else
    the client's defaults with the command's own over them."""
    from kestrun._destination import parse_url
    lines = []
    for hop in [*response.history, response]:
        target = parse_url(hop.url)
        sent = getattr(getattr(hop, "request", None), "headers", None)
        fields: dict = {"host": target.host_header}
        if sent is not None:
            fields.update((name.lower(), _text(value)) for name, value in sent.items())
        else:
            fields.update((name, _text(value)) for name, value in client.headers.items())
            if target.authorization is not None:
                fields["authorization"] = target.authorization
            fields.update((name.lower(), value) for name, value in headers)
            if isinstance(content, bytes) and hop.method not in ("GET", "HEAD"):
                fields["content-length"] = str(len(content))
        lines.append(f"> {hop.method} {target.target} {hop.http_version}")
        lines += [f"> {name}: {value}" for name, value in fields.items()]
        lines.append(">")
        lines.append(f"< {hop.http_version} {hop.status_code} {hop.reason_phrase}".rstrip())
        lines += [f"< {name}: {value}" for name, value in hop.headers.multi_items()]
        lines.append("<")
    sys.stderr.write("\n".join(lines) + "\n")
    sys.stderr.flush()


def _text(value) -> str:
    return value.decode("latin-1") if isinstance(value, bytes) else str(value)


def _write_out(template: str, transfer: _Transfer) -> str:
    """--write-out: %{variable} replaced, \\n, \\r, \\t and %% as curl reads them."""
    response = transfer.response
    finished = transfer.finished if transfer.finished is not None else time.monotonic()
    version = response.http_version.removeprefix("HTTP/")
    values = {
        "http_code": f"{response.status_code:03d}",
        "size_download": str(transfer.downloaded()),
        "time_total": f"{finished - transfer.started:.6f}",
        "url_effective": response.url,
        "content_type": _text(response.headers.get("content-type") or ""),
        "num_redirects": str(len(response.history)),
        "http_version": version,
    }

    def replace(match) -> str:
        text = match.group()
        if text.startswith("%{"):
            name = text[2:-1]
            if name not in values:
                print(f"kestrun get: unknown --write-out variable: {name!r}", file=sys.stderr)
                return ""
            return values[name]
        return {"%%": "%", "\\n": "\n", "\\r": "\r", "\\t": "\t", "\\\\": "\\"}[text]

    return re.sub(r"%\{[a-z_]+\}|%%|\\[nrt\\]", replace, template)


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
    if isinstance(exc, kestrun.ConnectError):
        cause = exc.__cause__
        if isinstance(cause, ssl.SSLCertVerificationError):
            return EXIT_CERTIFICATE
        if isinstance(cause, ssl.SSLError):
            return EXIT_TLS
        if isinstance(cause, socket.gaierror):
            return EXIT_DNS
    table = [
        (kestrun.InvalidURL, EXIT_URL),
        (kestrun.ProxyError, EXIT_PROXY),
        (kestrun.TimeoutException, EXIT_TIMEOUT),
        (kestrun.ConnectError, EXIT_CONNECT),
        (kestrun.TooManyRedirects, EXIT_REDIRECTS),
        (kestrun.ProtocolError, EXIT_PROTOCOL),
        (kestrun.UnsupportedProtocol, EXIT_UNSUPPORTED),
        (kestrun.ResponseTooLarge, EXIT_TOO_LARGE),
        (kestrun.WriteError, EXIT_SEND),
        (kestrun.KestrunError, EXIT_READ),
    ]
    for cls, status in table:
        if isinstance(exc, cls):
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
