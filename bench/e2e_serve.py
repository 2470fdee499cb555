"""`kestrun serve` beside other ASGI servers on the same hello application (13-byte body).

HTTP/1.1: `wrk -t1 -c64`; h2c: `h2load -c16 -m10` (servers that speak h2c with prior knowledge).
Each server runs alone with one worker, pinned to one core (taskset); the load tool is pinned to the
other. Every server gets a warm-up run first, then the measured run. One table, ratios against
uvicorn (HTTP/1.1) and hypercorn (h2c), the anchors the goals are stated against, and the server's
CPU time per request (all its processes), which a busy machine disturbs less than req/s.

    python bench/e2e_serve.py [--duration 10] [--rounds 1] [--only kestrun,uvicorn] [--profile]
                              [--baseline DIR]

--rounds N runs every server N times in turn and keeps the best run of each (a shared machine is
noisy). --profile samples the kestrun server with py-spy during one extra HTTP/1.1 run and prints
the functions with the most samples.
"""

from __future__ import annotations

import argparse
import collections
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
PY = sys.executable
APP_DIR = HERE


def servers(port: int) -> dict:
    """name -> (argv, speaks h2c)."""
    granian = ["granian", "--interface", "asgi", "--workers", "1", "--runtime-threads", "1", "--runtime-mode", "st",
               "--no-ws", "--log-level", "warning", "--host", "127.0.0.1", "--port", str(port), "--loop", "uvloop"]
    return {
        "kestrun": ([PY, "-m", "kestrun", "serve", "serve_bench_app:app", "--port", str(port), "--loop", "uvloop",
                     "--no-access-log", "--log-level", "warning", "--lifespan", "off"], True),
        "uvicorn": ([PY, "-m", "uvicorn", "serve_bench_app:app", "--port", str(port), "--loop", "uvloop", "--http",
                     "httptools", "--no-access-log", "--log-level", "warning", "--lifespan", "off"], False),
        "granian": (granian + ["serve_bench_app:app"], False),
        "granian-h2": (granian + ["--http", "2", "serve_bench_app:app"], True),
        "hypercorn": ([PY, "-m", "hypercorn", "serve_bench_app:app", "--bind", f"127.0.0.1:{port}", "--worker-class",
                       "uvloop", "--log-level", "warning"], True),
        "aiohttp": ([PY, str(HERE / "serve_bench_app.py"), str(port)], False),
    }


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_ready(port: int, proc: subprocess.Popen, timeout: float = 20.0) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def pinned(argv: list, core: int) -> list:
    return (["taskset", "-c", str(core)] if shutil.which("taskset") and os.cpu_count() > 1 else []) + argv


def cpu_seconds(pgid: int) -> tuple:
    """(user, system) CPU seconds of every process of the server's process group (workers included)."""
    user = system = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid:
            user += int(fields[11])
            system += int(fields[12])
    tick = os.sysconf("SC_CLK_TCK")
    return user / tick, system / tick


def run_wrk(port: int, duration: int) -> dict:
    out = subprocess.run(pinned(["wrk", "-t1", "-c64", f"-d{duration}s", "--latency", f"http://127.0.0.1:{port}/"], 1),
                         capture_output=True, text=True, timeout=duration + 30).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"rps": rps, "p99_ms": _ms(p99) if p99 else None,
            "errors": (errors.group(1) if errors else "") + (f" non-2xx {non2xx.group(1)}" if non2xx else "")}


def run_h2load(port: int, duration: int) -> dict:
    out = subprocess.run(pinned(["h2load", "-c16", "-m10", "-D", str(duration), "--warm-up-time=1",
                                 f"http://127.0.0.1:{port}/"], 1), capture_output=True, text=True,
                         timeout=duration + 60).stdout
    rps = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
    status = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored", out)
    latency = re.search(r"time for request:\s+([\d.]+)(us|ms|s)\s+([\d.]+)(us|ms|s)\s+([\d.]+)(us|ms|s)", out)
    if rps is None:
        return {"rps": 0.0, "p99_ms": None, "errors": out.strip().splitlines()[-1] if out.strip() else "no output"}
    failed = int(status.group(3)) + int(status.group(4)) if status else 0
    return {"rps": float(rps.group(1)),
            "mean_ms": _ms_of(latency.group(5), latency.group(6)) if latency else None,
            "max_ms": _ms_of(latency.group(3), latency.group(4)) if latency else None,
            "errors": f"{failed} failed" if failed else ""}


