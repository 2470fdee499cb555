"""The ASGI 3 adapter: lifespan, and one `http` cycle per request on top of a connection driver.

The drivers (HTTP/1 and HTTP/2) hand each request over as an `Exchange`: the parsed request, a body
reader and a response writer for exactly one request. This module turns it into the ASGI scope and
the `receive`/`send` pair, runs the application, and owns the HTTP semantics a server must add on
top of a codec: the request checks of RFC 9112/9110, error responses, content-length accounting of
the response, trailers, and telling the application when the client went away.

The call path is kept lean on purpose (it is the per-request cost of the server): the scope is a copy
of a per-connection template with the request fields filled in, `receive` and `send` are bound
methods of one object per request, and nothing here starts a task.
"""

from __future__ import annotations

import asyncio
import logging
import re
from typing import Any, Callable, Optional
from urllib.parse import unquote

from kestrun._kestrun import HeaderMap, KestrunError

error_log = logging.getLogger("kestrun.error")
access_log = logging.getLogger("kestrun.access")

ASGI_VERSION = {"version": "3.0", "spec_version": "2.4"}
# Extensions offered in every http scope. ASGI says the value is a dict (empty here).
_EXTENSIONS_H1 = {"http.response.trailers": {}}
_EXTENSIONS_H2 = {"http.response.trailers": {}}

# RFC 3986 section 3.2.2 host (IP-literal or reg-name without the comma, so that a comma list of
# hosts is refused) and an optional port. No user information, no path, no whitespace.
_VALID_HOST = re.compile(rb"(?:\[[0-9A-Fa-f:.vV]+\]|[A-Za-z0-9\-._~!$&'()*+;=%]+)(?::[0-9]*)?")

_STATUS_PHRASE = {400: b"Bad Request", 405: b"Method Not Allowed", 500: b"Internal Server Error",
                  503: b"Service Unavailable"}


class ClientDisconnected(OSError):
    """`send` on a request whose client has gone (ASGI 2.4: a subclass of OSError)."""


class ResponseCut(RuntimeError):
    """The application's response broke its own framing (content-length); it was cut off."""


class Exchange:
    """One request as a connection driver hands it to the adapter (the contract, not an implementation).

    Request facts (attributes): `method` (str), `target` (str: the request-target of HTTP/1 or the
    :path of HTTP/2), `headers` (a `HeaderMap` of the request fields; HTTP/2 pseudo-fields excluded),
    `http_version` ("1.0", "1.1" or "2"), `scheme` ("http" or "https": whether the connection is
    TLS), `client` and `server` (ASGI address tuples or None).

    Body: `await read_body()` returns (chunk, more): the next piece of the body as `bytes` and
    whether more follows; (b"", False) once the body is over. It raises `KestrunError` when the body
    fails to decode and `ConnectionError` when the client went away.

    Response: `await send_head(status, headers, content_length, end, trailers)` writes the head
    (`headers` a `HeaderMap`; `content_length` None for a streamed body; `end` True when there is no
    body at all; `trailers` True when trailers will follow); `await send_body(data, end)` writes one
    chunk, `end` marking the last; `await send_trailers(headers)` ends the response with trailers.
    Each raises `ConnectionError` when the client went away. `abort()` cuts a response that cannot be
    completed: the HTTP/1 connection is closed, the HTTP/2 stream reset with INTERNAL_ERROR.

    Disconnect: `watch_disconnect(callback)` asks the driver to call `callback()` once if the client
    goes away before the response is complete.
    """

    method: str
    target: str
    headers: HeaderMap
    http_version: str
    scheme: str
    client: Optional[tuple]
    server: Optional[tuple]

    async def read_body(self) -> tuple:
        raise NotImplementedError

    async def send_head(self, status: int, headers: HeaderMap, content_length: Optional[int], end: bool,
                        trailers: bool) -> None:
        raise NotImplementedError

    async def send_body(self, data: bytes, end: bool) -> None:
        raise NotImplementedError

    async def send_trailers(self, headers: HeaderMap) -> None:
        raise NotImplementedError

    def abort(self) -> None:
        raise NotImplementedError

    def watch_disconnect(self, callback: Callable[[], None]) -> None:
        raise NotImplementedError


