"""WSGI (PEP 3333) applications served as ASGI 3: `WSGIApp(flask_app)`.

Both protocol drivers serve a WSGI application through this wrapper, with nothing WSGI-specific in
them. Each request runs the WSGI callable in a thread of a pool owned by the wrapper:

- The response streams. Every piece the iterable yields (or `write()` is given) goes to the event loop
  as it comes, with at most `IN_FLIGHT` pieces waiting there, so a slow client slows the application
  down instead of filling memory. The iterable's `close()` is always called, also when the client
  leaves (the next piece then raises `ClientDisconnected` inside the thread and iteration stops).
- `wsgi.input` pulls the request body from the event loop piece by piece as the application reads it:
  the server never buffers a whole body.
- A response whose pieces add up to its Content-Length ends with the last of them, so a one-piece
  response leaves as one write, framed with its length.
"""

from __future__ import annotations

import asyncio
import logging
import concurrent.futures
import queue
import sys
import threading
from typing import Any, Callable, List, Optional, Tuple

from kestrun._config import WSGI_THREADS_DEFAULT
from kestrun.asgi import ClientDisconnected

error_log = logging.getLogger("kestrun.error")

IN_FLIGHT = 4  # response pieces handed to the event loop and not yet sent; the thread waits beyond

Headers = List[Tuple[bytes, bytes]]


class _Pool:
    """Daemon threads started on demand, up to `size`, each running one request at a time.

    Daemon threads because a request still blocked inside the application must not hold the process
    up once the server has stopped (the graceful shutdown timeout has already passed by then)."""

    def __init__(self, size: int) -> None:
        self.size = size
        self._jobs: queue.SimpleQueue = queue.SimpleQueue()
        self._idle = threading.Semaphore(0)
        self._lock = threading.Lock()
        self._threads = 0

    def submit(self, job: Callable[[], None]) -> None:
        with self._lock:
            self._jobs.put(job)
            if self._idle.acquire(blocking=False):
                return  # a thread is free and will take it
            if self._threads >= self.size:
                return  # all busy: the job waits for the first one free
            self._threads += 1
            name = f"kestrun-wsgi-{self._threads}"
            jobs, idle = self._jobs, self._idle
        threading.Thread(target=self._work, args=(jobs, idle), name=name, daemon=True).start()

    def shutdown(self) -> None:
        """Each thread ends once it has finished what it runs; a later submit starts new ones."""
        with self._lock:
            for _ in range(self._threads):
                self._jobs.put(None)
            self._threads = 0
            # New threads for later jobs, with their own queue and count: the ending threads keep the old ones.
            self._jobs = queue.SimpleQueue()
            self._idle = threading.Semaphore(0)

    @staticmethod
    def _work(jobs: queue.SimpleQueue, idle: threading.Semaphore) -> None:
        while True:
            job = jobs.get()
            if job is None:
                return
            job()  # never raises: _Call.run reports every failure to the event loop
            del job
            idle.release()


class FileWrapper:
    """`wsgi.file_wrapper` (PEP 3333 "Optional Platform-Specific File Handling"): a file-like object
    sent in blocks. The default block is larger than frameworks' own wrappers use: each block is one
    hand-over between the worker thread and the event loop."""

    def __init__(self, file: Any, block_size: int = 65536) -> None:
        self.file = file
        self.block_size = block_size
        close = getattr(file, "close", None)
        if close is not None:
            self.close = close

    def __iter__(self) -> Any:
        read = self.file.read
        size = self.block_size
        while True:
            block = read(size)
            if not block:
                return
            yield block


