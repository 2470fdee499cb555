"""`kestrun serve` after a flood: rapid reset with reconnects (RFC 9113 section 10.5) against a slow
handler, and many abandoned connections (half a request head, then silence). Neither may leave the
server refusing newcomers, holding handlers, or keeping the memory the attack made it take. The
figures beside other servers are bench/floods.py's; here only the behaviour is checked."""

from __future__ import annotations

import json
import socket
import threading
from pathlib import Path
from typing import Any, Optional

import pytest

from conftest import needs_true_memory_figures
from serve_util import ServeProcess, needs_drivers, needs_h2, wait_for

h2 = pytest.importorskip("h2")
import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402

pytestmark = [needs_drivers, needs_h2]
TIMEOUT = 10.0
RSS_SLACK_KIB = 20 * 1024  # generous: the point is "given back", not a figure (bench/floods.py has those)
LIMIT = 20  # --limit-connections: far below what each attack opens


def new_client() -> Any:
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding=None))
    conn.initiate_connection()
    return conn


def fields(path: str) -> list[tuple[str, str]]:
    return [(":method", "GET"), (":scheme", "http"), (":path", path), (":authority", "good.example")]


def h2_get(port: int, path: str) -> Optional[tuple[int, bytes]]:
    """(status, body) on a fresh connection, or None if the server refused or closed it."""
    conn = new_client()
    conn.send_headers(1, fields(path), end_stream=True)
    status, body = 0, b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
            sock.sendall(conn.data_to_send())
            while chunk := sock.recv(65536):
                for event in conn.receive_data(chunk):
                    if isinstance(event, h2.events.ResponseReceived):
                        status = int(dict(event.headers)[b":status"])
                    elif isinstance(event, h2.events.DataReceived):
                        body += event.data
                        conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                    elif isinstance(event, h2.events.StreamEnded):
                        return status, body
                    elif isinstance(event, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                        return None
                sock.sendall(conn.data_to_send())
    except OSError:
        pass
    return None


def stats(port: int) -> dict:
    answer = h2_get(port, "/stats")
    assert answer is not None and answer[0] == 200
    return json.loads(answer[1])


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def served(port: int) -> bool:
    answer = h2_get(port, "/")
    return answer is not None and answer[0] == 200


def warmed_up(server: ServeProcess) -> tuple[int, int]:
    """(pid, RSS) once a few requests have allocated what later ones reuse."""
    for _ in range(20):
        assert served(server.port)
    seen = stats(server.port)
    return seen["pid"], rss_kib(seen["pid"])


# ---- rapid reset with reconnects ----

def burst(sock: socket.socket, streams: int) -> None:
    """HEADERS and RST_STREAM(CANCEL) for each stream in one write: the classic pattern."""
    conn = new_client()
    for i in range(streams):
        conn.send_headers(2 * i + 1, fields("/slow?stubborn"), end_stream=True)
        conn.reset_stream(2 * i + 1)
    sock.sendall(conn.data_to_send())


def reset_after_start(sock: socket.socket, streams: int) -> None:
    """The requests first, a PING round trip (every handler has started), then the resets: each
    reset now costs the server a running handler, which must be cancelled."""
    conn = new_client()
    for i in range(streams):
        conn.send_headers(2 * i + 1, fields("/slow?stubborn"), end_stream=True)
    conn.ping(b"started!")
    sock.sendall(conn.data_to_send())
    acked = False
    while not acked and (chunk := sock.recv(65536)):
        for event in conn.receive_data(chunk):
            acked = acked or isinstance(event, h2.events.PingAckReceived)
            if isinstance(event, h2.events.ConnectionTerminated):
                return
    for i in range(streams):
        conn.reset_stream(2 * i + 1)
    sock.sendall(conn.data_to_send())


def attack(port: int, pattern, connections: int, streams: int) -> None:
    for _ in range(connections):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
                pattern(sock, streams)
        except OSError:
            pass  # refused at the limit, or closed with GOAWAY mid-write: the attacker goes on


@needs_true_memory_figures
@pytest.mark.parametrize("pattern", [burst, reset_after_start], ids=["reset-in-the-same-write", "reset-after-start"])
def test_rapid_reset_with_reconnects_leaves_nothing_behind(pattern) -> None:
    with ServeProcess("serve_h2_apps:app", "--http", "h2", "--no-access-log", "--limit-connections", str(LIMIT),
                      "--timeout-abandoned", "1") as server:
        pid, before = warmed_up(server)
        tasks_before = stats(server.port)["tasks"]
        attackers = [threading.Thread(target=attack, args=(server.port, pattern, 100, 50)) for _ in range(3)]
        for t in attackers:
            t.start()
        for t in attackers:
            t.join(300)
        # Every stubborn handler is cancelled, every connection left the count, the memory came back.
        assert wait_for(lambda: stats(server.port)["running"] == 0, timeout=60), stats(server.port)
        assert wait_for(lambda: stats(server.port)["tasks"] <= tasks_before, timeout=30), stats(server.port)
        assert served(server.port)
        assert wait_for(lambda: rss_kib(pid) <= before + RSS_SLACK_KIB, timeout=30), (before, rss_kib(pid))
        seen = stats(server.port)
        assert seen["started"] == seen["cancelled"], seen  # none ran on to its end


# ---- abandoned connections ----

HALF_REQUESTS = [
    pytest.param(b"GET / HTTP/1.1\r\nHost: good.example\r\nX-Half: ", id="http1-half-head"),
    pytest.param(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x40\x01\x05",
                 id="h2-half-frame"),
]


@needs_true_memory_figures
@pytest.mark.parametrize("half", HALF_REQUESTS)
def test_abandoned_connections_are_cut_and_newcomers_served(half: bytes) -> None:
    """1,000 connections, fifty times --limit-connections, each sending part of a request and going
    silent. While they hang, the head timeout frees the slots and a newcomer gets through; once the
    attacker closes them, the count and the memory go back where they were."""
    with ServeProcess("serve_h2_apps:app", "--no-access-log", "--limit-connections", str(LIMIT),
                      "--timeout-header-read", "1", "--timeout-keep-alive", "1") as server:
        pid, before = warmed_up(server)
        hanging: list[socket.socket] = []
        try:
            for _ in range(1000):
                try:
                    sock = socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT)
                    sock.sendall(half)
                except OSError:
                    continue  # refused at the limit: the attacker goes on
                hanging.append(sock)
            assert wait_for(lambda: served(server.port), timeout=30), server.log[-3000:]
        finally:
            for sock in hanging:
                sock.close()
        assert wait_for(lambda: all(served(server.port) for _ in range(LIMIT + 5)), timeout=30)
        assert wait_for(lambda: rss_kib(pid) <= before + RSS_SLACK_KIB, timeout=30), (before, rss_kib(pid))