class ServerState:
    """What all connections of one server share: settings, counters and the lifespan state."""

    def __init__(self, app: Callable, config: Any, trusted: Any = None) -> None:
        self.app = app
        self.config = config
        self.trusted = trusted  # TrustedProxies or None: forwarded fields are ignored
        self.root_path = config.root_path.rstrip("/")
        self.limit_concurrency = config.limit_concurrency
        self.lifespan_state: dict = {}
        self.active = 0  # ASGI calls running now
        self.total = 0  # requests accepted since start
        self.connections: set = set()
        self.tasks: set = set()
        self.shutting_down = False
        self.on_max_requests: Optional[Callable[[], None]] = None
        self.server_header = config.server_header

    def log_access(self) -> bool:
        return self.config.access_log and access_log.isEnabledFor(logging.INFO)


def split_target(target: str) -> tuple:
    """request-target -> (raw path bytes, query bytes). Absolute-form loses its scheme and authority."""
    if target[:1] != "/" and "://" in target:  # absolute-form, RFC 9112 section 3.2.2
        rest = target.split("://", 1)[1]
        slash = rest.find("/")
        query_mark = rest.find("?")
        if slash < 0 or (0 <= query_mark < slash):
            target = "/" + (rest[query_mark:] if query_mark >= 0 else "")
        else:
            target = rest[slash:]
    path, sep, query = target.partition("?")
    # The codec only accepts visible ASCII in a target, so latin-1 is an exact byte round-trip.
    return path.encode("latin-1"), query.encode("latin-1")


def decode_path(raw_path: bytes) -> str:
    """Percent-decoded path; UTF-8 sequences become characters (ASGI `path`)."""
    text = raw_path.decode("latin-1")
    if "%" not in text:
        return text
    return unquote(text, encoding="utf-8", errors="surrogateescape")


def check_host(exchange: Exchange) -> bool:
    """RFC 9112 section 3.2: an HTTP/1.1 request carries exactly one valid Host field."""
    values = exchange.headers.get_all("host")
    if exchange.http_version == "1.0":
        if not values:
            return True
    elif len(values) != 1:
        return False
    return len(values) == 1 and _VALID_HOST.fullmatch(values[0]) is not None


def _forwarded(state: ServerState, headers: HeaderMap, scope: dict) -> None:
    """Apply X-Forwarded-For/Proto when the direct peer is a trusted proxy."""
    client = scope["client"]
    if (client[0] if client else None) not in state.trusted:
        return
    proto = headers.get_all("x-forwarded-proto")
    if proto:
        # The last value was set by the proxy next to us, the one we trust.
        value = proto[-1].decode("latin-1").rsplit(",", 1)[-1].strip().lower()
        if value in ("http", "https", "ws", "wss"):
            scope["scheme"] = value
    forwarded_for = headers.get_all("x-forwarded-for")
    if forwarded_for:
        hops = [h.strip() for v in forwarded_for for h in v.decode("latin-1").split(",") if h.strip()]
        # Walk back from the nearest hop; the first one that is not a trusted proxy is the client.
        chosen = hops[0] if hops else None
        for hop in reversed(hops):
            if hop not in state.trusted:
                chosen = hop
                break
        if chosen:
            scope["client"] = (chosen, 0)


def build_scope(state: ServerState, exchange: Exchange) -> dict:
    raw_path, query = split_target(exchange.target)
    root = state.root_path
    path = decode_path(raw_path)
    headers = exchange.headers
    version = exchange.http_version
    scope = {
        "type": "http",
        "asgi": ASGI_VERSION,
        "http_version": version,
        "scheme": exchange.scheme,
        "method": exchange.method,
        "path": root + path if root else path,
        "raw_path": root.encode("utf-8") + raw_path if root else raw_path,
        "query_string": query,
        "root_path": root,
        "headers": headers.raw_items(),
        "client": exchange.client,
        "server": exchange.server,
        "state": state.lifespan_state.copy(),
        "extensions": _EXTENSIONS_H2 if version == "2" else _EXTENSIONS_H1,
    }
    if state.trusted is not None:
        _forwarded(state, headers, scope)
    return scope


