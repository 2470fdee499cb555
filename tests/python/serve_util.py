"""Starts `kestrun serve` in a process of its own on an ephemeral loopback port and stops it by pid."""

import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from client_support import package_path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
TIMEOUT = 10.0
_LISTENING = re.compile(r"listening on (\S+)")


def _importable(name):
    try:
        __import__(name)
    except ImportError:
        return False
    return True


needs_drivers = pytest.mark.skipif(not _importable("kestrun._h1_server"), reason="no HTTP/1 driver yet")
needs_h2 = pytest.mark.skipif(not _importable("kestrun._h2"), reason="no HTTP/2 driver yet")
H2C = pytest.param(["--http2-prior-knowledge"], marks=needs_h2, id="h2c")


def shared_tool(*parts):
    """A tool from the shared folder beside the repository (../shared), or None."""
    for base in (ROOT.parent / "shared", ROOT.parent.parent / "shared"):
        path = base.joinpath(*parts)
        if path.exists():
            return str(path)
    return None


def need_tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"{name} is not installed")
    return path


class ServeProcess:
    """`python -m kestrun serve APP ARGS...`; `url` once the listening line appeared."""

    def __init__(self, app="serve_apps:app", *args, env=None, wait=True):
        environ = dict(os.environ)
        environ["PYTHONPATH"] = os.pathsep.join([package_path(), str(HERE)])
        environ.update(env or {})
        argv = [sys.executable, "-m", "kestrun", "serve", app, *args]
        if "--port" not in args and "--uds" not in args and "--fd" not in args:
            argv += ["--port", "0"]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environ, cwd=str(HERE),
                                     text=True, start_new_session=True)
        self.lines = []
        self.url = None
        self._ready = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if wait:
            self.wait_listening()

    def _read(self):
        assert self.proc.stderr is not None
        for line in self.proc.stderr:
            self.lines.append(line)
            match = _LISTENING.search(line)
            if match and self.url is None:
                self.url = match.group(1)
                self._ready.set()
        self._ready.set()

    def wait_listening(self):
        self._ready.wait(TIMEOUT)
        if self.url is None:
            self.stop()
            raise AssertionError("the server did not start:\n" + self.log)
        return self.url

    @property
    def port(self):
        assert self.url is not None
        return int(self.url.rsplit(":", 1)[1])

    @property
    def log(self):
        return "".join(self.lines)

    def send_signal(self, sig):
        os.kill(self.proc.pid, sig)

    def stop(self, sig=signal.SIGTERM, timeout=TIMEOUT):
        """Stops the server (the pid we started) and returns its exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)  # its own session: the workers go too
                self.proc.wait(timeout)
        self._reader.join(2)
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def wait_for(predicate, timeout=TIMEOUT, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return False
