"""Starlette and FastAPI applications, unchanged, under `kestrun serve`; and the gunicorn worker."""

import json
import os
import shutil
import signal
import subprocess
import sys

import pytest

from client_support import package_path
from serve_util import H2C, HERE, ServeProcess, _importable, needs_drivers, wait_for

pytestmark = needs_drivers
TIMEOUT = 10


def fetch(url, *flags, data=None):
    argv = ["curl", "-sS", "--max-time", str(TIMEOUT), *flags]
    if data is not None:
        argv += ["-H", "content-type: application/json", "--data-binary", data]
    return subprocess.run(argv + [url], capture_output=True, timeout=TIMEOUT * 2, check=True).stdout


@pytest.mark.parametrize("flags", [[], H2C])
def test_starlette(flags):
    pytest.importorskip("starlette")
    with ServeProcess("serve_apps:starlette_app", "--factory") as server:
        assert fetch(f"{server.url}/", *flags) == b"hello from lifespan"  # lifespan state reached the request
        assert fetch(f"{server.url}/stream", *flags) == b"".join(f"chunk {i}\n".encode() for i in range(5))
        assert json.loads(fetch(f"{server.url}/echo?q=1", *flags, data="x" * 5000)) == \
            {"len": 5000, "path": "/echo", "query": "1"}


@pytest.mark.parametrize("flags", [[], H2C])
def test_fastapi(flags):
    pytest.importorskip("fastapi")
    with ServeProcess("serve_apps:fastapi_app", "--factory", "--root-path", "/api") as server:
        assert json.loads(fetch(f"{server.url}/items/7?q=x", *flags)) == {"item_id": 7, "q": "x", "lifespan": True}
        assert json.loads(fetch(f"{server.url}/items", *flags, data='{"name": "a", "price": 1.5}')) == \
            {"name": "a", "double": 3.0}
        assert fetch(f"{server.url}/stream", *flags) == b"part 0\npart 1\npart 2\n"
        # Validation errors come from the framework, not the server.
        assert b"detail" in fetch(f"{server.url}/items/notanint", *flags)


def test_gunicorn_worker(tmp_path):
    pytest.importorskip("gunicorn")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([package_path(), str(HERE)])
    from client_support import free_port
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-m", "gunicorn", "-k", "kestrun.workers.KestrunWorker", "-w", "2",
                             "-b", f"127.0.0.1:{port}", "serve_apps:app"], cwd=str(HERE), env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        def up():
            try:
                return fetch(f"http://127.0.0.1:{port}/") == b"Hello, world!"
            except subprocess.CalledProcessError:
                return False
        assert wait_for(up, 20)
        if _importable("kestrun._h2"):
            assert fetch(f"http://127.0.0.1:{port}/", "--http2-prior-knowledge") == b"Hello, world!"
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.stdout is not None
    assert proc.returncode == 0, proc.stdout.read().decode()
