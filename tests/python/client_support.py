"""Servers and helpers shared by the client tests (test_client*.py).

Peers run on loopback with ephemeral ports: Python's http.server and small asyncio servers in a
thread of the test process, uvicorn, hypercorn, nghttpd, tinyproxy and microsocks as subprocesses
started here and stopped by their pid. A missing peer skips the test that needs it.
"""

from __future__ import annotations

import asyncio
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from contextlib import contextmanager
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
TIMEOUT = 10.0


def run(coroutine):
    """Runs a coroutine on a fresh event loop (uvloop when installed, like the command line)."""
    try:
        import uvloop
    except ImportError:
        return asyncio.run(coroutine)
    return uvloop.run(coroutine)


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def free_port_run(count: int) -> int:
    """The first of `count` consecutive free loopback ports, below the ephemeral range so that the
    outgoing connections of other programs cannot take one meanwhile (h2specd listens on one per case)."""
    for _ in range(50):
        base = random.randrange(20000, 32000 - count)
        socks = []
        try:
            for port in range(base, base + count):
                sock = socket.socket()
                socks.append(sock)
                sock.bind(("127.0.0.1", port))
            return base
        except OSError:
            continue
        finally:
            for sock in socks:
                sock.close()
    raise AssertionError("no run of free ports")


def wait_port(port: int, proc=None, timeout: float = TIMEOUT) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            output = proc.stdout.read().decode(errors="replace") if proc.stdout else ""
            raise RuntimeError(f"{proc.args[0]} exited with {proc.returncode}: {output[-2000:]}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


@contextmanager
def process(argv, port: int, *, cwd=None, env=None):
    """Starts a server process, waits for its port, and stops it by pid afterwards."""
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True)
    try:
        wait_port(port, proc)
        yield proc
    finally:
        stop_process(proc)
        if proc.stdout:
            proc.stdout.close()


def stop_process(proc: subprocess.Popen, grace: float = 5.0) -> None:
    """SIGTERM by pid, then SIGKILL when it has not exited within `grace` seconds."""
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


def need(tool: str) -> str:
    path = shutil.which(tool) or (f"/usr/sbin/{tool}" if os.path.exists(f"/usr/sbin/{tool}") else None)
    if path is None:
        pytest.skip(f"{tool} is not installed")
    return path


def need_module(name: str):
    return pytest.importorskip(name)


# ---- Python's http.server ----

