"""WebSocket echo beside its peers: messages per second, server side and client side, and memory per
idle connection.

    python bench/ws_echo.py [--seconds 2] [--only-servers | --only-clients | --only-memory]

Servers: `kestrun serve`, uvicorn (uvloop; its "websockets" and "websockets-sansio" protocols), granian (ASGI) and picows (its own echo,
the ceiling), each with the same ASGI echo application (bench/ws_echo_app.py), loaded by picows
clients in a process of their own: 1 and 64 connections, 16 B, 1 KiB and 64 KiB binary messages,
each connection sending its next message when the echo of the last one arrived.

Clients: kestrun's `client.websocket()`, aiohttp, websockets and picows against one picows echo
server, one connection, the same message sizes.

Memory: the server's resident set growth per idle WebSocket connection (500 connections), kestrun
beside uvicorn.

No compression anywhere (picows does not speak permessage-deflate), no TLS, loopback only. The
machine's other load falls on all peers alike within one run; compare the ratios, not the figures.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "python"))
SIZES = (16, 1024, 65536)
CONNECTIONS = (1, 64)


def _loop_run(coroutine):
    try:
        import uvloop
    except ImportError:
        return asyncio.run(coroutine)
    return uvloop.run(coroutine)


# ---- the load generator (a process of its own) ----

async def _load(url: str, connections: int, size: int, seconds: float) -> int:
    from picows import WSListener, WSMsgType, ws_connect

    payload = os.urandom(size)
    counts = [0]
    stop = [False]

    class Echo(WSListener):
        def on_ws_connected(self, transport) -> None:
            self.transport = transport

        def on_ws_frame(self, transport, frame) -> None:
            if frame.msg_type == WSMsgType.BINARY and frame.fin:
                counts[0] += 1
                if not stop[0]:
                    transport.send(WSMsgType.BINARY, payload)

    pairs = [await ws_connect(Echo, url, max_frame_size=1 << 24) for _ in range(connections)]
    await asyncio.sleep(0.2)
    for transport, _ in pairs:
        transport.send(WSMsgType.BINARY, payload)
    await asyncio.sleep(seconds / 4)  # warm-up
    start_count, start = counts[0], time.perf_counter()
    await asyncio.sleep(seconds)
    done, elapsed = counts[0] - start_count, time.perf_counter() - start
    stop[0] = True
    for transport, _ in pairs:
        transport.send_close()
        transport.disconnect()
    return int(done / elapsed)


def _run_load(url: str, connections: int, size: int, seconds: float) -> int:
    out = subprocess.run([sys.executable, __file__, "--load", url, str(connections), str(size), str(seconds)],
                         capture_output=True, text=True, timeout=seconds * 4 + 60)
    if out.returncode != 0:
        raise RuntimeError(out.stderr[-2000:])
    return int(out.stdout.split()[-1])


# ---- servers ----

def _listening_socket() -> socket.socket:
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(1024)
    return sock


def _wait_port(port: int, proc: subprocess.Popen, timeout: float = 20.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[:4]} exited: {proc.stderr.read()[-2000:] if proc.stderr else ''}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("the server did not start")


def _env() -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "python"), str(HERE)])
    return env


def start_server(name: str) -> tuple[subprocess.Popen, str]:
    """Starts one server on an ephemeral port; (process, ws:// URL)."""
    sock = _listening_socket()
    port = sock.getsockname()[1]
    fd = sock.fileno()
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.PIPE, "text": True}
    if name == "kestrun":
        argv = [sys.executable, "-m", "kestrun", "serve", "ws_echo_app:app", "--fd", str(fd), "--no-access-log",
                "--log-level", "warning", "--lifespan", "off", "--ws-ping-interval", "0"]
    elif name.startswith("uvicorn"):
        impl = "websockets-sansio" if name == "uvicorn-sansio" else "websockets"
        argv = [sys.executable, "-m", "uvicorn", "ws_echo_app:app", "--fd", str(fd), "--ws", impl,
                "--loop", "uvloop", "--no-access-log", "--log-level", "warning", "--lifespan", "off",
                "--ws-ping-interval", "0"]
    elif name == "granian":
        # granian binds by itself: hand it the port of a socket closed just before (a benchmark, not a test).
        sock.close()
        argv = [shutil.which("granian") or "granian", "--interface", "asgi", "--host", "127.0.0.1", "--port",
                str(port), "--loop", "uvloop", "--no-access-log", "--log-level", "warning", "ws_echo_app:app"]
    elif name == "picows":
        argv = [sys.executable, __file__, "--serve-picows", str(fd)]
    else:
        raise ValueError(name)
    proc = subprocess.Popen(argv, cwd=str(HERE), env=_env(), pass_fds=(fd,) if name != "granian" else (), **quiet)
    if name != "granian":
        sock.close()
    _wait_port(port, proc)
    return proc, f"ws://127.0.0.1:{port}/echo"


