"""`kestrun serve` under hostile or unlucky conditions: slow and vanishing clients, floods, limits,
signals during traffic, workers killed. Each test starts its own server process and stops it by pid."""

import concurrent.futures
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from client_support import package_path
from conftest import SANITIZER
from serve_util import HERE, ServeProcess, need_tool, needs_drivers, needs_h2, wait_for

pytestmark = needs_drivers
TIMEOUT = 10.0


def get(port, path="/", *, timeout=TIMEOUT, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def read_all(sock):
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return data


def test_slow_reader_gets_the_whole_body():
    with ServeProcess() as server, socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
        sock.sendall(b"GET /big?size=4000000 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        time.sleep(0.5)  # the kernel buffers fill up: the server must wait, not drop or spin
        data = b""
        reads = 0
        while chunk := sock.recv(4096):
            data += chunk
            reads += 1
            if reads < 50:
                time.sleep(0.01)  # then a slow reader for a while
        head, _, body = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200") and body == b"x" * 4000000


def test_client_vanishing_mid_body():
    with ServeProcess() as server:
        for _ in range(5):
            with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
                sock.sendall(b"POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\n" + b"x" * 100000)
            # and over HTTP/2: a stream whose client disappears
        status, body = get(server.port, "/")
        assert (status, body) == (200, b"Hello, world!")
        assert server.proc.poll() is None and "Traceback" not in server.log


def test_disconnect_reaches_a_waiting_application():
    with ServeProcess() as server:
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT)
        sock.sendall(b"GET /disconnect HTTP/1.1\r\nHost: a\r\n\r\n")
        time.sleep(0.3)
        sock.close()
        assert wait_for(lambda: json.loads(get(server.port, "/disconnects")[1]) == ["http.disconnect"], 5)


@needs_h2
def test_disconnect_reaches_a_waiting_application_over_http2():
    """A client that resets its stream while the application waits in receive() after the body."""
    import h2.config
    import h2.connection
    import h2.errors
    with ServeProcess() as server, socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        conn.send_headers(1, [(":method", "GET"), (":path", "/disconnect"), (":scheme", "http"),
                              (":authority", "a")], end_stream=True)
        sock.sendall(conn.data_to_send())
        time.sleep(0.3)
        conn.reset_stream(1, h2.errors.ErrorCodes.CANCEL)
        sock.sendall(conn.data_to_send())
        assert wait_for(lambda: json.loads(get(server.port, "/disconnects")[1]) == ["http.disconnect"], 5)


def test_connection_flood_above_the_limit():
    with ServeProcess("serve_apps:app", "--limit-connections", "20", "--no-access-log") as server:
        socks = []
        for _ in range(100):
            socks.append(socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT))
        time.sleep(1.0)  # every connection accepted (20 kept, 80 closed) before the first request
        served = refused = 0
        for sock in socks:
            try:
                sock.sendall(b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
                data = read_all(sock)
            except (BrokenPipeError, ConnectionResetError):
                data = b""
            if data.startswith(b"HTTP/1.1 200") and data.endswith(b"Hello, world!"):
                served += 1
            else:
                assert data == b""  # refused cleanly: closed without a partial answer
                refused += 1
            sock.close()
        assert served == 20 and refused == 80
        # Once the flood is gone, the server serves again.
        assert wait_for(lambda: get(server.port)[0] == 200)


def test_header_read_timeout_closes_a_silent_client():
    with ServeProcess("serve_apps:app", "--timeout-header-read", "0.5") as server:
        with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n")  # never finishes its head
            started = time.monotonic()
            assert read_all(sock) == b""
            assert time.monotonic() - started < 5


def test_keep_alive_timeout_default():
    with ServeProcess() as server, socket.create_connection(("127.0.0.1", server.port), timeout=15) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        first = sock.recv(65536)
        started = time.monotonic()
        assert first.startswith(b"HTTP/1.1 200")
        assert read_all(sock) == b""  # the idle connection is closed by the server ...
        assert 4 <= time.monotonic() - started < 9  # ... after the 5 s default


def test_limit_concurrency():
    with ServeProcess("serve_apps:app", "--limit-concurrency", "2") as server:
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            results = list(pool.map(lambda _: get(server.port, "/slow?ms=500")[0], range(6)))
        assert results.count(200) >= 2 and results.count(503) >= 1 and set(results) <= {200, 503}


@needs_h2
def test_http2_streams_limit_default():
    need_tool("nghttp")
    with ServeProcess() as server:
        out = subprocess.run(["nghttp", "-v", "-t", "5", f"{server.url}/"], capture_output=True, text=True, timeout=20)
        assert "SETTINGS_MAX_CONCURRENT_STREAMS(0x03):128" in out.stdout
        assert "SETTINGS_MAX_HEADER_LIST_SIZE(0x06):65536" in out.stdout
        # The request body read ahead of the application is bounded by the stream window.
        assert "SETTINGS_INITIAL_WINDOW_SIZE(0x04):262144" in out.stdout


def test_sigterm_during_100_requests():
    """Each in-flight request completes or is refused cleanly; none is cut off silently."""
    with ServeProcess("serve_apps:app", "--no-access-log", "--timeout-graceful-shutdown", "10") as server:
        outcomes = []
        lock = threading.Lock()
        started = threading.Barrier(101)

        def one():
            try:
                sock = socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT)
            except OSError:
                with lock:
                    outcomes.append("refused")
                started.wait()
                return
            with sock:
                sock.sendall(b"GET /slow?ms=1000 HTTP/1.1\r\nHost: a\r\n\r\n")
                started.wait()
                data = read_all(sock)
            head, _, body = data.partition(b"\r\n\r\n")
            with lock:
                if data == b"":
                    outcomes.append("closed")
                elif head.startswith(b"HTTP/1.1 200") and body == b"slow done":
                    outcomes.append("ok" if b"connection: close" in head.lower() else "ok-keepalive")
                else:
                    outcomes.append(f"broken: {data[:100]!r}")

        threads = [threading.Thread(target=one) for _ in range(100)]
        for t in threads:
            t.start()
        started.wait()
        time.sleep(0.3)
        server.send_signal(signal.SIGTERM)
        for t in threads:
            t.join(30)
        assert server.proc.wait(15) == 0
        broken = [o for o in outcomes if o.startswith("broken")]
        assert not broken and len(outcomes) == 100
        # The requests that were in flight finish, and their response says the connection ends
        # (on a loaded machine a few connections may still wait in the backlog: refused cleanly).
        # Under a sanitizer runtime the server can still be busy taking the connections in when the
        # first responses are due, before it hears the signal: only the outcomes above hold there.
        if SANITIZER is None:
            assert outcomes.count("ok") >= 50, outcomes


