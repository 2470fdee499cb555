"""End to end: `wrk -t1 -c64 -d10` against the same "hello" response from kestrun and its peers.

Each server runs alone, pinned to one core (taskset), with wrk pinned to another; every server gets
a warm-up run first. Servers: the example server (examples/h1_server.py, on the HTTP/1 server driver)
on uvloop and on the default loop, `kestrun serve` with the same bare ASGI application the ASGI peers
run, uvicorn (httptools + uvloop), granian (its native interface and
ASGI, one single-threaded runtime) and aiohttp's low-level server on uvloop; all answer
GET /hello-world with 200, text/plain, "Hello, world!" (bench/e2e_apps.py).

    python bench/e2e_h1_server.py [--duration 10] [--rounds 1] [--only kestrun,uvicorn] [--profile]
                                  [--python /path/to/python3.12]

--rounds N runs the servers N times in turn and reports each one's best and median, which helps on a
shared, noisy machine. --profile samples the kestrun server with py-spy (native frames included)
during its measured run and prints the functions with the most samples.
"""

from __future__ import annotations

import argparse
import collections
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
PY = sys.executable
PATH = "/hello-world"


EXTRA_PYTHONS: list[str] = []  # --python: the example server on other interpreters too


def servers(port: int) -> dict[str, list[str]]:
    example = str(ROOT / "examples" / "h1_server.py")
    extra = {}
    for python in EXTRA_PYTHONS:
        version = subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                 capture_output=True, text=True).stdout.strip()
        extra[f"kestrun (uvloop, {version})"] = [python, example, "--port", str(port), "--uvloop"]
    granian = ["granian", "--workers", "1", "--runtime-threads", "1", "--runtime-mode", "st", "--no-access-log",
               "--log-level", "warning", "--host", "127.0.0.1", "--port", str(port), "--loop", "uvloop"]
    return {
        "kestrun (uvloop)": [PY, example, "--port", str(port), "--uvloop"],
        "kestrun (asyncio)": [PY, example, "--port", str(port)],
        **extra,
        "kestrun serve (ASGI, uvloop)": [PY, "-m", "kestrun", "serve", "e2e_apps:asgi_hello", "--port", str(port),
                                        "--loop", "uvloop", "--no-access-log", "--log-level", "warning"],
        "uvicorn (httptools+uvloop)": [PY, "-m", "uvicorn", "e2e_apps:asgi_hello", "--port", str(port), "--loop",
                                       "uvloop", "--http", "httptools", "--no-access-log", "--log-level", "warning"],
        "granian (rsgi)": granian + ["--interface", "rsgi", "e2e_apps:rsgi_hello"],
        "granian (asgi)": granian + ["--interface", "asgi", "e2e_apps:asgi_hello"],
        "aiohttp (uvloop)": [PY, str(HERE / "e2e_apps.py"), str(port)],
    }


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_ready(port: int, proc: subprocess.Popen, timeout: float = 15.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1.0) as sock:
                sock.sendall(f"GET {PATH} HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n".encode())
                if sock.recv(65536).startswith(b"HTTP/1.1 200"):
                    return
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError("server did not answer")


def wrk(port: int, duration: float, cpu: str) -> dict:
    cmd = ["taskset", "-c", cpu, "wrk", "-t1", "-c64", f"-d{duration:g}", "--latency", f"http://127.0.0.1:{port}{PATH}"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    p50 = re.search(r"^\s+50%\s+(\S+)", out, re.M)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    return {"rps": rps, "errors": errors.group(1) if errors else "", "non2xx": int(non2xx.group(1)) if non2xx else 0,
            "p50": p50.group(1) if p50 else "?", "p99": p99.group(1) if p99 else "?"}


def profile_top(collapsed: Path, count: int = 25) -> None:
    """Prints the leaf frames with the most samples from py-spy's collapsed stacks."""
    own = collections.Counter()
    total = 0
    for line in collapsed.read_text().splitlines():
        stack, _, samples = line.rpartition(" ")
        if not samples.isdigit():
            continue
        total += int(samples)
        own[stack.split(";")[-1]] += int(samples)
    print(f"\n   py-spy: {total} samples; leaf frames with the most samples:")
    for frame, samples in own.most_common(count):
        print(f"   {100 * samples / max(total, 1):5.1f}%  {frame[:150]}")


def run_one(name: str, duration: float, server_cpu: str, client_cpu: str, profile: bool) -> dict:
    port = free_port()
    cmd = servers(port)[name]
    if cmd[0] == "granian" and shutil.which("granian") is None:
        raise RuntimeError("granian is not installed")
    paths = [str(ROOT / "python"), str(HERE)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(paths)}
    proc = subprocess.Popen(["taskset", "-c", server_cpu, *cmd], cwd=HERE, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        wait_ready(port, proc)
        wrk(port, 2, client_cpu)  # warm-up
        spy = None
        if profile:
            out = Path(tempfile.mkdtemp(prefix="kestrun-prof-")) / "stacks.txt"
            spy = subprocess.Popen(["py-spy", "record", "--native", "--format", "raw", "--rate", "499",
                                    "-d", str(int(duration)), "-o", str(out), "-p", str(proc.pid)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        result = wrk(port, duration, client_cpu)
        if spy is not None:
            spy.wait(60)
            if out.exists():
                profile_top(out)
        return result
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=float, default=10)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--only", default="", help="comma-separated name prefixes")
    parser.add_argument("--server-cpu", default="1")
    parser.add_argument("--client-cpu", default="0")
    parser.add_argument("--profile", action="store_true", help="py-spy the kestrun (uvloop) server")
    parser.add_argument("--python", action="append", default=[],
                        help="also run the example server on this interpreter (needs its build of the module)")
    args = parser.parse_args(argv)
    EXTRA_PYTHONS.extend(args.python)
    if shutil.which("wrk") is None or shutil.which("taskset") is None:
        print("e2e_h1_server: wrk and taskset are needed; skipped")
        return 0
    names = list(servers(0))
    if args.only:
        prefixes = [p.strip() for p in args.only.split(",")]
        names = [n for n in names if any(n.startswith(p) for p in prefixes)]
    print(f"wrk -t1 -c64 -d{args.duration:g} GET {PATH}; server on cpu {args.server_cpu}, wrk on cpu "
          f"{args.client_cpu}; {args.rounds} round(s); load average {os.getloadavg()[0]:.2f}")
    results: dict[str, list[dict]] = {n: [] for n in names}
    for _ in range(args.rounds):
        for name in names:
            try:
                results[name].append(run_one(name, args.duration, args.server_cpu, args.client_cpu,
                                             args.profile and name == "kestrun (uvloop)"))
            except Exception as exc:  # noqa: BLE001 - a missing peer is reported, not fatal
                print(f"   {name}: {exc}")
    best = {n: max(r["rps"] for r in rs) for n, rs in results.items() if rs}
    base = best.get("uvicorn (httptools+uvloop)")
    print(f"\n{'server':30} {'best req/s':>11} {'median':>9} {'vs uvicorn':>10} {'p50':>8} {'p99':>8}  errors")
    for name, rs in results.items():
        if not rs:
            continue
        top = max(rs, key=lambda r: r["rps"])
        ratio = f"{best[name] / base:9.2f}x" if base else "       -"
        errors = ", ".join(filter(None, [top["errors"], f"non-2xx {top['non2xx']}" if top["non2xx"] else ""]))
        print(f"{name:30} {best[name]:11.0f} {statistics.median(r['rps'] for r in rs):9.0f} {ratio:>10} "
              f"{top['p50']:>8} {top['p99']:>8}  {errors or '-'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
