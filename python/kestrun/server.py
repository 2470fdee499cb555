"""`kestrun serve`: listening sockets, connections, lifespan, signals, workers.

One listening socket serves every protocol: each accepted connection starts with the protocol sniffer
(`_sniff.py`), which hands it to the HTTP/1 driver or the HTTP/2 driver; both call into the ASGI
adapter (`asgi.py`) once per request.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import binascii
import errno
import functools
import logging
import os
import signal
import socket
import stat
import sys
import threading
import ssl
import time
from typing import TYPE_CHECKING, Any, Awaitable, Callable, List, Optional

from kestrun import asgi
from kestrun._adapters import H1Exchange, H2Exchange
from kestrun._config import (
    HTTP_CHOICES, INTERFACE_CHOICES, LIFESPAN_CHOICES, LOG_LEVELS, LOOP_CHOICES, RELOAD_EXCLUDES_DEFAULT,
    RELOAD_INCLUDES_DEFAULT, WS_CHOICES, Config, ConfigError, configure_logging, load_app, loop_factory, ssl_context,
    trusted_proxies,
)
from kestrun._logging import load_env_file, setup_logging
from kestrun._kestrun import H2_CONNECTION_SPECIFIC_FIELDS, HeaderMap, KestrunError
from kestrun._sniff import Sniffer
from kestrun._warn import warn_once_per_second

if TYPE_CHECKING:  # both drivers are imported when the server starts, as the protocols ask
    from kestrun._h1_server import H1Server
    from kestrun._h2 import H2Config

error_log = logging.getLogger("kestrun.error")

EXIT_STARTUP_FAILED = 3  # the application could not be loaded or refused to start: do not restart
_CANCELLED_GRACE = 5.0  # forced shutdown: how long cancelled handlers get to end


# ---- sockets ----

def bind_socket(config: Config) -> socket.socket:
    """The listening socket the settings name (--fd, --uds or --host/--port), listening already."""
    if config.fd is not None:
        sock = socket.socket(fileno=config.fd)
    elif config.uds is not None:
        path = config.uds
        try:
            if stat.S_ISSOCK(os.stat(path).st_mode):
                os.unlink(path)  # a stale socket of an earlier run
        except FileNotFoundError:
            pass
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(path)
        os.chmod(path, 0o666)
    else:
        family = socket.AF_INET6 if ":" in config.host else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if config.threads > 1 and hasattr(socket, "SO_REUSEPORT"):
            # --threads: each loop gets a socket of its own on this address (see _loop_socket), and
            # the kernel spreads new connections over them instead of waking every loop.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        try:
            sock.bind((config.host, config.port))
        except OSError as exc:
            sock.close()
            raise ConfigError(f"cannot listen on {config.host}:{config.port}: {exc.strerror}") from None
    sock.listen(config.backlog)
    sock.setblocking(False)
    os.set_inheritable(sock.fileno(), True)  # worker processes share it
    return sock


def socket_url(sock: socket.socket, is_ssl: bool) -> str:
    if sock.family == socket.AF_UNIX:
        return f"unix:{sock.getsockname()}"
    host, port = sock.getsockname()[:2]
    if sock.family == socket.AF_INET6:
        host = f"[{host}]"
    return f"{'https' if is_ssl else 'http'}://{host}:{port}"


def announce(sockets: List[socket.socket], config: Config, extra: str = "") -> None:
    """The one line scripts and tests wait for; printed whatever the log level."""
    from kestrun import __version__
    names = []
    if config.http != "h2":
        names.append("HTTP/1.1")
    if config.http != "h1" and _h2_available():
        names.append("h2" if config.is_ssl else "h2c")
    protocols = ", ".join(names)
    for sock in sockets:
        print(f"kestrun {__version__} listening on {socket_url(sock, config.is_ssl)} ({protocols}){extra}",
              file=sys.stderr, flush=True)


def _h2_available() -> bool:
    try:
        import kestrun._h2  # noqa: F401
    except ImportError:
        return False
    return True


# ---- one server on one event loop ----

class _Refused(asyncio.Protocol):
    """A connection above --limit-connections: closed at once, before a byte is read."""

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        transport.close()


class Server:
    """Serves the application on one event loop (one process, or one thread of one)."""

    def __init__(self, config: Config, app: Any = None) -> None:
        self.config = config
        self.app = app
        self.state: Optional[asgi.ServerState] = None
        self._sniffing = 0  # accepted connections still with the sniffer
        self._drivers: set = set()  # open HTTP/2 connections (the HTTP/1 server keeps its own set)
        self._h2_busy: set = set()  # HTTP/2 connections until they closed and their handlers ended
        self._listeners: list = []
        self._exit: Optional[asyncio.Event] = None
        self._force = False
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self.started = threading.Event()  # for tests and for --threads
        self._h1: Optional[H1Server] = None
        self._h2_config: Optional[H2Config] = None
        self._ssl: Optional[ssl.SSLContext] = None
        self.on_started: Optional[Callable[[], None]] = None  # --threads: start the other loops
        self.on_stopped: Optional[Callable[[], Any]] = None  # --threads: wait for them

    @property
    def sockets(self) -> List[Any]:
        """The listening sockets, once serving (to learn the port of `port=0`)."""
        return [sock for listener in self._listeners for sock in listener.sockets]

    @property
    def should_exit(self) -> bool:
        return self._exit is not None and self._exit.is_set()

    @should_exit.setter
    def should_exit(self, value: bool) -> None:
        """`server.should_exit = True` begins a graceful shutdown, as in uvicorn."""
        if value:
            self.request_exit()

    # -- running --

    def run(self, sockets: Optional[List[socket.socket]] = None, *, announce_line: bool = True,
            install_signals: bool = True, lifespan: Any = True) -> int:
        loop = loop_factory(self.config.loop)()
        asyncio.set_event_loop(loop)
        try:
            return loop.run_until_complete(self.serve(sockets, announce_line=announce_line,
                                                      install_signals=install_signals, lifespan=lifespan))
        finally:
            try:
                loop.run_until_complete(loop.shutdown_asyncgens())
            finally:
                asyncio.set_event_loop(None)
                loop.close()

    async def serve(self, sockets: Optional[List[socket.socket]] = None, *, announce_line: bool = True,
                    install_signals: bool = True, lifespan: Any = True) -> int:
        config = self.config
        self._loop = loop = asyncio.get_running_loop()
        self._exit = asyncio.Event()
        try:
            if sockets is None:  # used on its own (the programmatic API): set up as `run` does
                prepare(config)
            given = self.app is not None and not isinstance(self.app, str)
            app = load_app(self.app if given else (config.app if self.app is None else self.app),
                           config.factory and not given, config.interface, config.wsgi_threads,
                           config.workers > 1)
        except ConfigError as exc:
            error_log.error("%s", exc)
            return EXIT_STARTUP_FAILED
        state = self.state = asgi.ServerState(app, config, trusted_proxies(config))
        state.on_max_requests = self._max_requests
        life = None
        if lifespan is True and config.lifespan != "off":
            life = asgi.Lifespan(app, config.lifespan, state.lifespan_state)
            try:
                await life.startup()
            except asgi.LifespanFailed as exc:
                error_log.error("Application startup failed: %s", exc)
                return EXIT_STARTUP_FAILED
        elif isinstance(lifespan, dict):
            state.lifespan_state = lifespan  # --threads: the first thread ran the lifespan
        if install_signals:
            self._install_signals()
        try:
            if sockets is None:
                sockets = [bind_socket(config)]
            self._setup_drivers()
            alpn = (("h2",) if self._h2_config is not None else ()) + (("http/1.1",) if self._h1 is not None else ())
            self._ssl = ssl_context(config, alpn)
            for sock in sockets:
                self._listeners.append(await loop.create_server(
                    self._accept, sock=sock, ssl=self._ssl, backlog=config.backlog,
                    ssl_handshake_timeout=config.timeout_header_read if self._ssl else None))
        except ConfigError as exc:
            error_log.error("%s", exc)
            return EXIT_STARTUP_FAILED
        if announce_line:
            announce(sockets, config)
        self.started.set()
        if self.on_started is not None:
            self.on_started()
        await self._exit.wait()
        await self.shutdown()
        if self.on_stopped is not None:
            await self.on_stopped()
        if life is not None:
            await life.shutdown()
        return 0

    def request_exit(self) -> None:
        """Begin a graceful shutdown (thread-safe); a second request stops at once."""
        loop = self._loop
        if loop is not None and not loop.is_closed():
            loop.call_soon_threadsafe(self._on_exit)

    def _on_exit(self) -> None:
        assert self._exit is not None  # scheduled by request_exit or a signal, once serving
        if self._exit.is_set():
            self._force = True
            self._abort_all()
        self._stop_accepting()
        self._exit.set()

    def _max_requests(self) -> None:
        assert self._exit is not None  # called by a request, once serving
        if not self._exit.is_set():
            # Replaced only where a supervisor runs the workers; a single process exits, as a
            # process manager (systemd, a container runtime) expects of it.
            fate = "this worker stops and is replaced" if self.config.workers > 1 else "the server stops"
            error_log.info("Maximum request limit of %d reached; %s", self.config.limit_max_requests, fate)
            self._stop_accepting()
            self._exit.set()

    def _stop_accepting(self) -> None:
        # At once, not on the next loop turn: with worker processes sharing the socket, whatever this
        # one still accepts it must serve, while the others could take it instead.
        for listener in self._listeners:
            listener.close()

    def _install_signals(self) -> None:
        if threading.current_thread() is not threading.main_thread():
            return
        assert self._loop is not None
        for sig in (signal.SIGINT, signal.SIGTERM):
            self._loop.add_signal_handler(sig, self._on_exit)

    # -- connections --

    def _setup_drivers(self) -> None:
        config = self.config
        state = self.state
        assert state is not None  # serve() made it
        state.websocket = _websocket_server(config, state)
        if config.http != "h2":
            from kestrun._h1_server import H1Config, H1Server

            h1_fields: dict[str, Any] = {
                "keep_alive_timeout": config.timeout_keep_alive,
                "header_timeout": config.timeout_header_read,
                "max_head_size": max(config.limit_header_size, 8192),
                "date_header": config.date_header,
                "read_high_water": config.limit_body_buffer,
                "cancel_on_disconnect": False,  # the application hears http.disconnect instead
                "read_timeout": config.timeout_read,
                "write_timeout": config.timeout_write,
            }
            # The driver creates each request as an H1Exchange and calls handle(state, request): no
            # wrapper object or frame per request. Requests that ask to switch protocols go their own
            # way: an h2c upgrade (over TLS, ALPN chooses: RFC 9113 section 3.2) or a WebSocket.
            h2c = config.http == "auto" and not config.is_ssl and _h2_available()
            upgrade_handler = None
            if h2c or state.websocket is not None:
                upgrade_handler = functools.partial(self._serve_upgrade, h2c)
            self._h1 = H1Server(functools.partial(asgi.handle, state), H1Config(**h1_fields), request_class=H1Exchange,
                                upgrade_handler=upgrade_handler)
        if config.http != "h1":
            try:
                from kestrun._h2 import H2Config
            except ImportError:
                if config.http == "h2":
                    raise ConfigError("--http h2: this build has no HTTP/2 driver") from None
                return  # HTTP/1 only: a client's HTTP/2 preface is answered by closing
            self._h2_config = H2Config(
                max_concurrent_streams=config.limit_streams,
                max_header_list_size=config.limit_header_size,
                initial_window_size=min(config.limit_body_buffer, 2**31 - 1),
                auto_date_header=config.date_header,
                # The server's shutdown ends what the graceful timeout leaves (cancel, wait, close);
                # a timer of each connection's own would close first.
                graceful_timeout=1e9,
                idle_timeout=config.timeout_keep_alive,  # an idle connection (no stream) is closed with GOAWAY
                abandoned_timeout=config.timeout_abandoned,
                read_timeout=config.timeout_read,
                write_timeout=config.timeout_write,
                enable_connect_protocol=state.websocket is not None,  # RFC 8441: WebSocket over HTTP/2
            )

    @property
    def connections(self) -> int:
        """Open connections: being sniffed, or served by either driver."""
        return self._sniffing + len(self._drivers) + (len(self._h1.connections) if self._h1 is not None else 0)

    def _accept(self) -> asyncio.Protocol:
        if self.connections >= self.config.limit_connections:
            warn_once_per_second("limit-connections", "connection refused: %d connections are open "
                                 "(--limit-connections %d)", self.connections, self.config.limit_connections)
            return _Refused()
        self._sniffing += 1
        return Sniffer(self._to_h1, self._to_h2, self.config.http, self.config.timeout_header_read,
                       self._sniff_lost)

    def _sniff_lost(self) -> None:
        self._sniffing -= 1

    def _to_h1(self, transport: asyncio.Transport, data: bytes) -> None:
        self._sniffing -= 1
        if self._h1 is None:  # --http h2, and TLS without ALPN h2: nothing to speak
            transport.close()
            return
        self._h1.take_over(transport, data)

    def _to_h2(self, transport: asyncio.Transport, data: bytes) -> None:
        self._sniffing -= 1
        if self._h2_config is None:
            transport.close()
            return
        conn = self._new_h2(transport)
        conn.adopt(transport, data)
        self._track(conn)

    def _new_h2(self, transport: asyncio.Transport) -> Any:
        from kestrun._h2 import H2ServerConnection
        state = self.state
        assert state is not None  # connections are accepted once serving
        scheme = "https" if self._ssl is not None else "http"
        client = _address(transport.get_extra_info("peername"))
        server = _address(transport.get_extra_info("sockname"))

        handle = asgi.handle

        def h2_handler(stream: Any) -> Any:
            exchange = H2Exchange(stream, scheme, client, server)
            return handle(state, exchange, exchange.method == "CONNECT")  # RFC 8441: WebSocket over CONNECT

        return H2ServerConnection(h2_handler, self._h2_config)

    async def _serve_upgrade(self, h2c: bool, request: Any) -> None:
        """An HTTP/1.1 request with Upgrade: to h2c when it asks for it correctly, else served by
        the ASGI adapter (a WebSocket opening, or a plain request)."""
        if not (h2c and await self._upgrade_to_h2c(request)):
            assert self.state is not None  # connections are accepted once serving
            await asgi.handle(self.state, request, True)

    async def _upgrade_to_h2c(self, request: Any) -> bool:
        """RFC 7540 section 3.2 (kept by RFC 9113 section 3.1 as a client's choice): an HTTP/1.1
        request with `Upgrade: h2c` and one valid HTTP2-Settings is answered with 101 and served as
        stream 1 of an HTTP/2 connection. Returns False (served as HTTP/1.1) when it does not ask
        for h2c, or its body is not small and framed by a length (the body has to be read whole
        before the switch and replayed as stream 1's DATA)."""
        if self._h2_config is None:
            return False
        fields = _h2c_request_fields(request)
        if fields is None:
            return False
        body = b""
        if request.headers.get("content-length", b"0") != b"0":
            body = await request.body()
        try:
            request.respond(101, HeaderMap([("connection", "Upgrade"), ("upgrade", "h2c")]))
        except (OSError, KestrunError):
            return True  # the client left; nothing to serve
        handoff = request.take_handoff()
        if handoff is None:
            return True
        transport, leftover = handoff
        from kestrun._h2 import upgrade_request_frames
        conn = self._new_h2(transport)
        conn.adopt_upgraded(transport, leftover, upgrade_request_frames(fields, body))
        self._track(conn)
        return True

    def _track(self, conn: Any) -> None:
        """Counts an HTTP/2 connection the driver has taken over (after `adopt`)."""
        # A closed connection leaves the connection count at once; handlers its client abandoned
        # may run on for a while (bounded by --timeout-abandoned), and shutdown waits for them.
        self._drivers.add(conn)
        self._h2_busy.add(conn)
        conn.on_transport_closed(lambda: self._drivers.discard(conn))
        asyncio.ensure_future(conn.wait_closed()).add_done_callback(lambda _: self._h2_busy.discard(conn))

    # -- stopping --

    async def shutdown(self) -> None:
        """Stop accepting, let running requests finish within the graceful timeout, then close."""
        for listener in self._listeners:
            listener.close()
        if self._h1 is not None:
            self._h1.request_shutdown()  # idle connections close now, busy ones after their response
        websocket = self.state.websocket if self.state is not None else None
        if websocket is not None:
            # RFC 6455 section 7.4.1: 1012, the service restarts. Before any GOAWAY, so that on
            # HTTP/2 the close frames lead.
            websocket.shutdown()
        for conn in list(self._drivers):
            conn.shutdown()  # HTTP/2: GOAWAY in two phases (RFC 9113 section 6.8)
        timeout = self.config.timeout_graceful_shutdown
        waits: list[Awaitable[Any]] = [self._wait_h2()]
        if websocket is not None:
            waits.append(websocket.wait_closed())
        if self._h1 is not None:
            waits.append(self._h1.wait_closed(timeout))
        try:
            await asyncio.wait_for(asyncio.gather(*waits), timeout)
        except asyncio.TimeoutError:
            error_log.warning("graceful shutdown timed out after %gs; closing what is left", timeout)
        # Cancel, wait, close, in that order: a handler cancelled first ends its request itself (its
        # client may still get an answer) and its task is finished, not destroyed pending with the loop.
        await self._cancel_h2("the graceful shutdown timed out")
        self._abort_all()
        for listener in self._listeners:
            try:
                await asyncio.wait_for(listener.wait_closed(), 1.0)
            except asyncio.TimeoutError:
                pass

    async def _wait_h2(self) -> None:
        while self._h2_busy and not self._force:
            await asyncio.sleep(0.05)

    async def _cancel_h2(self, why: str) -> None:
        tasks = [task for conn in list(self._h2_busy) for task in conn.cancel_handlers(why)]
        if tasks:
            # A handler that swallows its cancellation is not waited for forever.
            await asyncio.wait(tasks, timeout=_CANCELLED_GRACE)

    def _abort_all(self) -> None:
        if self._h1 is not None:
            self._h1.close_all()
        if self.state is not None and self.state.websocket is not None:
            self.state.websocket.abort_all()
        for conn in list(self._h2_busy):
            if hasattr(conn, "abort"):
                conn.abort()


# Only requests without a body are upgraded: a body replayed as stream 1's DATA was never counted by
# the client against its connection window, and curl then failed the next upload on that connection
# now and then ("Stream error in the HTTP/2 framing layer"). A request with a body is served over
# HTTP/1.1 and the connection stays HTTP/1.1, which RFC 9113 section 3.1 leaves to the server.
_H2C_BODY_LIMIT = 0
# RFC 9113 section 8.2.2: connection-specific fields do not cross into HTTP/2 (Host becomes :authority).
_H2C_DROPPED = frozenset(name.encode("ascii") for name in H2_CONNECTION_SPECIFIC_FIELDS) | {b"host", b"http2-settings"}


def _tokens(values: List[bytes]) -> set:
    return {token.strip().lower() for value in values for token in value.split(b",")}


def _h2c_request_fields(request: Any) -> Optional[List[tuple]]:
    """The HTTP/2 fields of an HTTP/1.1 request that asks for h2c correctly, else None."""
    headers = request.headers
    if b"h2c" not in _tokens(headers.get_all("upgrade")):
        return None
    settings = headers.get_all("http2-settings")
    connection = _tokens(headers.get_all("connection"))
    # RFC 7540 section 3.2.1: exactly one HTTP2-Settings, named as a connection option too, holding
    # a SETTINGS payload in base64url (a whole number of 6-octet settings).
    if len(settings) != 1 or b"http2-settings" not in connection or b"upgrade" not in connection:
        return None
    try:
        payload = base64.urlsafe_b64decode(settings[0] + b"=" * (-len(settings[0]) % 4))
    except (binascii.Error, ValueError):
        return None
    if len(payload) % 6:
        return None
    if "transfer-encoding" in headers:
        return None
    length = headers.get("content-length", b"0")
    if not length.isdigit() or int(length) > _H2C_BODY_LIMIT:
        return None
    target = request.target
    if not target.startswith("/") and target != "*":
        return None  # absolute-form: not worth an upgrade
    fields = [(b":method", request.method.encode("ascii")), (b":scheme", b"http"), (b":path", target.encode("latin-1"))]
    host = headers.get("host")
    if host:
        fields.append((b":authority", host))
    dropped = _H2C_DROPPED | connection
    for name, value in headers.raw_items():
        name = name.lower()
        if name in dropped or (name == b"te" and value.strip().lower() != b"trailers"):
            continue
        fields.append((name, value))
    return fields


def _websocket_server(config: Config, state: asgi.ServerState) -> Any:
    """The WebSocket side of the ASGI adapter, or None (--ws off: upgrades are plain requests)."""
    if config.ws == "off":
        return None
    try:
        from kestrun._ws_server import WebSocketServer
    except ImportError:
        if config.ws == "on":
            raise ConfigError("--ws on: this build has no WebSocket codec") from None
        return None
    return WebSocketServer(state, max_size=config.ws_max_size, ping_interval=config.ws_ping_interval,
                           ping_timeout=config.ws_ping_timeout, per_message_deflate=config.ws_per_message_deflate)


def _address(addr: Any) -> Optional[tuple]:
    if isinstance(addr, tuple) and len(addr) >= 2:
        return (str(addr[0]), int(addr[1]))
    if isinstance(addr, str) and addr:
        return (addr, None)  # a Unix socket path, as ASGI writes it
    return None


# ---- threads (free-threaded Python) ----

def _loop_socket(sock: socket.socket, backlog: int) -> socket.socket:
    """The listening socket of one more loop: its own SO_REUSEPORT socket on the same address when
    the first one has the option, else a duplicate of the first (a Unix socket or an inherited fd)."""
    if sock.family in (socket.AF_INET, socket.AF_INET6) and hasattr(socket, "SO_REUSEPORT") and \
            sock.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT):
        twin = socket.socket(sock.family, socket.SOCK_STREAM)
        twin.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        twin.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        twin.bind(sock.getsockname()[:2])
        twin.listen(backlog)
        twin.setblocking(False)
        return twin
    return sock.dup()


def run_threads(config: Config, sockets: List[socket.socket], announce_line: bool = True) -> int:
    """--threads N: N event loops in this process, each accepting on the same listening socket.

    The first loop runs the lifespan; the others start once it completed and share its state (each
    request gets its own copy, as ASGI asks). Each loop has its own counters and limits.
    """
    main = Server(config)
    others: list = []
    threads: list = []

    def started() -> None:
        assert main.state is not None  # main started serving
        for i in range(1, config.threads):
            server = Server(config, main.state.app)
            others.append(server)
            socks = [_loop_socket(s, config.backlog) for s in sockets]
            thread = threading.Thread(target=server.run, args=(socks,), name=f"kestrun-loop-{i}",
                                      kwargs={"announce_line": False, "install_signals": False,
                                              "lifespan": main.state.lifespan_state})
            thread.start()
            threads.append(thread)

    async def stopped() -> None:
        for server in others:
            server.request_exit()
        await asyncio.get_running_loop().run_in_executor(None, lambda: [t.join() for t in threads])

    main.on_started = started
    main.on_stopped = stopped
    return main.run(sockets, announce_line=announce_line)


# ---- worker processes ----

class Supervisor:
    """--workers N: N forked processes serving the one listening socket, each restarted if it dies."""

    def __init__(self, config: Config, sockets: List[socket.socket]) -> None:
        self.config = config
        self.sockets = sockets
        self.children: dict = {}
        self.stopping = False

    def _spawn(self) -> None:
        pid = os.fork()
        if pid == 0:  # the worker
            code = 1
            try:
                signal.signal(signal.SIGINT, signal.SIG_DFL)
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
                code = _serve_in_process(self.config, self.sockets, announce_line=False)
            except BaseException:
                error_log.exception("worker failed")
            finally:
                sys.stdout.flush()
                sys.stderr.flush()
                os._exit(code)
        self.children[pid] = time.monotonic()

    def run(self) -> int:
        stop_signals: list = []
        signal.signal(signal.SIGINT, lambda s, f: stop_signals.append(s))
        signal.signal(signal.SIGTERM, lambda s, f: stop_signals.append(s))
        for _ in range(self.config.workers):
            self._spawn()
        announce(self.sockets, self.config, f" with {self.config.workers} workers, supervisor pid {os.getpid()}")
        exit_code = 0
        while self.children:
            if stop_signals and not self.stopping:
                self.stopping = True
                for pid in self.children:
                    _kill(pid, signal.SIGTERM)
            if len(stop_signals) > 1:  # a second signal: stop at once
                for pid in self.children:
                    _kill(pid, signal.SIGKILL)
                stop_signals.clear()
                stop_signals.append(signal.SIGTERM)
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                time.sleep(0.05)
                continue
            started = self.children.pop(pid, None)
            code = os.waitstatus_to_exitcode(status)
            if self.stopping:
                continue
            if code == EXIT_STARTUP_FAILED:
                error_log.error("worker %d could not start the application; stopping", pid)
                self.stopping = True
                exit_code = EXIT_STARTUP_FAILED
                for other in self.children:
                    _kill(other, signal.SIGTERM)
                continue
            if code != 0:
                error_log.warning("worker %d died (exit %s); starting another", pid, code)
            elif started is not None:
                error_log.info("worker %d finished (request limit); starting another", pid)
            if started is not None and time.monotonic() - started < 1.0 and code != 0:
                time.sleep(1.0)  # a worker that dies at once: do not spin
            self._spawn()
        for sock in self.sockets:
            sock.close()
        return exit_code


def _kill(pid: int, sig: int) -> None:
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def _serve_in_process(config: Config, sockets: List[socket.socket], announce_line: bool = True) -> int:
    if config.threads > 1:
        return run_threads(config, sockets, announce_line)
    return Server(config).run(sockets, announce_line=announce_line)


def prepare(config: Config) -> None:
    """Logging, the settings' checks and the environment file: what precedes importing the application."""
    setup_logging(config.log_level, config.log_config)
    config.validate()
    if config.env_file is not None:
        load_env_file(config.env_file)


def run(config: Config) -> int:
    """Validates the settings, binds the socket, and serves until a signal; returns the exit code."""
    try:
        setup_logging(config.log_level, config.log_config)
        config.validate()
    except ConfigError as exc:
        configure_logging(config.log_level)
        error_log.error("%s", exc)
        return EXIT_STARTUP_FAILED
    if config.reload:
        from kestrun._reload import Reloader
        return Reloader(config).run()
    try:
        if config.env_file is not None:
            load_env_file(config.env_file)
        loop_factory(config.loop)  # fail before binding when uvloop was asked for and is missing
        ssl_context(config)  # certificate errors are reported before anything listens
        sockets = [bind_socket(config)]
    except ConfigError as exc:
        error_log.error("%s", exc)
        return EXIT_STARTUP_FAILED
    try:
        if config.workers > 1:
            return Supervisor(config, sockets).run()
        return _serve_in_process(config, sockets)
    finally:
        if config.uds is not None:
            try:
                os.unlink(config.uds)
            except OSError:
                pass


def serve(app: Any, **settings: Any) -> int:
    """Serve an ASGI application: `kestrun.serve(app, host=..., port=...)` (the CLI's settings)."""
    return run(Config(app=app, **settings))


# ---- the command line ----

def _positive_float(text: str) -> float:
    value = float(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be positive, got {text}")
    return value


def add_serve_parser(subparsers: Any) -> argparse.ArgumentParser:
    """Adds `serve` to the `kestrun` command line; its handler is `main_from_args`."""
    p = subparsers.add_parser(
        "serve", help="serve an ASGI application over HTTP/1.1 and HTTP/2",
        description="Serve an ASGI 3 application: HTTP/1.1, h2c (prior knowledge) and, with a "
                    "certificate, h2 and HTTP/1.1 over TLS chosen by ALPN, on one socket.")
    d = Config()
    p.add_argument("app", metavar="APP", help="the application as module:attribute")
    p.add_argument("--factory", action="store_true", help="APP is a callable returning the application")
    p.add_argument("--host", default=d.host, help=f"address to bind (default {d.host})")
    p.add_argument("--port", type=int, default=d.port, help=f"port to bind, 0 for a free one (default {d.port})")
    p.add_argument("--uds", help="bind a Unix domain socket at this path")
    p.add_argument("--fd", type=int, help="serve an inherited listening socket (file descriptor)")
    p.add_argument("--backlog", type=int, default=d.backlog, help=f"listen backlog (default {d.backlog})")
    p.add_argument("--workers", type=int, default=d.workers,
                   help="worker processes sharing the socket, each restarted if it dies (default 1)")
    p.add_argument("--threads", type=int, default=d.threads,
                   help="event loops per process on free-threaded Python (default 1)")
    p.add_argument("--loop", choices=LOOP_CHOICES, default=d.loop, help="event loop (auto: uvloop when installed)")
    p.add_argument("--http", choices=HTTP_CHOICES, default=d.http,
                   help="protocols: auto (HTTP/1.1 and HTTP/2), h1 or h2 (default auto)")
    p.add_argument("--ssl-certfile", help="TLS certificate chain (PEM)")
    p.add_argument("--ssl-keyfile", help="TLS private key (PEM)")
    p.add_argument("--ssl-keyfile-password", help="password of the private key (never logged)")
    p.add_argument("--ssl-ca-certs", help="CA certificates that client certificates are checked against")
    p.add_argument("--ssl-cert-reqs", type=int, choices=(0, 1, 2), default=d.ssl_cert_reqs,
                   help="client certificate: 0 not asked for, 1 optional, 2 required (default 0)")
    p.add_argument("--ssl-ciphers", default=d.ssl_ciphers,
                   help="OpenSSL cipher list for TLS 1.2 (default: Python's; NULL and anonymous suites are never used)")
    p.add_argument("--lifespan", choices=LIFESPAN_CHOICES, default=d.lifespan,
                   help="ASGI lifespan protocol (default auto: used when the application supports it)")
    p.add_argument("--root-path", default=d.root_path, help="ASGI root_path, for an application mounted below /")
    p.add_argument("--proxy-headers", action=argparse.BooleanOptionalAction, default=d.proxy_headers,
                   help="take the client address and scheme from X-Forwarded-For/Proto, from trusted peers only")
    p.add_argument("--forwarded-allow-ips",
                   help="comma list of trusted proxy addresses or networks, '*' for all "
                        "(default $FORWARDED_ALLOW_IPS or 127.0.0.1)")
    p.add_argument("--timeout-keep-alive", type=_positive_float, default=d.timeout_keep_alive,
                   help=f"seconds an idle connection is kept open (default {d.timeout_keep_alive:g})")
    p.add_argument("--timeout-header-read", type=_positive_float, default=d.timeout_header_read,
                   help=f"seconds a client has to send a request head (default {d.timeout_header_read:g})")
    p.add_argument("--timeout-read", type=_positive_float, default=d.timeout_read,
                   help=f"seconds a request body may make no progress; then 408 and close (default {d.timeout_read:g})")
    p.add_argument("--timeout-write", type=_positive_float, default=d.timeout_write,
                   help=f"seconds a client may read none of its response; then the connection closes "
                        f"(default {d.timeout_write:g})")
    p.add_argument("--timeout-graceful-shutdown", type=float, default=d.timeout_graceful_shutdown,
                   help=f"seconds running requests get after a stop signal (default {d.timeout_graceful_shutdown:g})")
    p.add_argument("--timeout-abandoned", type=_positive_float, default=d.timeout_abandoned,
                   help=f"seconds a request handler may keep running after its client disconnected "
                        f"before it is cancelled (default {d.timeout_abandoned:g})")
    p.add_argument("--limit-concurrency", type=int, help="requests served at once; more get 503 (default: no limit)")
    p.add_argument("--limit-max-requests", type=int,
                   help="requests a process serves before it stops (with --workers: before it is replaced)")
    p.add_argument("--limit-connections", type=int, default=d.limit_connections,
                   help=f"open connections per worker; more are closed at once (default {d.limit_connections})")
    p.add_argument("--limit-header-size", type=int, default=d.limit_header_size,
                   help=f"bytes of a request head (default {d.limit_header_size})")
    p.add_argument("--limit-request-body", type=int, metavar="BYTES",
                   help="largest request body accepted; a larger one gets 413 (default: no limit)")
    p.add_argument("--limit-body-buffer", type=int, default=d.limit_body_buffer,
                   help=f"request body bytes read ahead of the application (default {d.limit_body_buffer})")
    p.add_argument("--limit-streams", type=int, default=d.limit_streams,
                   help=f"concurrent HTTP/2 streams per connection (default {d.limit_streams})")
    p.add_argument("--access-log", action=argparse.BooleanOptionalAction, default=d.access_log,
                   help="log one line per request on kestrun.access (default on)")
    p.add_argument("--log-level", choices=LOG_LEVELS, default=d.log_level, help="log level (default info)")
    p.add_argument("--server-header", action=argparse.BooleanOptionalAction, default=d.server_header,
                   help="add 'server: kestrun' to responses (default on)")
    p.add_argument("--date-header", action=argparse.BooleanOptionalAction, default=d.date_header,
                   help="add a date field to responses (default on)")
    p.add_argument("--interface", choices=INTERFACE_CHOICES, default=d.interface,
                   help="application interface: ASGI 3, ASGI 2 or WSGI (default auto: told from the callable)")
    p.add_argument("--wsgi-threads", type=int, default=d.wsgi_threads, metavar="N",
                   help=f"threads running WSGI requests, each holding one for its duration (default {d.wsgi_threads})")
    p.add_argument("--reload", action="store_true",
                   help="restart the server when a watched file changes (development; one worker)")
    p.add_argument("--reload-dir", dest="reload_dirs", action="append", default=[], metavar="DIR",
                   help="folder to watch, repeatable (default: the current folder)")
    p.add_argument("--reload-include", dest="reload_includes", action="append", default=[], metavar="GLOB",
                   help=f"file names to watch, repeatable (default {' '.join(RELOAD_INCLUDES_DEFAULT)})")
    p.add_argument("--reload-exclude", dest="reload_excludes", action="append", default=[], metavar="GLOB",
                   help=f"file or folder names not to watch, repeatable (default {' '.join(RELOAD_EXCLUDES_DEFAULT)})")
    p.add_argument("--reload-delay", type=float, default=d.reload_delay, metavar="SECONDS",
                   help=f"quiet time after a change before restarting (default {d.reload_delay:g})")
    p.add_argument("--env-file", metavar="FILE", help="KEY=value environment file loaded before the application")
    p.add_argument("--log-config", metavar="FILE",
                   help="logging configuration: .json/.yaml/.yml (dictConfig) or .ini (fileConfig)")
    p.add_argument("--access-log-format", metavar="FORMAT",
                   help='access line in gunicorn\'s atoms, e.g. \'%%(h)s "%%(r)s" %%(s)s %%(b)s %%(D)s\'')
    p.add_argument("--ws", choices=WS_CHOICES, default=d.ws,
                   help="WebSocket: auto or on (the codec is built in), off (upgrades reach the application "
                        "as plain http requests) (default auto)")
    p.add_argument("--ws-max-size", type=int, default=d.ws_max_size,
                   help=f"largest WebSocket message in bytes; larger ones close with 1009 (default {d.ws_max_size})")
    p.add_argument("--ws-ping-interval", type=float, default=d.ws_ping_interval,
                   help=f"seconds between keepalive pings, 0 for none (default {d.ws_ping_interval:g})")
    p.add_argument("--ws-ping-timeout", type=float, default=d.ws_ping_timeout,
                   help=f"seconds to wait for a pong before closing with 1011 (default {d.ws_ping_timeout:g})")
    p.add_argument("--ws-per-message-deflate", action=argparse.BooleanOptionalAction,
                   default=d.ws_per_message_deflate,
                   help="permessage-deflate compression (RFC 7692) when the client offers it (default on)")
    p.set_defaults(handler=main_from_args)
    return p


def config_from_args(args: argparse.Namespace) -> Config:
    names = {f for f in Config.__dataclass_fields__}
    return Config(**{k: v for k, v in vars(args).items() if k in names})


def main_from_args(args: argparse.Namespace) -> int:
    return run(config_from_args(args))


def main(argv: Optional[List[str]] = None) -> int:
    """`kestrun serve ...` on its own (the full command line lives in kestrun.cli)."""
    parser = argparse.ArgumentParser(prog="kestrun")
    sub = parser.add_subparsers(dest="command", required=True)
    add_serve_parser(sub)
    args = parser.parse_args(argv)
    return args.handler(args)
