"""The synchronous API: `SyncClient` and the module functions `kestrun.get`, `kestrun.post`, ...

An asynchronous `Client` runs on a private event loop in a daemon thread (one for the process,
started on first use); each call hands a coroutine to that loop and waits for its result. Any
number of threads may call one `SyncClient` at once: they only submit work to the loop.
"""

from __future__ import annotations

import asyncio
import contextlib
import threading
from typing import Any, AsyncIterator, Coroutine, Iterator, Optional, TypeVar

from kestrun.client import Client, Response

__all__ = ["SyncClient", "delete", "get", "head", "options", "patch", "post", "put", "request", "stream"]

T = TypeVar("T")

_loop: Optional[asyncio.AbstractEventLoop] = None
_loop_lock = threading.Lock()


def _private_loop() -> asyncio.AbstractEventLoop:
    global _loop
    loop = _loop
    if loop is not None:
        return loop
    with _loop_lock:
        if _loop is None:
            ready = threading.Event()
            new_loop = asyncio.new_event_loop()

            def run() -> None:
                asyncio.set_event_loop(new_loop)
                ready.set()
                new_loop.run_forever()

            threading.Thread(target=run, name="kestrun-sync-loop", daemon=True).start()
            ready.wait()
            _loop = new_loop
        return _loop


class _Portal:
    """Runs coroutines on the private loop for one thread of the caller."""

    __slots__ = ("loop",)

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop

    def call(self, coroutine: Coroutine[Any, Any, T]) -> T:
        if _running_on(self.loop):
            coroutine.close()
            raise RuntimeError("a SyncClient cannot be used from its own event loop (an async hook?)")
        future = asyncio.run_coroutine_threadsafe(coroutine, self.loop)
        try:
            return future.result()
        except BaseException:
            # Interrupted (KeyboardInterrupt) or failed: make sure the work stops on the loop.
            future.cancel()
            raise

    def iterate(self, agen: AsyncIterator[T]) -> Iterator[T]:
        iterator = agen.__aiter__()
        try:
            while True:
                try:
                    yield self.call(_anext(iterator))
                except StopAsyncIteration:
                    return
        finally:
            close = getattr(iterator, "aclose", None)
            if close is not None:
                with contextlib.suppress(Exception):
                    self.call(close())


async def _anext(iterator: AsyncIterator[T]) -> T:
    return await iterator.__anext__()


def _running_on(loop: asyncio.AbstractEventLoop) -> bool:
    try:
        return asyncio.get_running_loop() is loop
    except RuntimeError:
        return False


class SyncClient:
    """A synchronous HTTP client with the arguments and methods of `Client` (without `await`).
    Use as `with SyncClient() as client:` or call `client.close()`."""

    def __init__(self, **settings: Any) -> None:
        self._portal = _Portal(_private_loop())
        self._client: Client = self._portal.call(_make_client(settings))

    @property
    def cookies(self) -> Any:
        return self._client.cookies

    @cookies.setter
    def cookies(self, value: Any) -> None:
        self._client.cookies = value

    @property
    def headers(self) -> Any:
        return self._client.headers

    @property
    def event_hooks(self) -> dict:
        return self._client.event_hooks

    def __enter__(self) -> "SyncClient":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def close(self) -> None:
        self._portal.call(self._client.aclose())

    def request(self, method: str, url: str, **kwargs: Any) -> Response:
        response = self._portal.call(self._client.request(method, url, **kwargs))
        response._portal = self._portal
        return response

    def get(self, url: str, **kwargs: Any) -> Response:
        return self.request("GET", url, **kwargs)

    def head(self, url: str, **kwargs: Any) -> Response:
        return self.request("HEAD", url, **kwargs)

    def options(self, url: str, **kwargs: Any) -> Response:
        return self.request("OPTIONS", url, **kwargs)

    def delete(self, url: str, **kwargs: Any) -> Response:
        return self.request("DELETE", url, **kwargs)

    def post(self, url: str, **kwargs: Any) -> Response:
        return self.request("POST", url, **kwargs)

    def put(self, url: str, **kwargs: Any) -> Response:
        return self.request("PUT", url, **kwargs)

    def patch(self, url: str, **kwargs: Any) -> Response:
        return self.request("PATCH", url, **kwargs)

    @contextlib.contextmanager
    def stream(self, method: str, url: str, **kwargs: Any) -> Iterator[Response]:
        """Like `Client.stream`: read the body with `iter_bytes()`, `iter_lines()`, `read()`."""
        manager = self._client.stream(method, url, **kwargs)
        response = self._portal.call(manager.__aenter__())
        response._portal = self._portal
        try:
            yield response
        except BaseException as exc:
            if not self._portal.call(manager.__aexit__(type(exc), exc, exc.__traceback__)):
                raise
        else:
            self._portal.call(manager.__aexit__(None, None, None))


async def _make_client(settings: dict) -> Client:
    return Client(**settings)


_CLIENT_SETTINGS = ("http2", "http2_prior_knowledge", "timeout", "verify", "proxy", "follow_redirects",
                    "max_redirects", "trust_env", "transport", "mounts", "event_hooks", "limits")


def request(method: str, url: str, **kwargs: Any) -> Response:
    """One request with a client of its own: `kestrun.request("GET", url)`, then the client closes.
    Client settings (`timeout`, `verify`, `follow_redirects`, `proxy`, ...) may be given too."""
    settings = {name: kwargs.pop(name) for name in _CLIENT_SETTINGS if name in kwargs}
    with SyncClient(**settings) as client:
        return client.request(method, url, **kwargs)


@contextlib.contextmanager
def stream(method: str, url: str, **kwargs: Any) -> Iterator[Response]:
    settings = {name: kwargs.pop(name) for name in _CLIENT_SETTINGS if name in kwargs}
    with SyncClient(**settings) as client, client.stream(method, url, **kwargs) as response:
        yield response


def get(url: str, **kwargs: Any) -> Response:
    return request("GET", url, **kwargs)


def head(url: str, **kwargs: Any) -> Response:
    return request("HEAD", url, **kwargs)


def options(url: str, **kwargs: Any) -> Response:
    return request("OPTIONS", url, **kwargs)


def delete(url: str, **kwargs: Any) -> Response:
    return request("DELETE", url, **kwargs)


def post(url: str, **kwargs: Any) -> Response:
    return request("POST", url, **kwargs)


def put(url: str, **kwargs: Any) -> Response:
    return request("PUT", url, **kwargs)


def patch(url: str, **kwargs: Any) -> Response:
    return request("PATCH", url, **kwargs)