class WSGIApp:
    """Serves a WSGI application as an ASGI 3 application; `threads` bounds the requests run at once."""

    def __init__(self, app: Callable, threads: int = WSGI_THREADS_DEFAULT, multiprocess: bool = False) -> None:
        if threads < 1:
            raise ValueError(f"threads must be at least 1, got {threads}")
        self.app = app
        self.multiprocess = multiprocess
        self._pool = _Pool(threads)

    def close(self) -> None:
        """Lets the pool's threads end (at the lifespan's shutdown); the application stays usable."""
        self._pool.shutdown()

    async def __call__(self, scope: dict, receive: Callable, send: Callable) -> None:
        kind = scope["type"]
        if kind == "http":
            call = _Call(self, asyncio.get_running_loop(), scope, receive, send)
            self._pool.submit(call.run)
            try:
                await call.pump()
            finally:
                call.abandon()
        elif kind == "lifespan":
            while True:
                message = await receive()
                if message["type"] == "lifespan.startup":
                    await send({"type": "lifespan.startup.complete"})
                else:
                    self.close()
                    await send({"type": "lifespan.shutdown.complete"})
                    return
        elif kind == "websocket":
            await send({"type": "websocket.close", "code": 1000})  # refused: WSGI has no WebSocket
        else:
            raise RuntimeError(f"a WSGI application cannot serve a {kind!r} scope")


def build_environ(scope: dict, body: Any, multiprocess: bool = False) -> dict:
    """The PEP 3333 environ of an ASGI http scope. Text values are latin-1 strings of the wire bytes."""
    root = scope.get("root_path", "")
    path = scope["path"]
    if root and path.startswith(root):
        path = path[len(root):]  # the adapter puts the root path in front of the request path
    environ = {
        "REQUEST_METHOD": scope["method"],
        "SCRIPT_NAME": root.encode("utf-8", "surrogateescape").decode("latin-1"),
        "PATH_INFO": path.encode("utf-8", "surrogateescape").decode("latin-1"),
        "QUERY_STRING": scope["query_string"].decode("latin-1"),
        "SERVER_PROTOCOL": f"HTTP/{scope['http_version']}",
        "wsgi.version": (1, 0),
        "wsgi.url_scheme": scope["scheme"],
        "wsgi.input": body,
        "wsgi.errors": sys.stderr,
        "wsgi.multithread": True,
        "wsgi.multiprocess": multiprocess,
        "wsgi.run_once": False,
        "wsgi.input_terminated": True,  # read() returns b"" at the end of a body of any framing
        "wsgi.file_wrapper": FileWrapper,
    }
    server = scope.get("server")
    if server and server[1] is not None:
        environ["SERVER_NAME"], environ["SERVER_PORT"] = str(server[0]), str(server[1])
    else:  # a Unix socket
        environ["SERVER_NAME"], environ["SERVER_PORT"] = "localhost", "443" if scope["scheme"] == "https" else "80"
    client = scope.get("client")
    if client:
        environ["REMOTE_ADDR"] = str(client[0])
        if client[1] is not None:
            environ["REMOTE_PORT"] = str(client[1])
    for raw_name, raw_value in scope["headers"]:
        name = raw_name.decode("latin-1")
        if "_" in name:
            # "x_user" and "x-user" both become HTTP_X_USER: a proxy that strips one would let a
            # client smuggle the other in. Dropped, as common WSGI servers and proxies do.
            continue
        value = raw_value.decode("latin-1")
        if name == "content-type":
            environ["CONTENT_TYPE"] = value
            continue
        if name == "content-length":
            environ["CONTENT_LENGTH"] = value
            continue
        key = "HTTP_" + name.upper().replace("-", "_")
        if key in environ:  # RFC 9110 section 5.3: a list joined with commas; cookies with "; "
            environ[key] += ("; " if key == "HTTP_COOKIE" else ",") + value
        else:
            environ[key] = value
    return environ


