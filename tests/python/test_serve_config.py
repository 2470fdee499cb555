"""`kestrun serve` settings: the command line, application loading, sockets, TLS and the sniffer."""

import asyncio
import os
import socket
import ssl
import subprocess
import sys
import textwrap

import pytest

from kestrun import _kestrun
from kestrun._config import Config, ConfigError, TrustedProxies, load_app, ssl_context
from kestrun._sniff import Sniffer
from kestrun.cli import build_parser
from kestrun.server import bind_socket, config_from_args, socket_url


def parse(*argv):
    return config_from_args(build_parser().parse_args(["serve", "m:app", *argv]))


def test_command_line_defaults():
    config = parse()
    assert (config.host, config.port, config.workers, config.loop, config.http, config.lifespan) == \
        ("127.0.0.1", 8000, 1, "auto", "auto", "auto")
    assert config.timeout_keep_alive == 5.0 and config.proxy_headers is False and config.access_log is True
    # The limits that keep a public server alive are on by default (each is exercised by a test of
    # test_serve_robustness.py or test_serve_conformance.py).
    assert (config.timeout_header_read, config.timeout_graceful_shutdown, config.limit_connections,
            config.limit_header_size, config.limit_body_buffer, config.limit_streams) == \
        (10.0, 30.0, 2048, 65536, 262144, 128)
    assert config.limit_concurrency is None and config.limit_max_requests is None


def test_command_line_options_reach_the_settings():
    config = parse("--factory", "--host", "::1", "--port", "0", "--backlog", "10", "--workers", "3",
                   "--loop", "asyncio", "--http", "h2", "--ssl-certfile", "c.pem", "--ssl-keyfile", "k.pem",
                   "--ssl-keyfile-password", "pw", "--lifespan", "off", "--root-path", "/api",
                   "--proxy-headers", "--forwarded-allow-ips", "10.0.0.0/8", "--timeout-keep-alive", "7",
                   "--timeout-graceful-shutdown", "3", "--limit-concurrency", "9", "--limit-max-requests", "100",
                   "--limit-connections", "50", "--limit-header-size", "9000", "--limit-body-buffer", "1000",
                   "--limit-streams", "8", "--no-access-log", "--log-level", "debug", "--timeout-header-read", "2")
    assert config == Config(
        app="m:app", factory=True, host="::1", port=0, backlog=10, workers=3, loop="asyncio", http="h2",
        ssl_certfile="c.pem", ssl_keyfile="k.pem", ssl_keyfile_password="pw", lifespan="off", root_path="/api",
        proxy_headers=True, forwarded_allow_ips="10.0.0.0/8", timeout_keep_alive=7.0, timeout_graceful_shutdown=3.0,
        limit_concurrency=9, limit_max_requests=100, limit_connections=50, limit_header_size=9000,
        limit_body_buffer=1000, limit_streams=8, access_log=False, log_level="debug", timeout_header_read=2.0)
    assert "pw" not in repr(config)  # the key password is never printed


@pytest.mark.parametrize("changes, message", [
    ({"port": 70000}, "port"),
    ({"workers": 0}, "workers"),
    ({"uds": "/tmp/x", "fd": 3}, "--uds"),
    ({"limit_concurrency": 0}, "limit-concurrency"),
    ({"ssl_keyfile": "k.pem"}, "--ssl-keyfile"),
    ({"loop": "trio"}, "loop"),
    pytest.param({"threads": 2}, "free-threaded", marks=pytest.mark.skipif(
        not getattr(sys, "_is_gil_enabled", lambda: True)(), reason="this interpreter is free-threaded")),
])
def test_invalid_settings(changes, message):
    with pytest.raises(ConfigError, match=message):
        Config(**changes).validate()


def test_version_option():
    for argv in (["--version"], ["serve", "--version"]):
        out = subprocess.run([sys.executable, "-m", "kestrun", *argv], capture_output=True, text=True)
        assert out.returncode == 0 and out.stdout.startswith(f"kestrun {_kestrun.__version__}")


# ---- application loading ----

