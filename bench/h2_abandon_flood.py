"""Rapid reset with reconnects against a slow handler, and abandoned connections: kestrun serve beside
granian and hypercorn (h2c prior knowledge), one run.

An attacker connects, opens `--pairs` requests, each HEADERS at once followed by RST_STREAM(CANCEL),
closes, and connects again, for `--seconds`. The handler sleeps 10 s (a slow endpoint) and counts its
starts. Printed per server: handler runs per second during the attack, RSS before / peak / 12 s after
(the server's whole process tree), a second client's latency during the attack, and whether a new
client is served once the attack ended.

    python bench/h2_abandon_flood.py [--seconds 5] [--pairs 100] [--servers kestrun,granian,hypercorn] [--synced] [--package DIR]
"""

from __future__ import annotations

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Optional

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = ROOT / "python"  # --package: another kestrun package to measure
APP = '''
import asyncio, os
runs = 0
async def app(scope, receive, send):
    global runs
    if scope["type"] != "http":
        if scope["type"] == "lifespan":
            while True:
                m = await receive()
                await send({"type": m["type"] + ".complete"})
                if m["type"] == "lifespan.shutdown":
                    return
        return
    if scope["path"] == "/runs":
        body = str(runs).encode()
    elif scope["path"] == "/slow":
        runs += 1
        await asyncio.sleep(10)
        body = b"late"
    else:
        body = b"ok"
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})
'''

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind: int, flags: int, sid: int, payload: bytes) -> bytes:
    return len(payload).to_bytes(3, "big") + bytes((kind, flags)) + sid.to_bytes(4, "big") + payload


def literal(name: bytes, value: bytes) -> bytes:  # RFC 7541 6.2.2, lengths below 127
    return b"\x00" + bytes((len(name),)) + name + bytes((len(value),)) + value


def request_block(path: bytes) -> bytes:
    return b"".join(literal(n, v) for n, v in ((b":method", b"GET"), (b":scheme", b"http"), (b":path", path),
                                                (b":authority", b"bench")))


def attack_bytes(pairs: int, synced: bool) -> tuple[bytes, bytes]:
    """(what to send first, what to send once the server answered our PING: nothing unless `synced`)."""
    block = request_block(b"/slow")
    first = [PREFACE, frame(4, 0, 0, b"")]
    then: list[bytes] = []
    for i in range(pairs):
        sid = 2 * i + 1
        first.append(frame(1, 0x5, sid, block))
        (then if synced else first).append(frame(3, 0, sid, (8).to_bytes(4, "big")))
    if synced:
        first.append(frame(6, 0, 0, b"synced!!"))
    return b"".join(first), b"".join(then)