class _Call:
    """One request: the thread side (run, start_response, write, the input) and the loop side (pump)."""

    def __init__(self, owner: WSGIApp, loop: asyncio.AbstractEventLoop, scope: dict, receive: Callable,
                 send: Callable) -> None:
        self.app = owner.app
        self.loop = loop
        self.receive = receive
        self.send = send
        self.environ = build_environ(scope, WSGIInput(self), owner.multiprocess)
        # Thread -> loop: ("start"|"body"|"end"|"error", value) items, taken by the loop in batches. One
        # wake-up per batch: a quick response (head, body, end) usually costs the loop one.
        self.lock = threading.Lock()
        self.room: Optional[threading.Condition] = None  # made when the thread must wait for room
        self.items: List[tuple] = []
        self.queued = 0  # body pieces handed over and not yet sent
        self.signalled = False  # a wake-up is on its way for the items queued
        self.ready = asyncio.Event()
        self.abandoned = False  # the loop side is gone: the thread stops at its next step
        self.reading: Optional[concurrent.futures.Future] = None  # the body read the thread waits for
        self.start: Optional[Tuple[int, Headers]] = None  # from start_response, not yet sent
        self.head_out = False  # the head is handed to the loop: start_response may no longer change it

    # ---- the worker thread ----

    def run(self) -> None:
        try:
            iterable = self.app(self.environ, self.start_response)
            try:
                for piece in iterable:
                    self.write(piece)
            finally:
                close = getattr(iterable, "close", None)
                if close is not None:
                    close()
            if self.start is None:
                raise RuntimeError("the WSGI application returned without calling start_response()")
            self._head()
            self._put(("end", None))
        except BaseException as exc:
            if self.abandoned:
                # The loop side has ended the request already (complete, or the client left): only a
                # failure other than the disconnect itself (in close(), say) is worth a line.
                if not isinstance(exc, ClientDisconnected):
                    error_log.error("Exception in WSGI application after its response", exc_info=exc)
                return
            try:
                self._put(("error", exc))
            except RuntimeError:
                pass  # the event loop is closed: the server is gone

    def start_response(self, status: str, headers: List[Tuple[str, str]], exc_info: Any = None) -> Callable:
        if exc_info is not None:
            try:
                if self.head_out:  # PEP 3333: too late to change the response; re-raise the error
                    raise exc_info[1].with_traceback(exc_info[2])
            finally:
                exc_info = None
        elif self.start is not None:
            raise RuntimeError("start_response() called a second time without exc_info")
        code, _, _ = status.partition(" ")
        if len(code) != 3 or not code.isdigit():
            raise ValueError(f"WSGI: invalid status {status!r}")
        self.start = (int(code), [(name.lower().encode("latin-1"), value.encode("latin-1"))
                                  for name, value in headers])
        return self.write

    def write(self, data: bytes) -> None:
        if self.abandoned:
            raise ClientDisconnected("the client has disconnected")
        if self.start is None:
            raise RuntimeError("WSGI: body data before start_response()")
        if not data:
            return  # PEP 3333: the head waits for the first non-empty piece
        self._head()
        self._put(("body", data if type(data) is bytes else bytes(data)), piece=True)

    def _head(self) -> None:
        if not self.head_out:
            self.head_out = True
            self._put(("start", self.start))

    def _put(self, item: tuple, piece: bool = False) -> None:
        with self.lock:
            if piece:
                while self.queued >= IN_FLIGHT and not self.abandoned:
                    if self.room is None:
                        self.room = threading.Condition(self.lock)
                    self.room.wait()  # a slow client: the application waits instead of memory filling up
                if self.abandoned:
                    raise ClientDisconnected("the client has disconnected")
                self.queued += 1
            self.items.append(item)
            wake = not self.signalled
            self.signalled = True
        if wake:
            self.loop.call_soon_threadsafe(self.ready.set)

    def read_piece(self) -> Tuple[bytes, bool]:
        """The next piece of the request body from the event loop (blocks this thread)."""
        if self.abandoned:
            raise ClientDisconnected("the client has disconnected")
        future = asyncio.run_coroutine_threadsafe(self.receive(), self.loop)
        self.reading = future
        if self.abandoned:  # abandon() ran before `reading` was set: it could not cancel this read
            future.cancel()
        try:
            message = future.result()
        except concurrent.futures.CancelledError:
            raise ClientDisconnected("the client has disconnected") from None
        finally:
            self.reading = None
        if message["type"] != "http.request":
            raise ClientDisconnected("the client has disconnected")
        return message.get("body", b""), message.get("more_body", False)

    # ---- the event loop ----

    async def pump(self) -> None:
        """Sends what the thread hands over until the response is complete; raises its failure."""
        send = self.send
        length: Optional[int] = None  # the Content-Length the application declared
        sent = 0
        while True:
            await self.ready.wait()
            self.ready.clear()
            with self.lock:
                batch, self.items = self.items, []
                self.signalled = False
            last = len(batch) - 1
            for i, (kind, value) in enumerate(batch):
                if kind == "body":
                    sent += len(value)
                    more = not (i < last and batch[i + 1][0] == "end") and sent != length
                    try:  # past a declared length, the adapter cuts the response off
                        await send({"type": "http.response.body", "body": value, "more_body": more})
                    finally:
                        self._sent_one()
                    if not more:
                        return  # a later "end" or "error" has nobody to reach: the response is over
                elif kind == "start":
                    status, headers = value
                    for name, field_value in headers:
                        if name == b"content-length" and field_value.strip().isdigit():
                            length = int(field_value)
                    await send({"type": "http.response.start", "status": status, "headers": headers})
                elif kind == "end":
                    await send({"type": "http.response.body", "body": b"", "more_body": False})
                    return
                else:
                    raise value  # the application failed; the adapter answers 500 or cuts the response

    def _sent_one(self) -> None:
        with self.lock:
            self.queued -= 1
            if self.room is not None and self.queued == IN_FLIGHT - 1:
                self.room.notify()

    def abandon(self) -> None:
        """The request is over on the loop side (done, failed, cancelled): stop the thread's work."""
        with self.lock:
            self.abandoned = True
            if self.room is not None:
                self.room.notify_all()  # a thread waiting for room sees `abandoned` and stops
        reading = self.reading
        if reading is not None:
            reading.cancel()


