"""Client cost per request, as a figure a busy machine cannot disturb: instructions (callgrind).

  python bench/client/cost.py                       this tree
  python bench/client/cost.py --tree /tmp/base      another checkout's python/ (a baseline)
  python bench/client/cost.py --cpu                 CPU time per request instead (no valgrind)

A trivial HTTP/1.1 server runs in its own process (not measured). The client process runs under
`valgrind --tool=callgrind` twice, with W and W+N requests; the difference over N is what one
request costs the client, start-up, imports and connection set-up cancelling out. Workloads:
  plain      GET, 13-byte body
  cookies    GET with a jar as a logged-in session has it (two cookies for the host, twenty others)
  identity   GET answered with "Content-Encoding: identity" and "Vary: Accept-Encoding" (compression
             negotiated, not used)
each sequential (one request at a time) and 64 at once.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any, Optional

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
BODY = b"Hello, world!"
RESPONSES = {
    b"/plain": b"HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 13\r\n\r\n" + BODY,
    b"/identity": (b"HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-encoding: identity\r\n"
                   b"vary: Accept-Encoding\r\ncontent-length: 13\r\n\r\n" + BODY),
}
WORKLOADS = {"plain": "/plain", "cookies": "/plain", "identity": "/identity"}


# ---------------------------------------------------------------- the server (its own process)

class _Server(asyncio.Protocol):
    def connection_made(self, transport: Any) -> None:
        self.transport = transport
        self.buffer = b""

    def data_received(self, data: bytes) -> None:
        self.buffer += data
        while (end := self.buffer.find(b"\r\n\r\n")) >= 0:
            head, self.buffer = self.buffer[:end], self.buffer[end + 4:]
            path = head.split(b" ", 2)[1]
            self.transport.write(RESPONSES.get(path, RESPONSES[b"/plain"]))


async def serve() -> None:
    loop = asyncio.get_running_loop()
    server = await loop.create_server(_Server, "127.0.0.1", 0, backlog=1024)
    print(server.sockets[0].getsockname()[1], flush=True)
    await loop.run_in_executor(None, sys.stdin.read)  # until the parent closes our stdin


# ---------------------------------------------------------------- the client (measured)

async def client(url: str, requests: int, concurrency: int, cookies: bool) -> float:
    import time
    import kestrun
    limits = kestrun.Limits(max_connections=max(concurrency, 1), max_idle_per_host=max(concurrency, 1))
    async with kestrun.Client(limits=limits, proxy=None) as http:
        if cookies:
            for n in range(20):
                http.cookies.set(f"other{n}", "x" * 16, domain=f"site{n}.example")
            http.cookies.set("session", "s" * 32, domain="127.0.0.1")
            http.cookies.set("prefs", "p" * 8, domain="127.0.0.1")
        left = requests

        async def worker() -> None:
            nonlocal left
            while left > 0:
                left -= 1
                response = await http.get(url)
                assert response.content == BODY, response.content

        started = time.process_time()
        await asyncio.gather(*(worker() for _ in range(concurrency)))
        return time.process_time() - started


def run_client(args: argparse.Namespace) -> None:
    try:
        import uvloop
        runner: Any = uvloop.run
    except ImportError:
        runner = asyncio.run
    cpu = runner(client(args.url, args.requests, args.concurrency, args.cookies))
    print(cpu)


# ---------------------------------------------------------------- the driver

def instructions(out_file: str) -> int:
    text = Path(out_file).read_text()
    found = re.search(r"^(?:summary|totals):\s*(\d+)", text, re.M)
    if found is None:
        raise RuntimeError(f"no instruction total in {out_file}")
    return int(found.group(1))


def measure(tree: Path, url: str, requests: int, concurrency: int, cookies: bool, cpu: bool) -> float:
    """Instructions (or CPU microseconds) per request."""
    env = dict(os.environ, PYTHONPATH=str(tree / "python"))
    argv = [sys.executable, str(Path(__file__).resolve()), "--client", url, "--concurrency", str(concurrency)]
    if cookies:
        argv.append("--cookies")
    if cpu:
        output = subprocess.run(argv + ["--requests", str(requests)], env=env, check=True,
                                capture_output=True, text=True).stdout
        return float(output.split()[-1]) * 1e6 / requests
    warm = max(200, 4 * concurrency)
    totals = []
    with tempfile.TemporaryDirectory() as scratch:
        for count in (warm, warm + requests):
            out = os.path.join(scratch, f"cg.{count}")
            subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + argv
                           + ["--requests", str(count)], env=env, check=True, capture_output=True)
            totals.append(instructions(out))
    return (totals[1] - totals[0]) / requests


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tree", type=Path, default=ROOT, help="checkout whose python/ is measured")
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--concurrency", type=int, default=None, help="one mode only (default: 1 and 64)")
    parser.add_argument("--workloads", default=",".join(WORKLOADS))
    parser.add_argument("--cpu", action="store_true", help="CPU time per request, not instructions")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--client", metavar="URL", dest="url", help=argparse.SUPPRESS)
    parser.add_argument("--cookies", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        asyncio.run(serve())
        return
    if args.url:
        run_client(args)
        return
    server = subprocess.Popen([sys.executable, str(Path(__file__).resolve()), "--serve"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout is not None
        port = int(server.stdout.readline())
        modes = [args.concurrency] if args.concurrency else [1, 64]
        unit = "CPU us/request" if args.cpu else "instructions/request"
        print(f"{args.tree}: {unit}, {args.requests} requests")
        for name in args.workloads.split(","):
            row = []
            for concurrency in modes:
                url = f"http://127.0.0.1:{port}{WORKLOADS[name]}"
                try:
                    value: Optional[float] = measure(args.tree, url, args.requests, concurrency,
                                                     name == "cookies", args.cpu)
                except subprocess.CalledProcessError:
                    value = None  # this tree's client lacks what the workload needs
                row.append("n/a" if value is None else f"{value:,.0f}" if not args.cpu else f"{value:.1f}")
            print(f"  {name:10s} " + "  ".join(f"c={c}: {v:>12s}" for c, v in zip(modes, row)), flush=True)
    finally:
        assert server.stdin is not None
        server.stdin.close()
        server.wait(timeout=30)


if __name__ == "__main__":
    main()