# Response progress of one cycle.
_IDLE, _STREAMING, _TRAILERS, _DONE = range(4)


class HTTPCycle:
    """One request/response between an `Exchange` and the application."""

    __slots__ = ("exchange", "state", "scope", "status", "_phase", "_head", "_body_done", "_disconnected",
                 "_gone", "_length", "_sent", "_trailers", "_is_head", "_started", "_failed_body",
                 "_watching", "_pending_head", "_no_body")

    def __init__(self, state: ServerState, exchange: Exchange, scope: dict) -> None:
        self.exchange = exchange
        self.state = state
        self.scope = scope
        self.status = 0
        self._phase = _IDLE
        self._head: Optional[tuple] = None
        self._pending_head = False
        self._body_done = False
        self._disconnected = False
        self._gone: Optional[asyncio.Future] = None
        self._length: Optional[int] = None
        self._sent = 0
        self._trailers = False
        self._is_head = exchange.method == "HEAD"
        self._started = False
        self._failed_body = False
        self._watching = False
        self._no_body = False

    # ---- receive ----

    async def receive(self) -> dict:
        if not self._body_done and not self._disconnected:
            try:
                chunk, more = await self.exchange.read_body()
            except KestrunError:
                await self._body_failed()
                return {"type": "http.disconnect"}
            except (ConnectionError, OSError):
                self._on_disconnect()
                return {"type": "http.disconnect"}
            if not more:
                self._body_done = True
            return {"type": "http.request", "body": chunk, "more_body": more}
        # The body is over: the next event is the client leaving, or the end of this response.
        if self._disconnected or self._phase == _DONE:
            return {"type": "http.disconnect"}
        if self._gone is None:
            self._gone = asyncio.get_running_loop().create_future()
            if not self._watching:
                self._watching = True
                self.exchange.watch_disconnect(self._on_disconnect)
        await self._gone
        return {"type": "http.disconnect"}

    def _on_disconnect(self) -> None:
        self._disconnected = True
        gone = self._gone
        if gone is not None and not gone.done():
            gone.set_result(None)

    async def _body_failed(self) -> None:
        """RFC 9112 section 6.3: a body that cannot be decoded gets 400 (if nothing was sent yet)."""
        self._failed_body = True
        self._body_done = True
        if not self._started:
            self._pending_head = False
            await self._simple(400, b"Bad Request\n", close=True)
        elif self._phase != _DONE:
            self._phase = _DONE
            self.exchange.abort()  # part of the response is out: it cannot end as a valid message
        self._on_disconnect()

    # ---- send ----

    async def send(self, message: dict) -> None:
        kind = message["type"]
        if self._disconnected:
            if self._failed_body:
                return  # the 400 was sent in place of the application's response
            raise ClientDisconnected("the client has disconnected")
        phase = self._phase
        if kind == "http.response.body":
            if phase != _STREAMING:
                if phase == _IDLE and not self._pending_head:
                    raise RuntimeError("ASGI: 'http.response.body' sent before 'http.response.start'")
                if phase == _IDLE:
                    return await self._first_body(message)
                raise RuntimeError(f"ASGI: 'http.response.body' sent after the response body ended")
            return await self._body(message)
        if kind == "http.response.start":
            if phase != _IDLE or self._pending_head:
                raise RuntimeError("ASGI: 'http.response.start' sent twice")
            self._start(message)
            return
        if kind == "http.response.trailers":
            if phase != _TRAILERS:
                raise RuntimeError("ASGI: 'http.response.trailers' sent without 'trailers: True' in "
                                   "'http.response.start', or before the end of the body")
            if message.get("more_trailers", False):
                raise RuntimeError("ASGI: 'more_trailers' is not supported")
            headers = _header_map(message.get("headers", ()))
            self._phase = _DONE
            if not self._no_body:
                await self._write(self.exchange.send_trailers(headers))
            self._complete()
            return
        raise RuntimeError(f"ASGI: unexpected message type {kind!r} in an http scope")

    def _start(self, message: dict) -> None:
        status = message["status"]
        if not isinstance(status, int) or not 100 <= status <= 599 or 100 <= status < 200:
            # Informational responses are the server's business (100 Continue); 101 needs an upgrade.
            raise RuntimeError(f"ASGI: invalid response status {status!r}")
        headers = _header_map(message.get("headers", ()))
        length = None
        values = headers.get_all("content-length")
        if values:
            try:
                length = int(values[0])
                if length < 0 or any(v != values[0] for v in values):
                    raise ValueError
            except ValueError:
                raise RuntimeError(f"ASGI: invalid content-length {values!r}") from None
        if self.state.server_header and "server" not in headers:
            headers.add("server", b"kestrun")
        self.status = status
        self._length = length
        self._trailers = bool(message.get("trailers", False))
        self._head = (status, headers)
        self._pending_head = True  # written with the first body message, to learn its length

    async def _first_body(self, message: dict) -> None:
        body = message.get("body", b"")
        more = message.get("more_body", False)
        status, headers = self._head
        self._pending_head = False
        self._started = True
        length = self._length
        if self._is_head or status in (204, 304):
            # RFC 9110 sections 9.3.2, 15.3.5, 15.4.5: these responses have no content; what the
            # application sends as body is dropped.
            self._phase = _STREAMING
            self._no_body = True
            await self._write(self.exchange.send_head(status, headers, length, True, False))
            if not more:
                self._end_body()
            return
        if length is None and not more and not self._trailers:
            # The whole body is here: frame it with a length instead of chunks (the driver writes
            # the content-length field from the length it is given).
            length = self._length = len(body)
        if length is not None and len(body) > length:
            self._cut("the response body is longer than its content-length")
        if not more and length is not None and len(body) != length:
            self._cut("the response body is shorter than its content-length")
        end = not more and not self._trailers
        self._phase = _STREAMING
        self._sent = len(body)
        await self._write(self.exchange.send_head(status, headers, length, False, self._trailers))
        if body or end:
            await self._write(self.exchange.send_body(body, end))
        if not more:
            self._end_body()

    async def _body(self, message: dict) -> None:
        body = message.get("body", b"")
        more = message.get("more_body", False)
        if self._no_body:
            if not more:
                self._end_body()
            return
        self._sent += len(body)
        length = self._length
        if length is not None:
            if self._sent > length:
                self._cut("the response body is longer than its content-length")
            if not more and self._sent != length:
                self._cut("the response body is shorter than its content-length")
        end = not more and not self._trailers
        if body or end:
            await self._write(self.exchange.send_body(body, end))
        if not more:
            self._end_body()

    async def _write(self, op) -> None:
        try:
            await op
        except (ConnectionError, OSError):
            self._on_disconnect()
            raise ClientDisconnected("the client has disconnected") from None

    def _end_body(self) -> None:
        if self._trailers:
            self._phase = _TRAILERS
        else:
            self._phase = _DONE
            self._complete()

    def _complete(self) -> None:
        gone = self._gone
        if gone is not None and not gone.done():
            gone.set_result(None)

    def _cut(self, why: str) -> None:
        """A response that cannot be sent as a valid message is cut off, never completed."""
        error_log.error("%s %s: %s; response cut off", self.scope["method"], self.scope["path"], why)
        self._phase = _DONE
        self._started = True
        self.exchange.abort()
        self._on_disconnect()
        raise ResponseCut(f"ASGI: {why}")

    async def _simple(self, status: int, text: bytes, close: bool = False) -> None:
        headers = HeaderMap([("content-type", b"text/plain; charset=utf-8")])
        if close:
            headers.add("connection", b"close")
        if self.state.server_header:
            headers.add("server", b"kestrun")
        self.status = status
        self._started = True
        self._phase = _DONE
        try:
            if self._is_head:
                await self.exchange.send_head(status, headers, len(text), True, False)
            else:
                await self.exchange.send_head(status, headers, len(text), False, False)
                await self.exchange.send_body(text, True)
        except (ConnectionError, OSError):
            self._on_disconnect()

    # ---- the application call ----

    async def run(self, app: Callable) -> None:
        state = self.state
        state.active += 1
        try:
            await app(self.scope, self.receive, self.send)
        except BaseException as exc:
            if isinstance(exc, (KeyboardInterrupt, SystemExit)):
                raise
            if isinstance(exc, asyncio.CancelledError) and self._disconnected:
                pass  # cancelled because the client left: nothing to report
            elif isinstance(exc, (ClientDisconnected, ResponseCut)):
                pass  # nobody to answer, or already logged by _cut
            else:
                error_log.error("Exception in ASGI application", exc_info=exc)
            self._finish_failed()
            if isinstance(exc, asyncio.CancelledError) and not self._disconnected:
                raise
        else:
            if self._phase != _DONE:
                if self._phase == _IDLE and not self._pending_head:
                    error_log.error("ASGI callable returned without starting a response")
                else:
                    error_log.error("ASGI callable returned without completing the response")
                self._finish_failed()
        finally:
            state.active -= 1
            self._complete()
        if state.log_access() and self.status:
            self._log_access()

    def _finish_failed(self) -> None:
        if self._phase == _DONE:
            return
        if self._phase == _IDLE and not self._started and not self._disconnected:
            # Nothing reached the client yet: a plain 500 (sent from a callback-free coroutine below).
            self._phase = _DONE
            self._pending_head = False
            self._head = None
            self.status = 500
            self._started = None  # marks "send the 500" for finish()
            return
        # Part of the response is out: RFC 9112 section 9.6 / RFC 9113 section 5.4.2: cut it.
        self._phase = _DONE
        if not self._disconnected:
            self.exchange.abort()

    async def finish(self) -> None:
        """Sends the 500 decided by `run` (kept apart so `run` stays free of awaits in its handlers)."""
        if self._started is None:
            self._started = False
            await self._simple(500, b"Internal Server Error\n")

    def _log_access(self) -> None:
        scope = self.scope
        client = scope["client"]
        query = scope["query_string"]
        target = scope["raw_path"].decode("latin-1") + ("?" + query.decode("latin-1") if query else "")
        access_log.info('%s - "%s %s HTTP/%s" %d', f"{client[0]}:{client[1]}" if client else "-",
                        scope["method"], target, scope["http_version"], self.status)