class WSGIInput:
    """`wsgi.input`: the request body, pulled from the event loop as the application reads."""

    def __init__(self, call: _Call) -> None:
        self._call = call
        self._buffer = bytearray()
        self._eof = False

    def _pull(self) -> bool:
        """One more piece into the buffer; False once the body is over."""
        if self._eof:
            return False
        piece, more = self._call.read_piece()
        self._buffer += piece
        if not more:
            self._eof = True
        return True

    def _take(self, size: int) -> bytes:
        data = bytes(self._buffer[:size])
        del self._buffer[:size]
        return data

    def read(self, size: Optional[int] = -1) -> bytes:
        if size is None or size < 0:
            while self._pull():
                pass
            return self._take(len(self._buffer))
        while len(self._buffer) < size and self._pull():
            pass
        return self._take(size)

    def readinto(self, target: Any) -> int:
        view = memoryview(target).cast("B")
        data = self.read(len(view))
        view[:len(data)] = data
        return len(data)

    def readline(self, size: Optional[int] = -1) -> bytes:
        limit = size if size is not None and size >= 0 else None
        searched = 0
        while True:
            end = self._buffer.find(b"\n", searched)
            if end >= 0:
                count = end + 1
                break
            if limit is not None and len(self._buffer) >= limit:
                count = limit
                break
            searched = len(self._buffer)
            if not self._pull():
                count = len(self._buffer)
                break
        return self._take(count if limit is None else min(count, limit))

    def readlines(self, hint: int = -1) -> List[bytes]:
        lines: List[bytes] = []
        total = 0
        while True:
            line = self.readline()
            if not line:
                return lines
            lines.append(line)
            total += len(line)
            if 0 < hint <= total:
                return lines

    def __iter__(self) -> "WSGIInput":
        return self

    def __next__(self) -> bytes:
        line = self.readline()
        if not line:
            raise StopIteration
        return line


__all__ = ["FileWrapper", "WSGIApp", "WSGIInput", "build_environ"]