def stop_server(proc: subprocess.Popen) -> None:
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


async def _serve_picows(fd: int) -> None:
    from picows import WSListener, WSMsgType, ws_create_server

    class Echo(WSListener):
        def on_ws_frame(self, transport, frame) -> None:
            if frame.msg_type == WSMsgType.CLOSE:
                transport.send_close(frame.get_close_code())
                transport.disconnect()
            elif frame.msg_type in (WSMsgType.BINARY, WSMsgType.TEXT):
                transport.send(frame.msg_type, frame.get_payload_as_bytes())

    sock = socket.socket(fileno=fd)
    server = await ws_create_server(lambda request: Echo(), sock=sock, max_frame_size=1 << 24)
    await server.serve_forever()


def _server_available(name: str) -> bool:
    modules = {"kestrun": "kestrun._kestrun", "uvicorn": "uvicorn", "uvicorn-sansio": "uvicorn", "granian": "granian",
               "picows": "picows"}
    try:
        __import__(modules[name])
    except ImportError:
        return False
    return True


def bench_servers(seconds: float) -> None:
    names = [n for n in ("kestrun", "uvicorn", "uvicorn-sansio", "granian", "picows") if _server_available(n)]
    results: dict = {}
    for name in names:
        proc, url = start_server(name)
        try:
            for connections in CONNECTIONS:
                for size in SIZES:
                    try:
                        results[name, connections, size] = _run_load(url, connections, size, seconds)
                    except Exception as exc:  # noqa: BLE001 - a peer that fails a cell is reported, not fatal
                        print(f"  {name} {connections}x{size}: failed: {exc}", file=sys.stderr)
        finally:
            stop_server(proc)
    print("\nServer echo, messages/s (load: picows clients in another process)")
    print(f"{'conns':>5} {'size':>6} " + " ".join(f"{n:>10}" for n in names) + "   kestrun vs " +
          ", ".join(n for n in names if n != "kestrun"))
    for connections in CONNECTIONS:
        for size in SIZES:
            row = [results.get((n, connections, size)) for n in names]
            ours = results.get(("kestrun", connections, size))
            ratios = [f"{ours / results[n, connections, size]:.2f}x" if ours and results.get((n, connections, size))
                      else "-" for n in names if n != "kestrun"]
            print(f"{connections:>5} {size:>6} " + " ".join(f"{v if v is not None else '-':>10}" for v in row)
                  + "   " + ", ".join(ratios))


# ---- clients ----

async def _client_kestrun(url: str, payload: bytes, seconds: float) -> int:
    import kestrun
    async with kestrun.Client() as client:
        async with client.websocket(url, compression=False, max_size=1 << 24, ping_interval=None) as ws:
            return await _timed(lambda: ws.send_bytes(payload), ws.receive, seconds)


async def _client_aiohttp(url: str, payload: bytes, seconds: float) -> int:
    import aiohttp
    async with aiohttp.ClientSession() as session:
        async with session.ws_connect(url, compress=0, max_msg_size=0, autoping=True) as ws:
            return await _timed(lambda: ws.send_bytes(payload), ws.receive, seconds)


async def _client_websockets(url: str, payload: bytes, seconds: float) -> int:
    from websockets.asyncio.client import connect
    async with connect(url, compression=None, max_size=None, ping_interval=None) as ws:
        return await _timed(lambda: ws.send(payload), ws.recv, seconds)


