"""Server settings, application loading, trusted-proxy matching and TLS contexts.

Everything here is decided once, before the first connection: the per-request path only reads the
attributes of a `Config`.
"""

from __future__ import annotations

import asyncio
import importlib
import inspect
import ipaddress
import logging
import os
import ssl
import sys
from dataclasses import dataclass, field, fields
from typing import Any, Callable, Optional, Sequence

LOOP_CHOICES = ("auto", "asyncio", "uvloop")
HTTP_CHOICES = ("auto", "h1", "h2")
LIFESPAN_CHOICES = ("auto", "on", "off")
WS_CHOICES = ("auto", "on", "off")
LOG_LEVELS = ("critical", "error", "warning", "info", "debug", "trace")
INTERFACE_CHOICES = ("auto", "asgi3", "asgi2", "wsgi")
# uvicorn's defaults: Python sources are watched; hidden files, bytecode and editor swap/backup files not.
RELOAD_INCLUDES_DEFAULT = ("*.py",)
RELOAD_EXCLUDES_DEFAULT = (".*", ".py[cod]", ".sw.*", "~*")
WSGI_THREADS_DEFAULT = 40  # a WSGI request blocks one thread for its whole duration (database, files...)
TRACE_LEVEL = 5


class ConfigError(Exception):
    """A setting or the application reference cannot be used; the message says why."""