def test_a_frame_trickled_a_byte_at_a_time_is_idleness() -> None:
    """An HTTP/2 slowloris: no stream open, one HEADERS frame sent a byte every 0.3 s. Bytes that
    complete no frame are not activity, so --timeout-keep-alive closes the connection long before
    the frame is whole; otherwise each such peer holds a slot for as long as it likes."""
    trickled = b"\x00\x00\xc8\x01\x04\x00\x00\x00\x01" + b"\x00" * 200  # a 200-byte block, never finished
    with ServeProcess("serve_h2_apps:app", "--http", "h2", "--no-access-log", "--timeout-keep-alive", "1") as server:
        with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
            sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00")
            cut = threading.Event()

            def read_until_closed() -> None:
                while True:
                    try:
                        if not sock.recv(65536):
                            break
                    except socket.timeout:
                        continue  # quiet is not closed
                    except OSError:
                        break
                cut.set()

            reader = threading.Thread(target=read_until_closed, daemon=True)
            reader.start()
            for byte in trickled[:-1]:  # a minute in all: the idle timeout's two rounds are 2 s
                if cut.wait(0.3):
                    break
                try:
                    sock.sendall(bytes((byte,)))
                except OSError:
                    break
            else:
                pytest.fail("the trickling connection was still open when its frame was nearly whole")
            assert cut.wait(TIMEOUT)