class Handler(BaseHTTPRequestHandler):
    """Routes: /echo (the request as JSON), /bytes/N, /redirect/N (N hops to /echo), /loop,
    /status/N, /close (answers and closes), /headers (echoes the request headers)."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _route(self):
        import json
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        if path.startswith("/bytes/"):
            return self._send(200, b"x" * int(path.rsplit("/", 1)[1]))
        if path.startswith("/redirect/"):
            hops = int(path.rsplit("/", 1)[1])
            where = "/echo" if hops <= 1 else f"/redirect/{hops - 1}"
            return self._send(302 if hops % 2 else 307, headers=[("location", where)])
        if path == "/loop":
            return self._send(302, headers=[("location", "/loop")])
        if path.startswith("/status/"):
            return self._send(int(path.rsplit("/", 1)[1]), b"status")
        if path == "/close":
            self.close_connection = True
            return self._send(200, b"closing", headers=[("connection", "close")])
        if path == "/charset":
            return self._send(200, "caf\u00e9".encode("latin-1"),
                              headers=[("content-type", "text/plain; charset=ISO-8859-1")])
        echo = {"method": self.command, "path": path, "query": query, "body": body.decode("latin-1"),
                "headers": [[k.lower(), v] for k, v in self.headers.items()]}
        self._send(200, json.dumps(echo).encode(), headers=[("content-type", "application/json")])

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_HEAD = _route


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256  # the default of 5 drops connections under concurrent tests


@contextmanager
def http_server():
    server = _Server(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()


# ---- scripted asyncio servers (faults, trailers, keep-alive behaviour) ----

class ScriptedServer:
    """An asyncio server in a thread; `handler(reader, writer)` scripts each connection.
    `connections` counts accepted connections."""

    def __init__(self, handler) -> None:
        self.handler = handler
        self.connections = 0
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.port = None

    def _run(self) -> None:
        asyncio.set_event_loop(self.loop)

        async def serve(reader, writer):
            self.connections += 1
            try:
                await self.handler(reader, writer)
            except (ConnectionError, asyncio.IncompleteReadError):
                pass
            finally:
                writer.close()

        async def main():
            self.server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=256)
            self.port = self.server.sockets[0].getsockname()[1]
            self.ready.set()
            async with self.server:
                await self.server.serve_forever()

        try:
            self.loop.run_until_complete(main())
        except asyncio.CancelledError:
            pass

    def __enter__(self) -> "ScriptedServer":
        self.thread.start()
        self.ready.wait(TIMEOUT)
        return self

    def __exit__(self, *exc) -> None:
        def stop():
            for task in asyncio.all_tasks(self.loop):
                task.cancel()
        self.loop.call_soon_threadsafe(stop)
        self.thread.join(TIMEOUT)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"


async def read_head(reader) -> bytes:
    return await reader.readuntil(b"\r\n\r\n")


async def read_request(reader) -> tuple:
    """One request (head, body) in its Content-Length or chunked framing."""
    head = await read_head(reader)
    lines = head.decode("latin-1").split("\r\n")
    fields = {line.partition(":")[0].lower(): line.partition(":")[2].strip() for line in lines[1:] if line}
    if "content-length" in fields:
        return head, await reader.readexactly(int(fields["content-length"]))
    if fields.get("transfer-encoding", "").endswith("chunked"):
        body = bytearray()
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                while (await reader.readuntil(b"\r\n")) != b"\r\n":
                    pass
                return head, bytes(body)
            body += await reader.readexactly(size)
            await reader.readexactly(2)
    return head, b""


# ---- ASGI apps for uvicorn and hypercorn ----

ASGI_APP = '''
async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    path = scope["path"]
    if path == "/echo":
        # Streams the request body back as it arrives (chunked or HTTP/2 DATA both ways).
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"application/octet-stream")]})
        while True:
            message = await receive()
            body = message.get("body", b"")
            more = message.get("more_body", False)
            if body or not more:
                await send({"type": "http.response.body", "body": body, "more_body": more})
            if not more:
                return
    if path.startswith("/bytes/"):
        size = int(path.rsplit("/", 1)[1])
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-length", str(size).encode())]})
        piece = b"k" * 65536
        while size > 0:
            part = piece[:size]
            size -= len(part)
            await send({"type": "http.response.body", "body": part, "more_body": size > 0})
        return
    body = b"Hello, world!"
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"text/plain"), (b"content-length", b"13"),
                            (b"x-http-version", scope["http_version"].encode())]})
    await send({"type": "http.response.body", "body": body})
'''


def asgi_app_dir(tmp_path) -> Path:
    (tmp_path / "client_app.py").write_text(ASGI_APP)
    return tmp_path


# ---- TLS ----

def tls_files(tmp_path, names=("localhost", "127.0.0.1")):
    """A CA and a server certificate for `names` made for the test: (ca_file, cert_file, key_file)."""
    trustme = need_module("trustme")
    ca = trustme.CA()
    cert = ca.issue_cert(*names)
    ca_file, cert_file, key_file = tmp_path / "ca.pem", tmp_path / "cert.pem", tmp_path / "key.pem"
    ca.cert_pem.write_to_path(str(ca_file))
    cert.cert_chain_pems[0].write_to_path(str(cert_file))
    for extra in cert.cert_chain_pems[1:]:
        with open(cert_file, "ab") as f:
            f.write(extra.bytes())
    cert.private_key_pem.write_to_path(str(key_file))
    return str(ca_file), str(cert_file), str(key_file)


def package_path() -> str:
    """Where the kestrun package under test is: PYTHONPATH as `make test` sets it, else python/."""
    given = os.environ.get("PYTHONPATH")
    if not given:
        return str(ROOT / "python")
    return os.pathsep.join(os.path.abspath(entry) for entry in given.split(os.pathsep) if entry)


def kestrun_cli(*args, env=None, input=None, timeout=30, cwd=None):
    """Runs `python -m kestrun ...`; returns the CompletedProcess (bytes output)."""
    environment = dict(os.environ if env is None else env)
    environment["PYTHONPATH"] = package_path()
    return subprocess.run([sys.executable, "-m", "kestrun", *args], env=environment, input=input,
                          capture_output=True, timeout=timeout, cwd=cwd)


@contextmanager
def https_server(cert_file: str, key_file: str, alpn=("http/1.1",)):
    """http.server behind TLS with the given certificate; yields (url, offered ALPN protocols)."""
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    context.set_alpn_protocols(list(alpn))
    server = _Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"https://localhost:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