def _ms(match) -> float:
    return _ms_of(match.group(1), match.group(2))


def _ms_of(value: str, unit: str) -> float:
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def measure(name: str, argv: list, protocol: str, duration: int, profile: bool = False,
            package_dir: Path = ROOT / "python") -> dict:
    port = free_port()
    argv = [a.replace("{port}", str(port)) for a in argv]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(package_dir), str(APP_DIR)]))
    proc = subprocess.Popen(pinned(argv, 0), cwd=str(APP_DIR), env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        if not wait_ready(port, proc):
            return {"rps": 0.0, "errors": "did not start: " + (proc.stderr.read()[-300:] if proc.poll() is not None else "")}
        run = run_wrk if protocol == "http/1.1" else run_h2load
        run(port, 2)  # warm-up
        if profile:
            return _profile(proc.pid, port, duration)
        before = cpu_seconds(proc.pid)
        result = run(port, duration)
        # CPU per request: what one request costs the server, whatever else the machine was doing.
        after = cpu_seconds(proc.pid)
        used = (after[0] - before[0]) + (after[1] - before[1])
        if result.get("rps"):
            result["cpu_us"] = 1e6 * used / (result["rps"] * duration)
            result["user_us"] = 1e6 * (after[0] - before[0]) / (result["rps"] * duration)
            result["sys_us"] = 1e6 * (after[1] - before[1]) / (result["rps"] * duration)
        return result
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def _profile(pid: int, port: int, duration: int) -> dict:
    if shutil.which("py-spy") is None:
        print("py-spy is not installed: no profile")
        return {}
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "profile.txt"
        spy = subprocess.Popen(["py-spy", "record", "--pid", str(pid), "--native", "--format", "raw", "--rate", "200",
                                "--duration", str(duration), "--output", str(out)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        result = run_wrk(port, duration)
        spy.wait(duration + 30)
        own = collections.Counter()
        total = 0
        if out.exists():
            for line in out.read_text().splitlines():
                stack, _, count = line.rpartition(" ")
                if not count.isdigit():
                    continue
                total += int(count)
                own[stack.split(";")[-1]] += int(count)
        print(f"\nprofile of kestrun serve under wrk ({total} samples, self time):")
        for frame, count in own.most_common(25):
            print(f"  {100 * count / max(total, 1):5.1f}%  {frame}")
        return result


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--only", default="")
    parser.add_argument("--profile", action="store_true")
    parser.add_argument("--baseline", type=Path, default=None,
                        help="a folder holding an earlier kestrun package (with its built module): also run "
                             "as 'kestrun-base', for before/after figures in one run")
    args = parser.parse_args()
    table = servers(0)
    names = [n for n in table if not args.only or n.split("-")[0] in args.only.split(",")]
    if args.baseline is not None and "kestrun" in names:
        names.insert(names.index("kestrun") + 1, "kestrun-base")
    missing = [tool for tool in ("wrk", "h2load") if shutil.which(tool) is None]
    if missing:
        sys.exit(f"missing load tools: {', '.join(missing)}")
    best: dict = {}
    for _ in range(args.rounds):
        for name in names:
            server = "kestrun" if name == "kestrun-base" else name
            h2c = servers(0)[server][1]
            argv = _with_port_placeholder(server)
            package_dir = args.baseline if name == "kestrun-base" else ROOT / "python"
            for protocol in ("http/1.1", "h2c"):
                if protocol == "h2c" and not h2c or protocol == "http/1.1" and name == "granian-h2":
                    continue
                result = measure(name, argv, protocol, args.duration, package_dir=package_dir)
                key = (name, protocol)
                cpu = [r["cpu_us"] for r in (best.get(key, {}), result) if r.get("cpu_us")]
                if key not in best or result.get("rps", 0) > best[key].get("rps", 0):
                    best[key] = result
                if cpu and min(cpu) != best[key].get("cpu_us"):
                    least = min((r for r in (best[key], result) if r.get("cpu_us")), key=lambda r: r["cpu_us"])
                    for field in ("cpu_us", "user_us", "sys_us"):  # the least disturbed round
                        best[key][field] = least.get(field)
                print(f"  {name:10} {protocol:8} {result.get('rps', 0):>10.0f} req/s  {result.get('errors', '')}",
                      flush=True)
    print("\nserver on one core (taskset), load tool on the other; best of", args.rounds, "round(s),",
          args.duration, "s each")
    for protocol, anchor in (("http/1.1", "uvicorn"), ("h2c", "hypercorn")):
        print(f"\n{protocol} ({'wrk -t1 -c64' if protocol == 'http/1.1' else 'h2load -c16 -m10'})")
        base = best.get((anchor, protocol), {}).get("rps")
        print(f"  {'server':12} {'req/s':>10} {'vs ' + anchor:>12} {'CPU us/req (user+sys)':>22} "
              f"{'p99 ms' if protocol == 'http/1.1' else 'mean/max ms':>14}  errors")
        for (name, proto), result in sorted(best.items(), key=lambda kv: -kv[1].get("rps", 0)):
            if proto != protocol:
                continue
            ratio = f"{result['rps'] / base:.2f}x" if base else "-"
            if protocol == "http/1.1":
                lat = f"{result['p99_ms']:.2f}" if result.get("p99_ms") is not None else "-"
            else:
                lat = (f"{result['mean_ms']:.2f}/{result['max_ms']:.1f}" if result.get("mean_ms") is not None else "-")
            cpu = (f"{result['cpu_us']:.1f} ({result['user_us']:.1f}+{result['sys_us']:.1f})"
                   if result.get("cpu_us") else "-")
            print(f"  {name:12} {result.get('rps', 0):>10.0f} {ratio:>12} {cpu:>22} {lat:>14}  {result.get('errors', '')}")
    from chart import RESULTS, write_chart
    groups: dict = {"HTTP/1.1 (wrk -t1 -c64)": {}, "h2c (h2load -c16 -m10)": {}}
    for (name, protocol), result in best.items():
        if result.get("rps"):
            groups["HTTP/1.1 (wrk -t1 -c64)" if protocol == "http/1.1" else "h2c (h2load -c16 -m10)"][name] = result["rps"]
    write_chart(RESULTS / "serve.png", "kestrun serve beside other servers, hello app, server on one core",
                groups, "req/s")
    cpu_groups: dict = {label: {} for label in groups}
    for (name, protocol), result in best.items():
        if result.get("cpu_us"):
            cpu_groups["HTTP/1.1 (wrk -t1 -c64)" if protocol == "http/1.1" else "h2c (h2load -c16 -m10)"][name] = result["cpu_us"]
    write_chart(RESULTS / "serve_cpu.png", "server CPU per request (user + system; lower is better)",
                cpu_groups, "us/request")
    if args.profile:
        measure("kestrun", _with_port_placeholder("kestrun"), "http/1.1", args.duration, profile=True)


def _with_port_placeholder(name: str) -> list:
    """The server's argv with the port left as a placeholder that `measure` fills in."""
    argv, _ = servers(0)[name]
    out = []
    for i, arg in enumerate(argv):
        previous = argv[i - 1] if i else ""
        if previous in ("--port",) and arg == "0":
            out.append("{port}")
        elif previous == "--bind":
            out.append("127.0.0.1:{port}")
        elif name == "aiohttp" and i == len(argv) - 1:
            out.append("{port}")
        else:
            out.append(arg)
    return out


if __name__ == "__main__":
    main()