def h2_get(port: int, path: bytes, timeout: float = 10.0) -> Optional[bytes]:
    """One request on a fresh h2c connection; the DATA payload, or None if refused or no answer."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
            sock.sendall(PREFACE + frame(4, 0, 0, b"") + frame(1, 0x5, 1, request_block(path)))
            buffer = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    return None
                buffer += chunk
                while len(buffer) >= 9:
                    length = int.from_bytes(buffer[:3], "big")
                    if len(buffer) < 9 + length:
                        break
                    kind, flags, sid = buffer[3], buffer[4], int.from_bytes(buffer[5:9], "big") & 0x7FFFFFFF
                    payload, buffer = buffer[9:9 + length], buffer[9 + length:]
                    if kind == 0 and sid == 1:
                        return payload
                    if kind == 4 and not flags & 1:
                        sock.sendall(frame(4, 1, 0, b""))
    except OSError:
        return None


def tree_rss_kib(pid: int) -> int:
    """VmRSS of `pid` and its descendants."""
    pids = [pid]
    try:
        out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True).stdout
        pids += [int(p) for p in out.split()]
    except OSError:
        pass
    total = 0
    for p in pids:
        try:
            for line in Path(f"/proc/{p}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def start(name: str, app_dir: str) -> tuple[subprocess.Popen, int]:
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(2048)
    port = listener.getsockname()[1]
    fd = listener.fileno()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE), app_dir]))
    if name == "kestrun":
        argv = [sys.executable, "-m", "kestrun", "serve", "flood_app:app", "--fd", str(fd), "--http", "h2",
                "--no-access-log", "--log-level", "error"]
        proc = subprocess.Popen(argv, env=env, pass_fds=(fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
    else:
        listener.close()  # granian and hypercorn bind themselves: the port is handed on (bench only)
        if name == "granian":
            argv = ["granian", "--interface", "asgi", "--http", "2", "--host", "127.0.0.1", "--port", str(port),
                    "--no-ws", "--log-level", "error", "flood_app:app"]
        else:
            argv = ["hypercorn", "-b", f"127.0.0.1:{port}", "--log-level", "ERROR", "flood_app:app"]
        proc = subprocess.Popen(argv, env=env, cwd=app_dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
    if name == "kestrun":
        listener.close()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and h2_get(port, b"/", 2.0) != b"ok":
        time.sleep(0.2)
    return proc, port


def runs(port: int) -> int:
    body = h2_get(port, b"/runs")
    return int(body) if body else -1


def attack(port: int, payload: tuple[bytes, bytes], stop: threading.Event) -> None:
    first, then = payload
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as sock:
                sock.sendall(first)
                if then:  # the resets follow once the PING is answered: every handler has started
                    seen = b""
                    while b"\x00\x00\x08\x06\x01" not in seen:
                        chunk = sock.recv(65536)
                        if not chunk:
                            break
                        seen = seen[-16:] + chunk
                    sock.sendall(then)
                sock.settimeout(0.05)
                try:
                    sock.recv(65536)
                except OSError:
                    pass
        except OSError:
            time.sleep(0.01)


settle = 12.0  # seconds after the attack: the 10 s handlers of other servers, kestrun's 5 s abandoned timeout


def measure(name: str, app_dir: str, seconds: float, pairs: int, attackers: int, synced: bool) -> dict:
    proc, port = start(name, app_dir)
    try:
        before = tree_rss_kib(proc.pid)
        runs_before = runs(port)
        stop = threading.Event()
        threads = [threading.Thread(target=attack, args=(port, attack_bytes(pairs, synced), stop)) for _ in range(attackers)]
        started = time.monotonic()
        for t in threads:
            t.start()
        peak = before
        latencies = []
        while time.monotonic() - started < seconds:
            t0 = time.monotonic()
            ok = h2_get(port, b"/", 5.0) == b"ok"
            latencies.append(time.monotonic() - t0 if ok else float("inf"))
            peak = max(peak, tree_rss_kib(proc.pid))
            time.sleep(0.1)
        stop.set()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - started
        runs_after = runs(port)
        time.sleep(settle)
        after = tree_rss_kib(proc.pid)
        served = h2_get(port, b"/") == b"ok"
        latencies.sort()
        return {"server": name, "runs_per_s": (runs_after - runs_before) / elapsed if runs_after >= 0 else -1,
                "rss_before_mb": before / 1024, "rss_peak_mb": peak / 1024, "rss_after_mb": after / 1024,
                "latency_median_ms": latencies[len(latencies) // 2] * 1000 if latencies else -1,
                "latency_max_ms": latencies[-1] * 1000 if latencies else -1, "served_after": served}
    finally:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(proc.pid, signal.SIGKILL)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--pairs", type=int, default=100)
    parser.add_argument("--attackers", type=int, default=2)
    parser.add_argument("--servers", default="kestrun,granian,hypercorn")
    parser.add_argument("--synced", action="store_true",
                        help="reset only after a PING round trip, so that every handler has started")
    parser.add_argument("--package", type=Path, help="the folder holding the kestrun package to measure")
    args = parser.parse_args()
    if args.package is not None:
        global PACKAGE
        PACKAGE = args.package.resolve()
    with tempfile.TemporaryDirectory() as app_dir:
        Path(app_dir, "flood_app.py").write_text(APP)
        rows = []
        for name in args.servers.split(","):
            if name != "kestrun" and shutil.which(name) is None:
                print(f"{name}: not installed, skipped")
                continue
            rows.append(measure(name, app_dir, args.seconds, args.pairs, args.attackers, args.synced))
    print(f"{'server':10} {'runs/s':>8} {'RSS before':>10} {'peak':>8} {'after':>8} {'p50 ms':>8} {'max ms':>8} served")
    for r in rows:
        print(f"{r['server']:10} {r['runs_per_s']:8.0f} {r['rss_before_mb']:10.1f} {r['rss_peak_mb']:8.1f} "
              f"{r['rss_after_mb']:8.1f} {r['latency_median_ms']:8.1f} {r['latency_max_ms']:8.1f} {r['served_after']}")


if __name__ == "__main__":
    main()
