"""Transports that stand in for the network: `MockTransport(handler)` answers from a function,
`ASGITransport(app)` calls an ASGI 3 application in-process. `Client(transport=...)` sends every
request through one; `Client(mounts={"http://api.test": ..., "all://": ...})` picks one per URL
(the most specific pattern wins; None sends that URL over the network).
"""

from __future__ import annotations

import asyncio
import fnmatch
import ipaddress
from typing import TYPE_CHECKING, Any, Awaitable, Callable, Mapping, Optional, Union
from urllib.parse import unquote, urlsplit

from kestrun._models import Request

if TYPE_CHECKING:
    from kestrun.client import Response

__all__ = ["ASGITransport", "AsyncBaseTransport", "MockTransport", "Mounts"]


class AsyncBaseTransport:
    """What a client needs of a transport: `handle_async_request(request) -> Response`. The
    response may be streamed; the client reads or closes it."""

    async def handle_async_request(self, request: Request) -> "Response":
        raise NotImplementedError

    async def aclose(self) -> None:
        pass


class MockTransport(AsyncBaseTransport):
    """Answers each request by calling `handler(request)` (plain or async), which returns a
    `Response`."""

    def __init__(self, handler: Callable[[Request], Union["Response", Awaitable["Response"]]]) -> None:
        self.handler = handler

    async def handle_async_request(self, request: Request) -> "Response":
        await request.aread()
        response = self.handler(request)
        if not hasattr(response, "status_code"):
            response = await response
        response._request = request  # type: ignore[union-attr]
        return response  # type: ignore[return-value]


class _AppSource:
    """The body source of a response an application sends (pushed pieces, like a driver's)."""

    pulls = False

    def __init__(self, task: "asyncio.Task[None]") -> None:
        self.task = task

    def _resume_reading(self) -> None:
        pass

    def _abandon(self, exchange: Any) -> None:
        self.task.cancel()


class ASGITransport(AsyncBaseTransport):
    """Calls an ASGI 3 application in-process: no socket, no server. The response streams as the
    application sends it; an exception the application raises before it finished its response is
    raised to the caller (`raise_app_exceptions=False` turns it into a 500)."""

    def __init__(self, app: Callable[..., Awaitable[None]], raise_app_exceptions: bool = True,
                 root_path: str = "", client: tuple[str, int] = ("127.0.0.1", 123)) -> None:
        self.app = app
        self.raise_app_exceptions = raise_app_exceptions
        self.root_path = root_path
        self.client = client

    async def handle_async_request(self, request: Request) -> "Response":
        from kestrun.client import Response
        loop = asyncio.get_running_loop()
        parts = urlsplit(request.url)
        scheme = parts.scheme or "http"
        port = parts.port or (443 if scheme == "https" else 80)
        headers = [(name.encode("latin-1"), value) for name, value in request.headers._map.items()]
        if not any(name == b"host" for name, _ in headers):
            headers.insert(0, (b"host", (parts.netloc.rpartition("@")[2]).encode("ascii")))
        scope = {
            "type": "http", "asgi": {"version": "3.0", "spec_version": "2.3"}, "http_version": "1.1",
            "method": request.method, "scheme": scheme, "path": unquote(parts.path or "/"),
            "raw_path": (parts.path or "/").encode("ascii"), "query_string": parts.query.encode("ascii"),
            "root_path": self.root_path, "headers": headers, "client": self.client,
            "server": (parts.hostname or "", port), "extensions": {},
        }
        response = Response._exchange(request.url, request.method, True, loop)
        body = _Body(request.stream)
        response_done = asyncio.Event()
        started = False

        async def receive() -> dict:
            if not body.done:
                piece = await body.next()
                return {"type": "http.request", "body": piece or b"", "more_body": piece is not None}
            await response_done.wait()
            return {"type": "http.disconnect"}

        async def send(message: dict) -> None:
            nonlocal started
            kind = message["type"]
            if kind == "http.response.start":
                if started:
                    raise RuntimeError("the application sent http.response.start twice")
                started = True
                from kestrun._kestrun import HeaderMap
                response._set_head(message["status"], HeaderMap(list(message.get("headers", ()))),
                                   "HTTP/1.1")
            elif kind == "http.response.body":
                if not started:
                    raise RuntimeError("the application sent a body before http.response.start")
                piece = message.get("body", b"")
                if piece:
                    response._push(bytes(piece))
                if not message.get("more_body", False):
                    response_done.set()
                    response._end(None)

        async def run() -> None:
            try:
                await self.app(scope, receive, send)
            except asyncio.CancelledError:
                response._fail(asyncio.CancelledError())
                raise
            except BaseException as exc:
                if self.raise_app_exceptions or started:
                    response._fail(exc)
                else:
                    response._set_head(500, _plain_fields(), "HTTP/1.1")
                    response._end(None)
                return
            finally:
                response_done.set()
            if not started:
                response._fail(RuntimeError("the application returned without a response"))
            else:
                response._end(None)

        task = loop.create_task(run())
        response._source = _AppSource(task)
        await response._ready
        if response._error is not None and response.status_code == 0:
            raise response._error
        return response