async def _client_picows(url: str, payload: bytes, seconds: float) -> int:
    from picows import WSListener, WSMsgType, ws_connect

    loop = asyncio.get_running_loop()
    counts = [0]
    deadline = [0.0]
    finished = loop.create_future()

    class Echo(WSListener):
        def on_ws_frame(self, transport, frame) -> None:
            if frame.msg_type == WSMsgType.BINARY:
                counts[0] += 1
                if time.perf_counter() < deadline[0]:
                    transport.send(WSMsgType.BINARY, payload)
                elif not finished.done():
                    finished.set_result(None)

    transport, _ = await ws_connect(Echo, url, max_frame_size=1 << 24)
    deadline[0] = time.perf_counter() + seconds
    start = time.perf_counter()
    transport.send(WSMsgType.BINARY, payload)
    await finished
    elapsed = time.perf_counter() - start
    transport.send_close()
    transport.disconnect()
    return int(counts[0] / elapsed)


async def _timed(send, receive, seconds: float) -> int:
    for _ in range(50):  # warm-up
        await send()
        await receive()
    count = 0
    start = time.perf_counter()
    deadline = start + seconds
    while True:
        await send()
        await receive()
        count += 1
        if count % 64 == 0 and time.perf_counter() >= deadline:
            break
    return int(count / (time.perf_counter() - start))


CLIENTS = {"kestrun": _client_kestrun, "aiohttp": _client_aiohttp, "websockets": _client_websockets,
           "picows": _client_picows}


def bench_clients(seconds: float) -> None:
    proc, url = start_server("picows")
    results: dict = {}
    try:
        for size in SIZES:
            payload = os.urandom(size)
            for name, fn in CLIENTS.items():
                try:
                    results[name, size] = _loop_run(fn(url, payload, seconds))
                except Exception as exc:  # noqa: BLE001
                    print(f"  client {name} {size}: failed: {exc!r}", file=sys.stderr)
    finally:
        stop_server(proc)
    names = list(CLIENTS)
    print("\nClient echo against a picows server, one connection, messages/s")
    print(f"{'size':>6} " + " ".join(f"{n:>10}" for n in names) + "   kestrun vs " +
          ", ".join(n for n in names if n != "kestrun"))
    for size in SIZES:
        ours = results.get(("kestrun", size))
        ratios = [f"{ours / results[n, size]:.2f}x" if ours and results.get((n, size)) else "-"
                  for n in names if n != "kestrun"]
        print(f"{size:>6} " + " ".join(f"{results.get((n, size), '-'):>10}" for n in names) + "   " + ", ".join(ratios))


# ---- memory per idle connection ----

def _rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def _hold_idle(url: str, count: int, pid: int) -> float:
    from picows import WSListener, ws_connect

    await ws_connect(WSListener, url)  # the first one pays for lazily loaded code
    await asyncio.sleep(0.5)
    before = _rss_kib(pid)
    pairs = []
    for _ in range(count):
        pairs.append(await ws_connect(WSListener, url))
    await asyncio.sleep(1.0)
    after = _rss_kib(pid)
    for transport, _ in pairs:
        transport.disconnect()
    return (after - before) * 1024 / count


def bench_memory(count: int = 500) -> None:
    print(f"\nServer memory per idle WebSocket connection ({count} connections, RSS growth)")
    for name in ("kestrun", "uvicorn"):
        if not _server_available(name):
            continue
        proc, url = start_server(name)
        try:
            per = _loop_run(_hold_idle(url, count, proc.pid))
            print(f"  {name:>8}: {per / 1024:.1f} KiB")
        finally:
            stop_server(proc)


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--load":
        url, connections, size, seconds = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
        print(_loop_run(_load(url, connections, size, seconds)))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--serve-picows":
        _loop_run(_serve_picows(int(sys.argv[2])))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="measured seconds per cell (default 2)")
    only = parser.add_mutually_exclusive_group()
    only.add_argument("--only-servers", action="store_true")
    only.add_argument("--only-clients", action="store_true")
    only.add_argument("--only-memory", action="store_true")
    args = parser.parse_args()
    everything = not (args.only_servers or args.only_clients or args.only_memory)
    if everything or args.only_servers:
        bench_servers(args.seconds)
    if everything or args.only_clients:
        bench_clients(args.seconds)
    if everything or args.only_memory:
        bench_memory()


if __name__ == "__main__":
    main()
