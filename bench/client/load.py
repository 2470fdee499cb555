"""Client load benchmark: kestrun's Client beside aiohttp's and httpx's, in one run.

  python bench/client/load.py            (make bench runs it)

Workloads (server pinned to CPU 0, each client in its own process pinned to CPU 1, uvloop):
  1. 64 concurrent GETs of a 13-byte body over HTTP/1.1 against granian (RSGI, one worker).
  2. The same over h2c against nghttpd (all requests on one connection), when nghttpd is present.
  3. A 1 GiB download over one HTTP/1.1 connection from a loopback sender (bench/client/blast_server.py).
  4. Memory per idle pooled connection: 1000 kept-alive connections, Python heap (tracemalloc) and RSS.
Every client keeps what it receives (the body bytes) and is used in its best configuration: one
session reused, a connection limit of at least the concurrency, uvloop. Each figure is the best of two
turns, the peers taking turns.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
CONCURRENCY = 64
SECONDS = 3.0
WARMUP = 0.5
BODY = b"Hello, world!"


# ---------------------------------------------------------------- clients (run in a child process)

async def run_kestrun(url: str, concurrency: int, seconds: float, h2: bool, cookies: bool = False) -> int:
    import kestrun
    limits = kestrun.Limits(max_connections=concurrency, max_idle_per_host=concurrency)
    async with kestrun.Client(limits=limits, http2_prior_knowledge=h2, proxy=None) as client:
        if cookies:
            # A jar as a logged-in session has it: two cookies for this host, twenty for others.
            for n in range(20):
                client.cookies.set(f"other{n}", "x" * 16, domain=f"site{n}.example")
            client.cookies.set("session", "s" * 32, domain="127.0.0.1")
            client.cookies.set("prefs", "p" * 8, domain="127.0.0.1")

        async def one():
            response = await client.get(url)
            return response.content
        return await drive(one, concurrency, seconds)


async def run_kestrun_cookies(url: str, concurrency: int, seconds: float, h2: bool) -> int:
    return await run_kestrun(url, concurrency, seconds, h2, cookies=True)


async def run_aiohttp(url: str, concurrency: int, seconds: float, h2: bool) -> int:
    import aiohttp
    connector = aiohttp.TCPConnector(limit=concurrency)
    async with aiohttp.ClientSession(connector=connector) as session:
        async def one():
            async with session.get(url) as response:
                return await response.read()
        return await drive(one, concurrency, seconds)


async def run_httpx(url: str, concurrency: int, seconds: float, h2: bool) -> int:
    import httpx
    limits = httpx.Limits(max_connections=concurrency, max_keepalive_connections=concurrency)
    async with httpx.AsyncClient(limits=limits, http1=not h2, http2=h2, trust_env=False) as client:
        async def one():
            response = await client.get(url)
            return response.content
        return await drive(one, concurrency, seconds)


async def drive(one, concurrency: int, seconds: float) -> float:
    """Runs `concurrency` loops of `one()`; returns completed requests per second after a warm-up."""
    loop = asyncio.get_running_loop()
    start = loop.time()
    measure_from = start + WARMUP
    stop_at = measure_from + seconds
    counted = 0

    async def worker():
        nonlocal counted
        while True:
            body = await one()
            assert body == BODY, body[:50]
            now = loop.time()
            if now >= stop_at:
                return
            if now >= measure_from:
                counted += 1

    cpu = time.process_time()
    await asyncio.gather(*(worker() for _ in range(concurrency)))
    cpu = time.process_time() - cpu
    # Requests per second, and the client's CPU time per request (less sensitive to other load).
    return [counted / seconds, cpu / max(counted, 1) * (seconds / (seconds + WARMUP)) * 1e6]


async def download_kestrun(url: str) -> tuple:
    import kestrun
    async with kestrun.Client(proxy=None, timeout=60) as client:
        start = time.perf_counter()
        size = 0
        async with client.stream("GET", url) as response:
            async for piece in response.aiter_bytes():
                size += len(piece)
        return size, time.perf_counter() - start


async def download_aiohttp(url: str) -> tuple:
    import aiohttp
    async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=120)) as session:
        start = time.perf_counter()
        size = 0
        async with session.get(url) as response:
            async for piece in response.content.iter_any():
                size += len(piece)
        return size, time.perf_counter() - start


async def download_httpx(url: str) -> tuple:
    import httpx
    async with httpx.AsyncClient(trust_env=False, timeout=120) as client:
        start = time.perf_counter()
        size = 0
        async with client.stream("GET", url) as response:
            async for piece in response.aiter_raw(1 << 20):
                size += len(piece)
        return size, time.perf_counter() - start


async def idle_memory_kestrun(url: str, count: int) -> dict:
    import tracemalloc
    import kestrun
    limits = kestrun.Limits(max_connections=count, max_idle_per_host=count, idle_expiry=600)
    async with kestrun.Client(limits=limits, proxy=None, timeout=60) as client:
        await client.get(url)  # imports, caches and the first connection outside the measurement
        rss0 = rss_bytes()
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        await asyncio.gather(*(client.get(url) for _ in range(count)))
        heap = tracemalloc.get_traced_memory()[0] - before
        tracemalloc.stop()
        rss = rss_bytes() - rss0
        pooled = sum(len(host.idle) for host in client._pool.hosts.values())
        return {"pooled": pooled, "heap_per_conn": heap / pooled, "rss_per_conn": rss / pooled}


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def child(args) -> None:
    try:
        import uvloop
        uvloop.install()
    except ImportError:
        pass
    if args.mode == "load":
        fn = {"kestrun": run_kestrun, "kestrun+cookies": run_kestrun_cookies, "aiohttp": run_aiohttp,
              "httpx": run_httpx}[args.client]
        result = asyncio.run(fn(args.url, args.concurrency, args.seconds, args.h2))
    elif args.mode == "download":
        fn = {"kestrun": download_kestrun, "aiohttp": download_aiohttp, "httpx": download_httpx}[args.client]
        cpu = time.process_time()
        size, elapsed = asyncio.run(fn(args.url))
        cpu = time.process_time() - cpu
        assert size == 1 << 30, size
        result = [size / elapsed, cpu]  # bytes per second, the client's CPU seconds for the GiB
    else:
        result = asyncio.run(idle_memory_kestrun(args.url, 1000))
    print(json.dumps(result))


# ---------------------------------------------------------------- orchestration

def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_port(port: int, proc, timeout: float = 15.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not start")


def pinned(cpu: int, argv: list) -> list:
    return (["taskset", "-c", str(cpu)] if shutil.which("taskset") and os.cpu_count() > 1 else []) + argv


def start(argv: list, port: int, cwd=None):
    proc = subprocess.Popen(pinned(0, argv), cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port, proc)
    except BaseException:
        stop(proc)
        raise
    return proc


def stop(proc) -> None:
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def measure(mode: str, client: str, url: str, *, h2: bool = False):
    argv = pinned(1, [sys.executable, __file__, "--child", mode, "--client", client, "--url", url,
                      "--concurrency", str(CONCURRENCY), "--seconds", str(SECONDS)] + (["--h2"] if h2 else []))
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        return f"failed: {done.stderr.strip().splitlines()[-1] if done.stderr.strip() else done.returncode}"
    return json.loads(done.stdout.strip().splitlines()[-1])


def best_of(trials: int, mode: str, names: list, url: str, *, h2: bool = False) -> list:
    """Each client measured `trials` times, taking turns (so a burst of other load hits every peer
    alike); the best figure of each is kept."""
    results: dict = {}
    for _ in range(trials):
        for name in names:
            value = measure(mode, name, url, h2=h2)
            kept = results.get(name)
            if kept is None or isinstance(kept, str) or (not isinstance(value, str) and value[0] > kept[0]):
                results[name] = value
    return [(name, results[name]) for name in names]


CHART: dict = {}


def table(title: str, rows: list, unit: str, fmt, cpu_unit: str, cpu_fmt) -> None:
    """Rows of (name, [figure, client CPU]) or (name, "failed: ..."); ratios against the first row."""
    CHART.setdefault(unit, {})[title.split(",")[0] if "GiB" in title else title.split("(")[-1].rstrip(")")] = {
        name: value[0] / (1e9 if unit == "GB/s" else 1) for name, value in rows if not isinstance(value, str)}
    print(f"\n{title}")
    ours = rows[0][1]
    for name, value in rows:
        if isinstance(value, str):
            print(f"  {name:24} {value}")
            continue
        figure, cpu = value
        ratio = ""
        if name != rows[0][0] and not isinstance(ours, str):
            ratio = f"kestrun {ours[0] / figure:.2f}x the throughput, {cpu / ours[1]:.2f}x less CPU"
        print(f"  {name:24} {fmt(figure):>10} {unit:6} client CPU {cpu_fmt(cpu):>9} {cpu_unit:12} {ratio}")


def main(quick: bool = False) -> None:
    """`quick`: the HTTP/1.1 load only, one turn each, with kestrun also run with a cookie jar."""
    print("client benchmark: server on CPU 0, client on CPU 1 (figures are noisy while other work runs)")
    peers = ["kestrun", "aiohttp", "httpx"]
    if quick:
        peers = ["kestrun", "kestrun+cookies", "aiohttp"]

    if shutil.which("granian"):
        port = free_port()
        server = start(["granian", "--interface", "rsgi", "--http", "1", "--host", "127.0.0.1",
                        "--port", str(port), "--workers", "1", "--runtime-threads", "1",
                        "--no-ws", "app_rsgi:app"], port, cwd=HERE)
        try:
            url = f"http://127.0.0.1:{port}/"
            rows = best_of(1 if quick else 2, "load", peers, url)
        finally:
            stop(server)
        table(f"{CONCURRENCY} concurrent GETs, 13-byte body, HTTP/1.1 (granian)", rows, "req/s",
              lambda v: f"{v:,.0f}", "us/request", lambda v: f"{v:.1f}")
    else:
        print("\n(granian not installed: HTTP/1.1 load skipped)")
    if quick:
        return

    if shutil.which("nghttpd"):
        port = free_port()
        docroot = tempfile.mkdtemp()
        Path(docroot, "index.html").write_bytes(BODY)
        server = start(["nghttpd", "--no-tls", "-d", docroot, str(port)], port)
        try:
            url = f"http://127.0.0.1:{port}/index.html"
            rows = [(f"{name} (h2c)", value) for name, value in best_of(2, "load", ["kestrun", "httpx"], url, h2=True)]
        finally:
            stop(server)
            shutil.rmtree(docroot, ignore_errors=True)
        table(f"{CONCURRENCY} concurrent GETs, 13-byte body, HTTP/2 prior knowledge (nghttpd)", rows, "req/s",
              lambda v: f"{v:,.0f}", "us/request", lambda v: f"{v:.1f}")

    port = free_port()
    server = start([sys.executable, str(HERE / "blast_server.py"), str(port)], port)
    try:
        url = f"http://127.0.0.1:{port}/bytes/{1 << 30}"
        rows = best_of(2, "download", peers, url)
        table("1 GiB download over one HTTP/1.1 connection", rows, "GB/s", lambda v: f"{v / 1e9:.2f}",
              "s per GiB", lambda v: f"{v:.2f}")
        memory = measure("memory", "kestrun", f"http://127.0.0.1:{port}/")
        if isinstance(memory, dict):
            print(f"\nidle pooled HTTP/1.1 connections ({memory['pooled']}): "
                  f"{memory['heap_per_conn']:,.0f} bytes of Python heap and "
                  f"{memory['rss_per_conn']:,.0f} bytes of RSS per connection")
        else:
            print(f"\nidle connection memory: {memory}")
    finally:
        stop(server)
    sys.path.insert(0, str(HERE.parent))
    from chart import RESULTS, write_chart
    if CHART.get("req/s"):
        write_chart(RESULTS / "client_load.png", "64 concurrent GETs (server named below each group)",
                    CHART["req/s"], "req/s")
    if CHART.get("GB/s"):
        write_chart(RESULTS / "client_download.png", "1 GiB download over one HTTP/1.1 connection",
                    CHART["GB/s"], "GB/s")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--child")
    parser.add_argument("--client")
    parser.add_argument("--url")
    parser.add_argument("--concurrency", type=int, default=CONCURRENCY)
    parser.add_argument("--seconds", type=float, default=SECONDS)
    parser.add_argument("--h2", action="store_true")
    parser.add_argument("--quick", action="store_true", help="the HTTP/1.1 load only, one turn each")
    args = parser.parse_args()
    if args.child:
        args.mode = args.child
        child(args)
    else:
        main(quick=args.quick)