@dataclass
class Config:
    """Every setting of `kestrun serve`, with the defaults of the command line.

    The defaults keep a public server alive: a client cannot hold a connection open forever while
    sending a head, nor idle forever between requests, nor send an unbounded head, nor make the server
    buffer an unbounded body, nor open unbounded streams or connections.
    """

    app: Any = None
    factory: bool = False
    host: str = "127.0.0.1"
    port: int = 8000
    uds: Optional[str] = None
    fd: Optional[int] = None
    backlog: int = 2048
    workers: int = 1
    threads: int = 1
    loop: str = "auto"
    http: str = "auto"
    ssl_certfile: Optional[str] = None
    ssl_keyfile: Optional[str] = None
    ssl_keyfile_password: Optional[str] = field(default=None, repr=False)  # never logged
    ssl_ca_certs: Optional[str] = None
    ssl_cert_reqs: int = 0  # client certificates: 0 not asked for, 1 optional, 2 required (ssl.CERT_*)
    # OpenSSL cipher list for TLS 1.2 (TLS 1.3 suites are OpenSSL's own); None keeps Python's list.
    # NULL and anonymous suites are refused whatever the list says.
    ssl_ciphers: Optional[str] = None
    lifespan: str = "auto"
    root_path: str = ""
    proxy_headers: bool = False
    forwarded_allow_ips: Optional[str] = None  # None: $FORWARDED_ALLOW_IPS, else 127.0.0.1
    timeout_keep_alive: float = 5.0
    timeout_header_read: float = 10.0
    timeout_graceful_shutdown: Optional[float] = 30.0
    timeout_read: float = 30.0  # a request body (or HTTP/2 stream) that makes no progress this long
    timeout_write: float = 30.0  # a client that takes none of the response this long
    timeout_abandoned: float = 5.0  # a handler still running this long after its client left is cancelled
    limit_concurrency: Optional[int] = None
    limit_max_requests: Optional[int] = None
    limit_connections: int = 2048
    limit_header_size: int = 65536
    limit_request_body: Optional[int] = None  # request body bytes; a larger body gets 413
    limit_body_buffer: int = 262144  # request body bytes read ahead of the application
    limit_streams: int = 128
    access_log: bool = True
    log_level: str = "info"
    server_header: bool = True
    date_header: bool = True
    # ---- reload, logging, environment, application interface ----
    reload: bool = False
    # Lists; one folder or glob may be given as a string (validate() makes it a list).
    reload_dirs: Sequence[str] = field(default_factory=list)  # empty: the current folder
    reload_includes: Sequence[str] = field(default_factory=list)  # added to RELOAD_INCLUDES_DEFAULT
    reload_excludes: Sequence[str] = field(default_factory=list)  # added to RELOAD_EXCLUDES_DEFAULT
    reload_delay: float = 0.25  # seconds of quiet after a change before the restart (an editor saves in steps)
    log_config: Any = None  # a dictConfig dict, or a .json/.yaml/.yml (dictConfig) or .ini (fileConfig) path
    access_log_format: Optional[str] = None  # gunicorn's atoms; None: the built-in line
    env_file: Optional[str] = None  # KEY=value lines (dotenv) loaded before the application is imported
    interface: str = "auto"
    wsgi_threads: int = WSGI_THREADS_DEFAULT
    ws: str = "auto"  # the WebSocket codec is built in: auto is on; off serves upgrades as plain requests
    ws_max_size: int = 16 * 1024 * 1024
    ws_ping_interval: Optional[float] = 20.0
    ws_ping_timeout: Optional[float] = 20.0
    ws_per_message_deflate: bool = True

    def validate(self) -> None:
        for name, choices in (("loop", LOOP_CHOICES), ("http", HTTP_CHOICES), ("lifespan", LIFESPAN_CHOICES),
                              ("log_level", LOG_LEVELS), ("interface", INTERFACE_CHOICES), ("ws", WS_CHOICES)):
            if getattr(self, name) not in choices:
                raise ConfigError(f"{name} must be one of {', '.join(choices)}, got {getattr(self, name)!r}")
        if sum(x is not None for x in (self.uds, self.fd)) > 1:
            raise ConfigError("give at most one of --uds and --fd")
        if not 0 <= self.port <= 65535:
            raise ConfigError(f"port must be in [0, 65535], got {self.port}")
        for name in ("workers", "threads", "backlog", "limit_connections", "limit_header_size",
                     "limit_body_buffer", "limit_streams", "wsgi_threads", "ws_max_size"):
            if getattr(self, name) < 1:
                raise ConfigError(f"{name.replace('_', '-')} must be at least 1, got {getattr(self, name)}")
        for name in ("limit_concurrency", "limit_max_requests", "limit_request_body"):
            value = getattr(self, name)
            if value is not None and value < 1:
                raise ConfigError(f"{name.replace('_', '-')} must be at least 1, got {value}")
        for name in ("timeout_keep_alive", "timeout_header_read", "timeout_read", "timeout_write",
                     "timeout_abandoned"):
            if getattr(self, name) <= 0:
                raise ConfigError(f"{name.replace('_', '-')} must be positive, got {getattr(self, name)}")
        if self.ssl_keyfile is not None and self.ssl_certfile is None:
            raise ConfigError("--ssl-keyfile needs --ssl-certfile")
        if self.ssl_cert_reqs not in (ssl.CERT_NONE, ssl.CERT_OPTIONAL, ssl.CERT_REQUIRED):
            raise ConfigError(f"ssl-cert-reqs must be 0 (none), 1 (optional) or 2 (required), got {self.ssl_cert_reqs}")
        if self.ssl_cert_reqs != ssl.CERT_NONE and self.is_ssl and not self.ssl_ca_certs:
            raise ConfigError("--ssl-cert-reqs needs --ssl-ca-certs: the CAs that client certificates are "
                              "checked against")
        if self.threads > 1 and not free_threaded():
            raise ConfigError("--threads above 1 needs a free-threaded Python (3.13t or later): "
                              "with the GIL the event loops would only take turns")
        for name in ("reload_dirs", "reload_includes", "reload_excludes"):
            if isinstance(getattr(self, name), str):  # one folder or glob given as a string, as uvicorn takes it
                setattr(self, name, [getattr(self, name)])
        if self.reload and self.workers > 1:
            raise ConfigError("--reload and --workers cannot be combined: the reloader runs one worker")
        if self.reload and not isinstance(self.app, str):
            raise ConfigError("--reload needs the application as an import string (module:attribute), "
                              "to import it again in a fresh process")
        if self.reload_delay < 0:
            raise ConfigError(f"reload-delay must not be negative, got {self.reload_delay}")
        if self.env_file is not None and not os.path.isfile(self.env_file):
            raise ConfigError(f"--env-file: {self.env_file!r} is not a file")
        if isinstance(self.log_config, str) and not os.path.isfile(self.log_config):
            raise ConfigError(f"--log-config: {self.log_config!r} is not a file")
        if self.access_log_format:
            from kestrun._logging import AccessFormatter
            AccessFormatter(self.access_log_format)  # a broken format fails here, not per request
        if self.root_path.endswith("/"):
            self.root_path = self.root_path.rstrip("/")

    @property
    def is_ssl(self) -> bool:
        return self.ssl_certfile is not None

    def replace(self, **changes: Any) -> "Config":
        values = {f.name: getattr(self, f.name) for f in fields(self)}
        values.update(changes)
        return Config(**values)


