"""`kestrun serve --interface wsgi` beside other WSGI servers on the same hello application.

HTTP/1.1 with `wrk -t1 -c64`; every server runs one process pinned to one core, the load tool on the
other (bench/e2e_serve.py's measurement: warm-up, measured run, CPU time per request). Ratios are
against uvicorn's WSGI interface; h2c rows for the servers that speak it.

    python bench/e2e_wsgi.py [--duration 10] [--rounds 1] [--only kestrun,uvicorn]
"""

from __future__ import annotations

import argparse
import shutil
import sys

from e2e_serve import PY, measure

APP = "wsgi_bench_app:app"


def servers() -> dict:
    """name -> (argv with a {port} placeholder, protocols)."""
    return {
        "kestrun": ([PY, "-m", "kestrun", "serve", APP, "--interface", "wsgi", "--port", "{port}", "--loop", "uvloop",
                     "--no-access-log", "--log-level", "warning", "--lifespan", "off"], ("http/1.1", "h2c")),
        "uvicorn": ([PY, "-m", "uvicorn", APP, "--interface", "wsgi", "--port", "{port}", "--loop", "uvloop",
                     "--http", "httptools", "--no-access-log", "--log-level", "warning", "--lifespan", "off"],
                    ("http/1.1",)),
        "granian": (["granian", "--interface", "wsgi", "--workers", "1", "--runtime-threads", "1", "--log-level",
                     "warning", "--host", "127.0.0.1", "--port", "{port}", APP], ("http/1.1",)),
        "gunicorn": ([PY, "-m", "gunicorn", "-k", "gthread", "--threads", "40", "-w", "1", "-b", "127.0.0.1:{port}",
                      "--log-level", "warning", APP], ("http/1.1",)),
    }


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    missing = [tool for tool in ("wrk", "h2load") if shutil.which(tool) is None]
    if missing:
        sys.exit(f"missing load tools: {', '.join(missing)}")
    best: dict = {}
    for _ in range(args.rounds):
        for name, (argv, protocols) in servers().items():
            if args.only and name not in args.only.split(","):
                continue
            for protocol in protocols:
                result = measure(name, argv, protocol, args.duration)
                key = (name, protocol)
                if key not in best or result.get("rps", 0) > best[key].get("rps", 0):
                    best[key] = result
                print(f"  {name:10} {protocol:8} {result.get('rps', 0):>10.0f} req/s  {result.get('errors', '')}",
                      flush=True)
    base = best.get(("uvicorn", "http/1.1"), {}).get("rps")
    print(f"\nWSGI hello, one process on one core; best of {args.rounds} round(s), {args.duration} s each")
    print(f"  {'server':10} {'protocol':8} {'req/s':>10} {'vs uvicorn':>11} {'CPU us/req':>11}  errors")
    for (name, protocol), result in sorted(best.items(), key=lambda kv: -kv[1].get("rps", 0)):
        ratio = f"{result['rps'] / base:.2f}x" if base and protocol == "http/1.1" else "-"
        cpu = f"{result['cpu_us']:.1f}" if result.get("cpu_us") else "-"
        print(f"  {name:10} {protocol:8} {result.get('rps', 0):>10.0f} {ratio:>11} {cpu:>11}  {result.get('errors', '')}")


if __name__ == "__main__":
    main()
