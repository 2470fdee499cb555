"""End to end over h2c: `h2load -c 16 -m 10 -n 100000` against each server pinned to one core.

Servers, each serving the same 13-byte text/plain response (bench/e2e_h2_apps.py), in one run:
  kestrun     examples/h2_server.py (the HTTP/2 driver on the native state), asyncio and uvloop
  nghttpd     nghttp2's C server, one thread, a docroot file with the same bytes
  hypercorn   the ASGI app, uvloop worker
  granian     one worker, single-threaded runtime, its RSGI interface (fastest) and ASGI
The server runs under `taskset -c 0`, h2load under `taskset -c 1` (one thread). Peers that are not
installed are skipped (`make bench` installs bench/requirements.txt).

  python bench/e2e_h2.py [-n 100000] [--only kestrun,nghttpd]
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
BODY = b"Hello, world!"


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_listening(port: int, proc: subprocess.Popen, deadline: float = 20.0) -> None:
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on {port}")


def servers(docroot: Path):
    py = sys.executable
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), str(ROOT / "python"), str(HERE)]))}
    yield "kestrun (asyncio)", lambda p: [py, str(ROOT / "examples/h2_server.py"), "--port", str(p)], env, "/bench"
    try:
        import uvloop  # noqa: F401

        yield "kestrun (uvloop)", lambda p: [py, str(ROOT / "examples/h2_server.py"), "--uvloop", "--port", str(p)], env, "/bench"
    except ImportError:
        pass
    nghttpd = shutil.which("nghttpd") or ("/usr/sbin/nghttpd" if os.access("/usr/sbin/nghttpd", os.X_OK) else None)
    if nghttpd:
        yield "nghttpd (C)", lambda p: [nghttpd, "--no-tls", "-n", "1", "-d", str(docroot), str(p)], env, "/bench"
    if shutil.which("hypercorn"):
        yield "hypercorn (uvloop)", lambda p: [
            "hypercorn", "--config", "python:e2e_hypercorn", "--bind", f"127.0.0.1:{p}", "e2e_h2_apps:asgi",
        ], env, "/bench"
    if shutil.which("granian"):
        common = ["granian", "--http", "2", "--workers", "1", "--runtime-threads", "1", "--runtime-mode", "st",
                  "--host", "127.0.0.1", "--log-level", "error", "--no-ws"]
        yield "granian (rsgi)", lambda p: [*common, "--interface", "rsgi", "--port", str(p), "e2e_h2_apps:rsgi"], env, "/bench"
        yield "granian (asgi, uvloop)", lambda p: [
            *common, "--interface", "asgi", "--loop", "uvloop", "--port", str(p), "e2e_h2_apps:asgi"
        ], env, "/bench"


def tree_cpu_seconds(pid: int) -> float:
    """User + system CPU time of a process and all its descendants (from /proc)."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0.0
    pending = [pid]
    while pending:
        current = pending.pop()
        try:
            with open(f"/proc/{current}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / ticks
            for tid in os.listdir(f"/proc/{current}/task"):
                with open(f"/proc/{current}/task/{tid}/children") as f:
                    pending.extend(int(child) for child in f.read().split())
        except (FileNotFoundError, ProcessLookupError):
            continue
    return total


def h2load(port: int, path: str, n: int) -> tuple[float, str]:
    out = subprocess.run(
        ["taskset", "-c", "1", "h2load", "-c", "16", "-m", "10", "-n", str(n), f"http://127.0.0.1:{port}{path}"],
        capture_output=True,
        timeout=600,
    ).stdout.decode()
    match = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
    ok = re.search(r"status codes: (\d+) 2xx", out)
    if not match or not ok or int(ok.group(1)) != n:
        raise RuntimeError(f"h2load failed:\n{out}")
    return float(match.group(1)), out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=100000)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    if not shutil.which("h2load"):
        print("h2load is not installed; skipping the end-to-end HTTP/2 benchmark")
        return
    only = [name.strip() for name in args.only.split(",") if name.strip()]
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        docroot = Path(tmp)
        (docroot / "bench").write_bytes(BODY)
        for name, command, env, path in servers(docroot):
            if only and not any(name.startswith(o) for o in only):
                continue
            port = free_port()
            proc = subprocess.Popen(["taskset", "-c", "0", *command(port)], env=env, cwd=HERE,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                wait_listening(port, proc)
                h2load(port, path, min(10000, args.n))  # warm-up
                cpu = tree_cpu_seconds(proc.pid)
                rate, _ = h2load(port, path, args.n)
                cpu = tree_cpu_seconds(proc.pid) - cpu
                results.append((name, rate, cpu / args.n))
                # CPU time per request says what the server costs even when other work shares the core
                print(f"  {name:24} {rate:12,.0f} req/s {cpu / args.n * 1e6:10.1f} us CPU/request", flush=True)
            except RuntimeError as exc:
                print(f"  {name:24} failed: {exc}", flush=True)
            finally:
                if proc.poll() is None:
                    os.kill(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    os.kill(proc.pid, signal.SIGKILL)
                    proc.wait()
    ours = [(rate, cpu) for name, rate, cpu in results if name.startswith("kestrun")]
    if ours:
        best_rate = max(rate for rate, _ in ours)
        best_cpu = min(cpu for _, cpu in ours)
        print(f"\nh2load -c 16 -m 10 -n {args.n}, server on one core; best kestrun {best_rate:,.0f} req/s, "
              f"{best_cpu * 1e6:.1f} us CPU/request")
        print("  ratios: req/s (ours / peer) and CPU per request (peer / ours)")
        for name, rate, cpu in results:
            if not name.startswith("kestrun"):
                print(f"  kestrun vs {name:24} {best_rate / rate:6.2f}x req/s {cpu / best_cpu:6.2f}x CPU")


if __name__ == "__main__":
    main()