def free_threaded() -> bool:
    is_gil_enabled = getattr(sys, "_is_gil_enabled", None)
    return is_gil_enabled is not None and not is_gil_enabled()


# ---- the application ----

def import_from_string(reference: str) -> Any:
    """`module:attribute` (the attribute may be dotted) -> the object. Errors say which part failed."""
    module_name, sep, attrs = reference.partition(":")
    if not sep or not module_name or not attrs:
        raise ConfigError(f'application reference must be "<module>:<attribute>", got {reference!r}')
    try:
        module = importlib.import_module(module_name)
    except ModuleNotFoundError as exc:
        if exc.name != module_name and not module_name.startswith(f"{exc.name}."):
            raise  # an import inside the module failed: that traceback is what the user needs
        raise ConfigError(f"could not import module {module_name!r}") from None
    obj: Any = module
    try:
        for attr in attrs.split("."):
            obj = getattr(obj, attr)
    except AttributeError:
        raise ConfigError(f"attribute {attrs!r} not found in module {module_name!r}") from None
    return obj


def load_app(app: Any, factory: bool = False, interface: str = "asgi3",
             wsgi_threads: int = WSGI_THREADS_DEFAULT, multiprocess: bool = False) -> Callable:
    """The application named by `app` (a reference string or the object itself) as an ASGI 3 callable.

    `interface` says what the object is: "asgi3", "asgi2" (double callable: app(scope) returns a
    coroutine function of (receive, send)), "wsgi" (PEP 3333, run in a thread pool) or "auto" (decided
    here from its signature). A wrong interface is an error now, never a failure per request."""
    if isinstance(app, str):
        if os.getcwd() not in sys.path and "" not in sys.path:
            sys.path.insert(0, os.getcwd())  # like `python -m`: the current folder is importable
        app = import_from_string(app)
    if factory:
        if not callable(app):
            raise ConfigError("--factory given but the application reference is not callable")
        app = app()
    if not callable(app):
        raise ConfigError(f"the application must be an ASGI or WSGI callable, got {type(app).__name__}")
    from kestrun.wsgi import WSGIApp
    if isinstance(app, (WSGIApp, ASGI2App)):
        return app  # adapted already (another event loop of this process did it)
    kind = detect_interface(app)
    if interface == "auto":
        interface = kind if kind != "unknown" else "asgi3"
    elif interface != kind and kind != "unknown":
        raise ConfigError(f"--interface {interface}: the application looks like {_KIND_NAMES[kind]}; "
                          f"use --interface {kind} (or auto)")
    if interface == "wsgi":
        return WSGIApp(app, threads=wsgi_threads, multiprocess=multiprocess)
    if interface == "asgi2":
        return ASGI2App(app)
    return app


_KIND_NAMES = {"asgi3": "an ASGI 3 application: async def app(scope, receive, send)",
               "asgi2": "an ASGI 2 (double-callable) application: app(scope) -> async (receive, send)",
               "wsgi": "a WSGI application: app(environ, start_response)"}


def detect_interface(app: Any) -> str:
    """"asgi3", "asgi2" or "wsgi" from the callable's shape; "unknown" when it cannot be inspected."""
    if inspect.isclass(app):
        # A class is called with the scope (ASGI 2) unless its instances are awaitable (ASGI 3).
        return "asgi3" if hasattr(app, "__await__") else "asgi2"
    call = app if inspect.isfunction(app) or inspect.ismethod(app) else getattr(app, "__call__", None)
    if call is None:
        return "unknown"
    if inspect.iscoroutinefunction(call) or inspect.iscoroutinefunction(app):
        return "asgi3"
    count = _positional_params(call)
    return {1: "asgi2", 2: "wsgi", 3: "asgi3"}.get(count, "unknown") if count is not None else "unknown"


def _positional_params(fn: Callable) -> Optional[int]:
    try:
        params = inspect.signature(fn).parameters.values()
    except (TypeError, ValueError):
        return None
    if any(p.kind == p.VAR_POSITIONAL for p in params):
        return None  # *args: any count fits
    return len([p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)
                and p.default is p.empty])


class ASGI2App:
    """An ASGI 2 (double-callable) application presented as ASGI 3."""

    def __init__(self, app: Callable) -> None:
        self.app = app

    async def __call__(self, scope: dict, receive: Callable, send: Callable) -> None:
        instance = self.app(scope)
        await instance(receive, send)


# ---- trusted proxies ----

