"""kestrun's main job in a few seconds: `kestrun serve` on examples/demo_app.py, fetched over
HTTP/1.1 and h2c (prior knowledge) with curl, and with nghttp when installed.

Starts the server on an ephemeral port of 127.0.0.1, waits for its "listening on" line, runs the
exchanges, prints them, and stops the server with SIGTERM (a graceful stop).
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent
TIMEOUT = 10


def start_server():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE.parent / "python"), str(HERE)]))
    proc = subprocess.Popen([sys.executable, "-m", "kestrun", "serve", "demo_app:app", "--port", "0"],
                            cwd=str(HERE), env=env, stderr=subprocess.PIPE, text=True)
    url: list[str] = []
    ready, log = threading.Event(), []

    def read():
        assert proc.stderr is not None  # stderr=PIPE
        for line in proc.stderr:
            log.append(line)
            match = re.search(r"listening on (\S+)", line)
            if match and not url:
                url.append(match.group(1))
                ready.set()
        ready.set()
    threading.Thread(target=read, daemon=True).start()
    if not ready.wait(TIMEOUT) or not url:
        proc.kill()
        sys.exit("the server did not start:\n" + "".join(log))
    print(log[-1].rstrip())
    return proc, url[0], log


def show(title, command, dump, body):
    print(f"\n-- {title}\n   $ {command}")
    head, _, trailer_text = dump.replace("\r\n", "\n").partition("\n\n")
    for line in head.splitlines():
        print(f"   < {line}")
    for line in body.decode("utf-8", "replace").splitlines()[:8]:
        print(f"   | {line}")
    for line in trailer_text.splitlines():
        if line.strip():
            print(f"   < [trailer] {line}")


def curl(title, url, *args, workdir):
    dump, out = workdir / "dump", workdir / "out"
    argv = ["curl", "-sS", "--max-time", str(TIMEOUT), "-D", str(dump), "-o", str(out), *args, url]
    subprocess.run(argv, check=True, timeout=TIMEOUT * 2)
    shown = " ".join(a if " " not in a else repr(a) for a in ["curl", *args, url])
    show(title, shown, dump.read_text(), out.read_bytes())


def h2_available() -> bool:
    sys.path.insert(0, str(HERE.parent / "python"))
    try:
        import kestrun._h2  # type: ignore[import-not-found,unused-ignore]  # noqa: F401
    except ImportError:
        return False
    return True


def main() -> None:
    if shutil.which("curl") is None:
        sys.exit("the demo needs curl")
    proc, base, log = start_server()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            workdir = Path(tmp)
            (workdir / "upload").write_bytes(b"kestrun echoes this body back, with a checksum trailer.\n")
            protocols = [("--http1.1", "HTTP/1.1")]
            if h2_available():
                protocols.append(("--http2-prior-knowledge", "h2c"))
            else:
                print("\n(no HTTP/2 driver in this build: h2c exchanges skipped)")
            for flag, name in protocols:
                curl(f"{name}: text", f"{base}/", flag, workdir=workdir)
                curl(f"{name}: JSON", f"{base}/json?demo=1", flag, workdir=workdir)
                curl(f"{name}: streamed response", f"{base}/stream", flag, workdir=workdir)
                curl(f"{name}: echo of a posted body, with trailers", f"{base}/echo", flag, "-H", "TE: trailers",
                     "-H", "Content-Type: text/plain", "--data-binary", f"@{workdir / 'upload'}", workdir=workdir)
            if shutil.which("nghttp") and h2_available():
                out = subprocess.run(["nghttp", "-v", "-t", str(TIMEOUT), f"{base}/json"], capture_output=True,
                                     text=True, timeout=TIMEOUT * 2)
                print(f"\n-- nghttp: frames of one h2c request\n   $ nghttp -v {base}/json")
                for line in out.stdout.splitlines():
                    if "PRIORITY" in line or line.strip().startswith(";") or not line.strip():
                        continue  # nghttp's own stream priorities and comments
                    print(f"   {line.strip()}")
    finally:
        proc.send_signal(signal.SIGTERM)
        code = proc.wait(TIMEOUT)
    print(f"\nserver stopped (SIGTERM, exit code {code}); its log:")
    for line in log:
        print(f"   {line.rstrip()}")


if __name__ == "__main__":
    main()