def _header_map(headers: Any) -> HeaderMap:
    try:
        return HeaderMap(headers)
    except (TypeError, ValueError) as exc:
        raise RuntimeError(f"ASGI: invalid response headers: {exc}") from None


async def simple_response(state: ServerState, exchange: Exchange, status: int, close: bool = False) -> None:
    """A response the server gives without calling the application."""
    text = _STATUS_PHRASE.get(status, b"Error") + b"\n"
    headers = HeaderMap([("content-type", b"text/plain; charset=utf-8")])
    if close:
        headers.add("connection", b"close")
    if state.server_header:
        headers.add("server", b"kestrun")
    try:
        await exchange.send_head(status, headers, len(text), exchange.method == "HEAD", False)
        if exchange.method != "HEAD":
            await exchange.send_body(text, True)
    except (ConnectionError, OSError):
        pass


async def handle(state: ServerState, exchange: Exchange) -> None:
    """Serves one request: checks, scope, the application call, errors."""
    target = exchange.target
    if exchange.http_version != "2" and not check_host(exchange):
        return await simple_response(state, exchange, 400, close=True)
    if target == "*":
        if exchange.method != "OPTIONS":
            return await simple_response(state, exchange, 400, close=True)
        return await _options_star(state, exchange)
    if exchange.method == "CONNECT":
        return await simple_response(state, exchange, 405)
    if target[:1] != "/" and "://" not in target:
        return await simple_response(state, exchange, 400, close=True)
    limit = state.limit_concurrency
    if limit is not None and state.active >= limit:
        return await simple_response(state, exchange, 503)
    state.total += 1
    cycle = HTTPCycle(state, exchange, build_scope(state, exchange))
    await cycle.run(state.app)
    if cycle._started is None:
        await cycle.finish()
    if state.on_max_requests is not None and state.config.limit_max_requests is not None and \
            state.total >= state.config.limit_max_requests:
        state.on_max_requests()