class TrustedProxies:
    """Which peers may set X-Forwarded-For / X-Forwarded-Proto.

    Only these are believed: anyone else could claim any client address. The safe default trusts
    only 127.0.0.1, the usual place of a reverse proxy on the same host. "*" trusts everyone (only
    behind a proxy that overwrites the fields). Entries are addresses or networks; "unix:" matches
    connections over a Unix socket.
    """

    def __init__(self, allowed: str) -> None:
        self.everyone = False
        self.unix = False
        self.hosts: set = set()
        self.networks: list = []
        for item in (part.strip() for part in allowed.split(",")):
            if not item:
                continue
            if item == "*":
                self.everyone = True
            elif item == "unix:":
                self.unix = True
            elif "/" in item:
                try:
                    self.networks.append(ipaddress.ip_network(item, strict=False))
                except ValueError:
                    raise ConfigError(f"--forwarded-allow-ips: {item!r} is not an address or network") from None
            else:
                try:
                    self.hosts.add(ipaddress.ip_address(item))
                except ValueError:
                    raise ConfigError(f"--forwarded-allow-ips: {item!r} is not an address or network") from None

    def __contains__(self, host: Optional[str]) -> bool:
        if self.everyone:
            return True
        if host is None:
            return self.unix
        try:
            address = ipaddress.ip_address(host)
        except ValueError:
            return False
        if address in self.hosts:
            return True
        mapped = getattr(address, "ipv4_mapped", None)
        if mapped is not None and mapped in self.hosts:
            return True
        return any(address in net for net in self.networks)


def trusted_proxies(config: Config) -> Optional[TrustedProxies]:
    if not config.proxy_headers:
        return None
    allowed = config.forwarded_allow_ips
    if allowed is None:
        allowed = os.environ.get("FORWARDED_ALLOW_IPS", "127.0.0.1")
    return TrustedProxies(allowed)


# ---- TLS ----

def ssl_context(config: Config, alpn: tuple = ("h2", "http/1.1")) -> Optional[ssl.SSLContext]:
    """A server context with ALPN offering `alpn`; None without a certificate."""
    if not config.is_ssl:
        return None
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2  # RFC 9113 section 9.2: HTTP/2 needs TLS 1.2 or later
    password = config.ssl_keyfile_password
    assert config.ssl_certfile is not None  # is_ssl
    try:
        ctx.load_cert_chain(config.ssl_certfile, config.ssl_keyfile, password=password)
    except (OSError, ssl.SSLError) as exc:
        # The password is never part of the message.
        raise ConfigError(f"cannot load the TLS certificate or key: {exc}") from None
    try:
        if config.ssl_ca_certs:
            ctx.load_verify_locations(config.ssl_ca_certs)
        if config.ssl_ciphers:
            ctx.set_ciphers(config.ssl_ciphers + ":!aNULL:!eNULL")
    except (OSError, ssl.SSLError) as exc:
        raise ConfigError(f"cannot use --ssl-ca-certs or --ssl-ciphers: {exc}") from None
    # A certificate the client must (2) or may (1) present, checked against the CA certificates; a
    # required one that is missing or fails the check fails the handshake.
    ctx.verify_mode = ssl.VerifyMode(config.ssl_cert_reqs)
    # RFC 9113 section 9.2.2: no TLS compression and no renegotiation for HTTP/2.
    ctx.options |= ssl.OP_NO_COMPRESSION
    if hasattr(ssl, "OP_NO_RENEGOTIATION"):
        ctx.options |= ssl.OP_NO_RENEGOTIATION
    ctx.set_alpn_protocols(list(alpn))
    return ctx


# ---- event loop ----

def loop_factory(name: str) -> Callable[[], asyncio.AbstractEventLoop]:
    if name in ("auto", "uvloop"):
        try:
            import uvloop
        except ImportError:
            if name == "uvloop":
                raise ConfigError("--loop uvloop: uvloop is not installed") from None
        else:
            return uvloop.new_event_loop
    return asyncio.new_event_loop


# ---- logging ----

def configure_logging(level: str) -> None:
    logging.addLevelName(TRACE_LEVEL, "TRACE")
    numeric = TRACE_LEVEL if level == "trace" else getattr(logging, level.upper())
    for name in ("kestrun.error", "kestrun.access"):
        logger = logging.getLogger(name)
        logger.setLevel(numeric)
        if not logger.handlers:
            handler = logging.StreamHandler(sys.stderr)
            handler.setFormatter(logging.Formatter("%(levelname)s:     %(message)s"))
            logger.addHandler(handler)
            logger.propagate = False