@needs_h2
def test_sigterm_during_100_http2_streams():
    """GOAWAY in two phases: the 100 streams already open complete; the connection then closes.
    (h2load as the client: the h2 package, under httpx, takes a GOAWAY for the end of the connection
    and fails on the PING of the first phase, which RFC 9113 section 6.8 allows.)"""
    need_tool("h2load")
    with ServeProcess("serve_apps:app", "--no-access-log", "--timeout-graceful-shutdown", "10") as server:
        load = subprocess.Popen(["h2load", "-n", "100", "-c", "1", "-m", "100", f"{server.url}/slow?ms=1000"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(0.5)
        server.send_signal(signal.SIGTERM)
        out = load.communicate(timeout=30)[0]
        assert "100 succeeded, 0 failed, 0 errored" in out and "status codes: 100 2xx" in out, out
        assert server.proc.wait(15) == 0


@needs_h2
def test_http2_idle_connection_is_closed():
    """The keep-alive timeout closes an HTTP/2 connection without streams too (GOAWAY, then close).
    Raw frames: the h2 package cannot take the PING that follows a graceful GOAWAY."""
    from kestrun._kestrun import H2_PREFACE
    with ServeProcess("serve_apps:app", "--timeout-keep-alive", "1") as server, \
            socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
        sock.sendall(H2_PREFACE + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")  # empty SETTINGS
        started = time.monotonic()
        buffer = b""
        frame_types = []
        while chunk := sock.recv(65536):
            buffer += chunk
            while len(buffer) >= 9 and len(buffer) >= 9 + int.from_bytes(buffer[:3], "big"):
                length = int.from_bytes(buffer[:3], "big")
                frame_types.append(buffer[3])
                if buffer[3] == 6 and not buffer[4] & 1:  # answer PINGs at once, as a live client does
                    sock.sendall(b"\x00\x00\x08\x06\x01\x00\x00\x00\x00" + buffer[9:17])
                buffer = buffer[9 + length:]
        elapsed = time.monotonic() - started
        assert 7 in frame_types  # GOAWAY
        assert 0.8 <= elapsed < 5


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
def test_event_loops(loop):
    if loop == "uvloop":
        pytest.importorskip("uvloop")
    with ServeProcess("serve_apps:app", "--loop", loop) as server:
        assert get(server.port) == (200, b"Hello, world!")


def test_inherited_fd():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    port = sock.getsockname()[1]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([package_path(), str(HERE)])}
    proc = subprocess.Popen([sys.executable, "-m", "kestrun", "serve", "serve_apps:app", "--fd", str(sock.fileno())],
                            pass_fds=[sock.fileno()], env=env, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stderr is not None
        line = proc.stderr.readline()
        assert f"listening on http://127.0.0.1:{port}" in line
        assert get(port) == (200, b"Hello, world!")
    finally:
        proc.terminate()
        assert proc.wait(TIMEOUT) == 0
        sock.close()


def test_sigint_stops_with_lifespan_shutdown():
    with ServeProcess() as server:
        assert get(server.port)[0] == 200
        assert server.stop(signal.SIGINT) == 0


def test_worker_killed_is_restarted():
    with ServeProcess("serve_apps:app", "--workers", "2", "--no-access-log") as server:
        def pids():
            seen = set()
            for _ in range(40):
                body = get(server.port, "/scope", headers={"Connection": "close"})[1]
                seen.add(json.loads(body)["state"]["started"])
            return seen
        assert wait_for(lambda: len(pids()) == 2, 10)
        before = pids()
        victim = sorted(before)[0]
        os.kill(victim, signal.SIGKILL)
        # The socket is still served while (and after) the worker is replaced.
        assert get(server.port)[0] == 200
        assert wait_for(lambda: (lambda now: len(now) == 2 and victim not in now)(pids()), 15)
    assert "died" in server.log


def test_limit_max_requests_replaces_the_worker():
    with ServeProcess("serve_apps:app", "--workers", "2", "--limit-max-requests", "5", "--no-access-log") as server:
        seen = set()
        failures = 0
        for _ in range(40):
            try:
                seen.add(json.loads(get(server.port, "/scope", headers={"Connection": "close"})[1])["state"]["started"])
            except (ConnectionError, http.client.HTTPException):
                failures += 1
        # 40 requests, 5 per worker: at least 8 workers served them; the socket never went unserved.
        assert len(seen) >= 8 and failures == 0


def test_uds(tmp_path):
    path = str(tmp_path / "k.sock")
    with ServeProcess("serve_apps:app", "--uds", path) as server:
        assert server.url == f"unix:{path}"
        out = subprocess.run(["curl", "-sS", "--max-time", "5", "--unix-socket", path, "http://x/scope"],
                             capture_output=True, timeout=10)
        scope = json.loads(out.stdout)
        assert scope["server"] is None or scope["server"][0] == path


def test_startup_failure_exits_nonzero():
    for args in (["serve_apps:missing"], ["no_such_module_xyz:app"]):
        proc = subprocess.run([sys.executable, "-m", "kestrun", "serve", *args, "--port", "0"],
                              capture_output=True, text=True, timeout=30,
                              env={**os.environ, "PYTHONPATH": os.pathsep.join([package_path(), str(HERE)])})
        assert proc.returncode == 3 and "listening on" not in proc.stderr


def test_factory():
    with ServeProcess("serve_apps:create_app", "--factory") as server:
        assert get(server.port) == (200, b"Hello, world!")


@pytest.mark.skipif(getattr(sys, "_is_gil_enabled", lambda: True)(), reason="--threads needs a free-threaded Python")
def test_threads_share_the_socket():
    with ServeProcess("serve_apps:app", "--threads", "3", "--no-access-log") as server:
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            results = list(pool.map(lambda _: get(server.port, "/slow?ms=50"), range(64)))
        assert all(r == (200, b"slow done") for r in results)
        assert server.stop() == 0