async def _options_star(state: ServerState, exchange: Exchange) -> None:
    """RFC 9110 section 9.3.7: OPTIONS * asks about the server itself; answered here."""
    headers = HeaderMap([("content-length", b"0")])
    headers.add("allow", b"GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS")
    if state.server_header:
        headers.add("server", b"kestrun")
    try:
        await exchange.send_head(200, headers, 0, True, False)
    except (ConnectionError, OSError):
        pass


# ---- lifespan ----

class LifespanFailed(Exception):
    """The application refused to start (or failed while starting)."""


class Lifespan:
    """Runs the application's lifespan scope (ASGI lifespan protocol) in a task of its own."""

    def __init__(self, app: Callable, mode: str, state: dict) -> None:
        self.app = app
        self.mode = mode  # "auto", "on" ("off" never builds one)
        self.state = state
        self._to_app: asyncio.Queue = asyncio.Queue()
        self._startup_done = asyncio.Event()
        self._shutdown_done = asyncio.Event()
        self._task: Optional[asyncio.Task] = None
        self.failed: Optional[str] = None
        self.unsupported = False
        self._error = False

    async def startup(self) -> None:
        """Returns once the application started; raises LifespanFailed when it could not."""
        self._task = asyncio.get_running_loop().create_task(self._main())
        await self._to_app.put({"type": "lifespan.startup"})
        await self._startup_done.wait()
        if self.failed is not None or (self._error and self.mode == "on"):
            raise LifespanFailed(self.failed or "the application failed in its lifespan startup")

    async def shutdown(self) -> None:
        if self.unsupported or self._error or self._task is None:
            return
        await self._to_app.put({"type": "lifespan.shutdown"})
        await self._shutdown_done.wait()

    async def _main(self) -> None:
        scope = {"type": "lifespan", "asgi": ASGI_VERSION, "state": self.state}
        try:
            await self.app(scope, self._receive, self._send)
        except BaseException as exc:
            if isinstance(exc, (KeyboardInterrupt, SystemExit)):
                raise
            self._error = True
            if self.mode == "auto" and not self._startup_done.is_set():
                self.unsupported = True
                error_log.info("ASGI 'lifespan' protocol appears unsupported.")
            else:
                error_log.error("Exception in 'lifespan' protocol", exc_info=exc)
        finally:
            # An application that returns (or fails) ends the protocol: nobody waits any longer.
            if not self._startup_done.is_set() and not self._error:
                self.unsupported = True
            self._startup_done.set()
            self._shutdown_done.set()

    async def _receive(self) -> dict:
        return await self._to_app.get()

    async def _send(self, message: dict) -> None:
        kind = message["type"]
        if kind == "lifespan.startup.complete":
            self._startup_done.set()
        elif kind == "lifespan.startup.failed":
            self.failed = message.get("message", "") or "the application's startup failed"
            self._startup_done.set()
        elif kind == "lifespan.shutdown.complete":
            self._shutdown_done.set()
        elif kind == "lifespan.shutdown.failed":
            error_log.error("the application's shutdown failed: %s", message.get("message", ""))
            self._shutdown_done.set()
        else:
            raise RuntimeError(f"ASGI: unexpected message type {kind!r} in a lifespan scope")