def _plain_fields() -> Any:
    from kestrun._kestrun import HeaderMap
    return HeaderMap([("content-type", "text/plain; charset=utf-8"), ("content-length", "0")])


class _Body:
    """The request body for `receive`: pieces, then None."""

    def __init__(self, stream: Any) -> None:
        self._iter: Any = None
        self._stream = stream
        self.done = False

    async def next(self) -> Optional[bytes]:
        if self.done:
            return None
        stream = self._stream
        if stream is None or stream.__class__ is bytes:
            self._stream = None
            if stream:
                return stream
            self.done = True
            return None
        if self._iter is None:
            self._iter = stream.__aiter__() if hasattr(stream, "__aiter__") else iter(stream)
        try:
            if hasattr(self._iter, "__anext__"):
                piece = await self._iter.__anext__()
            else:
                piece = next(self._iter)
        except (StopAsyncIteration, StopIteration):
            self.done = True
            return None
        return piece if piece.__class__ is bytes else bytes(piece)


class Mounts:
    """Transports by URL pattern: "all://", "https://", "http://example.org", "all://*.example.org",
    "http://example.org:8080". The most specific pattern that matches wins."""

    def __init__(self, transport: Optional[AsyncBaseTransport],
                 mounts: Optional[Mapping[str, Optional[AsyncBaseTransport]]]) -> None:
        patterns: list[tuple[tuple[int, int, int], str, str, Optional[int], Optional[AsyncBaseTransport]]] = []
        for pattern, mounted in (mounts or {}).items():
            scheme, sep, rest = pattern.partition("://")
            if not sep:
                raise ValueError(f"mount pattern {pattern!r} needs a scheme: 'all://', 'https://...'")
            host, _, port_text = rest.rstrip("/").rpartition(":") if _has_port(rest) else (rest.rstrip("/"), "", "")
            port = int(port_text) if port_text else None
            # A named host beats a wildcard, which beats none; then a port; then a scheme.
            rank = ((1 if "*" in host else 2) if host else 0, port is not None, scheme != "all")
            patterns.append((rank, scheme.lower(), host.lower(), port, mounted))
        patterns.sort(key=lambda item: item[0], reverse=True)
        self._patterns = patterns
        self._default = transport
        self._active = bool(patterns) or transport is not None

    def __bool__(self) -> bool:
        return self._active

    def transport_for(self, url: str) -> Optional[AsyncBaseTransport]:
        if not self._patterns:
            return self._default
        parts = urlsplit(url)
        scheme = parts.scheme.lower()
        host = (parts.hostname or "").lower()
        port = parts.port
        for _rank, p_scheme, p_host, p_port, mounted in self._patterns:
            if p_scheme not in ("all", scheme):
                continue
            if p_port is not None and p_port != port:
                continue
            if p_host and not _host_matches(p_host, host):
                continue
            return mounted
        return self._default

    async def aclose(self) -> None:
        seen = set()
        for transport in [self._default] + [item[4] for item in self._patterns]:
            if transport is not None and id(transport) not in seen:
                seen.add(id(transport))
                await transport.aclose()


def _has_port(rest: str) -> bool:
    host_port = rest.rstrip("/")
    if host_port.startswith("["):
        return "]:" in host_port
    return ":" in host_port


def _host_matches(pattern: str, host: str) -> bool:
    if pattern.startswith("*."):
        return host.endswith(pattern[1:])
    if pattern.startswith("*"):
        return host == pattern[1:] or host.endswith("." + pattern[1:])
    if "*" in pattern:
        return fnmatch.fnmatchcase(host, pattern)
    try:
        return ipaddress.ip_address(pattern.strip("[]")) == ipaddress.ip_address(host)
    except ValueError:
        return pattern == host