@pytest.fixture
def app_module(tmp_path, monkeypatch):
    (tmp_path / "some_app.py").write_text(textwrap.dedent("""
        async def app(scope, receive, send):
            pass

        class Holder:
            class Inner:
                async def __call__(self, scope, receive, send):
                    pass
            inner = Inner()

        def create_app():
            return app

        def wsgi(environ, start_response):
            pass

        def asgi2(scope):
            async def inner(receive, send):
                pass
            return inner
    """))
    (tmp_path / "broken_app.py").write_text("import module_that_does_not_exist_here\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    return "some_app"


def test_load_app(app_module):
    import some_app  # type: ignore[import-not-found]  # written by the app_module fixture
    assert load_app("some_app:app") is some_app.app
    assert load_app("some_app:Holder.inner") is some_app.Holder.inner
    assert load_app("some_app:create_app", factory=True) is some_app.app
    assert load_app(some_app.app) is some_app.app


@pytest.mark.parametrize("reference, factory, message", [
    ("some_app", False, "<module>:<attribute>"),
    ("nowhere_module:app", False, "could not import module 'nowhere_module'"),
    ("some_app:missing", False, "attribute 'missing' not found"),
    ("some_app:asgi2", False, "ASGI 2"),
    ("some_app:app", True, None),
])
def test_load_app_errors(app_module, reference, factory, message):
    if message is None:  # --factory on something that is already an app: calling it fails
        with pytest.raises(Exception):
            load_app(reference, factory)
        return
    with pytest.raises(ConfigError, match=message):
        load_app(reference, factory)


def test_an_import_error_inside_the_module_is_not_hidden(app_module):
    with pytest.raises(ModuleNotFoundError, match="module_that_does_not_exist_here"):
        load_app("broken_app:app")


# ---- trusted proxies ----

@pytest.mark.parametrize("allowed, host, trusted", [
    ("127.0.0.1", "127.0.0.1", True),
    ("127.0.0.1", "127.0.0.2", False),
    ("127.0.0.1", "::ffff:127.0.0.1", True),
    ("10.0.0.0/8, ::1", "10.200.1.1", True),
    ("10.0.0.0/8, ::1", "::1", True),
    ("10.0.0.0/8", "not-an-ip", False),
    ("*", "203.0.113.5", True),
    ("unix:", None, True),
    ("127.0.0.1", None, False),
])
def test_trusted_proxies(allowed, host, trusted):
    assert (host in TrustedProxies(allowed)) is trusted


def test_trusted_proxies_refuse_garbage():
    with pytest.raises(ConfigError):
        TrustedProxies("10.0.0.0/33")


# ---- sockets ----

def test_bind_port_zero_reports_the_real_port():
    sock = bind_socket(Config(port=0))
    try:
        url = socket_url(sock, False)
        assert url.startswith("http://127.0.0.1:") and not url.endswith(":0")
    finally:
        sock.close()


def test_bind_uds_replaces_a_stale_socket(tmp_path):
    path = str(tmp_path / "s.sock")
    for _ in range(2):
        sock = bind_socket(Config(uds=path))
        assert socket_url(sock, False) == f"unix:{path}"
        sock.close()


def test_bind_fd():
    inherited = socket.socket()
    inherited.bind(("127.0.0.1", 0))
    sock = bind_socket(Config(fd=inherited.fileno()))
    try:
        assert sock.getsockname() == inherited.getsockname()
    finally:
        sock.close()


def test_bind_busy_port_is_a_clear_error():
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    try:
        with pytest.raises(ConfigError, match="cannot listen"):
            bind_socket(Config(port=holder.getsockname()[1]))
    finally:
        holder.close()


def test_tls_key_password_is_not_in_errors(tmp_path):
    (tmp_path / "c.pem").write_text("not a certificate")
    with pytest.raises(ConfigError) as info:
        ssl_context(Config(ssl_certfile=str(tmp_path / "c.pem"), ssl_keyfile_password="s3cret"))
    assert "s3cret" not in str(info.value)


# ---- the protocol sniffer ----

class FakeTransport:
    def __init__(self, alpn=None):
        self.closed = False
        self._alpn = alpn

    def get_extra_info(self, name, default=None):
        if name == "ssl_object" and self._alpn is not None:
            alpn = self._alpn or None  # "": TLS without ALPN

            class Obj:
                def selected_alpn_protocol(self):
                    return alpn
            return Obj()
        return default

    def close(self):
        self.closed = True


def sniff(chunks, http="auto", alpn=None, timeout=5.0):
    handed = []

    async def main():
        sniffer = Sniffer(lambda t, d: handed.append(("h1", d)), lambda t, d: handed.append(("h2", d)),
                          http, timeout, lambda: handed.append(("lost", b"")))
        transport = FakeTransport(alpn)
        sniffer.connection_made(transport)  # type: ignore[arg-type]  # a fake transport
        for chunk in chunks:
            if handed:
                break
            sniffer.data_received(chunk)
        await asyncio.sleep(timeout + 0.05 if timeout < 1 else 0)
        return transport
    transport = asyncio.run(main())
    return handed, transport


PREFACE = _kestrun.H2_PREFACE


@pytest.mark.parametrize("chunks, http, alpn, expected", [
    ([b"GET / HTTP/1.1\r\n"], "auto", None, ("h1", b"GET / HTTP/1.1\r\n")),
    ([PREFACE + b"\x00\x00"], "auto", None, ("h2", PREFACE + b"\x00\x00")),
    ([b"P", b"RI * HT", PREFACE[8:]], "auto", None, ("h2", PREFACE)),        # byte by byte
    ([b"PRI * HTTP/1.1\r\n"], "auto", None, ("h1", b"PRI * HTTP/1.1\r\n")),  # looks alike, is not
    ([], "h1", None, ("h1", b"")),
    ([], "h2", None, ("h2", b"")),
    ([], "auto", "h2", ("h2", b"")),
    ([], "auto", "http/1.1", ("h1", b"")),
    ([PREFACE], "auto", "", ("h2", PREFACE)),  # TLS without ALPN: sniffed like clear text
])
def test_sniffer_hands_over_with_the_bytes_read(chunks, http, alpn, expected):
    handed, _ = sniff(chunks, http, alpn)
    assert handed == [expected]


def test_sniffer_closes_a_silent_connection():
    handed, transport = sniff([b"PRI"], timeout=0.05)
    assert handed == [] and transport.closed
