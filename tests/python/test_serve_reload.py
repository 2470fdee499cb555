"""--reload: which files are watched, and a real `kestrun serve --reload` picking up edits, with
watchfiles (inotify) and with the stat poll."""

import os
import subprocess
import time
from pathlib import Path

import pytest

from client_support import package_path
from kestrun._config import Config
from kestrun._reload import WATCHER_VARIABLE, FileFilter
from serve_util import HERE, ServeProcess, _importable, needs_drivers, wait_for

ROOT = Path("/srv/app")


@pytest.mark.parametrize("path, includes, excludes, watched", [
    ("main.py", [], [], True),
    ("pkg/sub/models.py", [], [], True),
    ("templates/index.html", [], [], False),  # only *.py by default
    ("templates/index.html", ["*.html"], [], True),
    (".hidden.py", [], [], False),  # ".*"
    (".git/hooks/pre-commit.py", [], [], False),  # a hidden folder on the way
    ("~lock.py", [], [], False),
    ("build/gen.py", [], ["build"], False),
    ("pkg/tests/test_x.py", [], ["pkg/tests/*"], False),  # a glob with "/" matches the path's end
    (".env", [".env", ".*"], [], True),  # including a default exclude drops it from the excludes
])
def test_file_filter(path, includes, excludes, watched):
    config = Config(reload_includes=includes, reload_excludes=excludes)
    assert FileFilter.from_config(config, [ROOT])(ROOT / path) is watched


def test_watched_root_inside_a_hidden_folder_still_counts():
    root = Path("/home/me/.projects/app")
    assert FileFilter.from_config(Config(), [root])(root / "main.py")


APP = """
import os

async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    body = f"{VERSION} {os.getpid()}".encode()
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})
"""


def fetch(url):
    out = subprocess.run(["curl", "-sS", "--max-time", "5", url], capture_output=True, timeout=20)
    return out.stdout.decode() if out.returncode == 0 else None


def _alive(pid):
    """Running (a zombie nobody reaped yet counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@needs_drivers
@pytest.mark.parametrize("watcher", [
    pytest.param("watchfiles", marks=pytest.mark.skipif(not _importable("watchfiles"), reason="no watchfiles")),
    "stat",
])
def test_reload_restarts_on_a_change(tmp_path, watcher):
    source = tmp_path / "reloaded_app.py"
    source.write_text('VERSION = "first"' + APP)
    env = {"PYTHONPATH": os.pathsep.join([package_path(), str(tmp_path), str(HERE)]),
           "PYTHONDONTWRITEBYTECODE": "1", WATCHER_VARIABLE: watcher}
    with ServeProcess("reloaded_app:app", "--reload", "--reload-dir", str(tmp_path), "--reload-delay", "0.1",
                      env=env) as server:
        url = f"{server.url}/"
        assert wait_for(lambda: (fetch(url) or "").startswith("first "), 30), server.log
        first_pid = int(fetch(url).split()[1])

        # A broken edit: the server process fails to import it and the supervisor waits for the next one.
        source.write_text("VERSION = (" + APP)
        assert wait_for(lambda: "waiting for a change to restart" in server.log, 30), server.log
        assert not _alive(first_pid)

        source.write_text('VERSION = "second, fixed"' + APP)
        assert wait_for(lambda: (fetch(url) or "").startswith("second, fixed "), 30), server.log
        second_pid = int(fetch(url).split()[-1])
        assert second_pid != first_pid

        # A file the filter leaves out changes nothing (given a few polls' time to show a restart).
        (tmp_path / "notes.txt").write_text("not watched")
        time.sleep(2)
        assert fetch(url) == f"second, fixed {second_pid}"
    assert server.proc.returncode == 0, server.log
    assert wait_for(lambda: not _alive(second_pid), 10)  # the server process went with its supervisor


@needs_drivers
def test_the_server_process_stops_when_its_supervisor_dies(tmp_path):
    """Killed without a chance to stop its child, the supervisor leaves no orphan holding the port."""
    (tmp_path / "reloaded_app.py").write_text('VERSION = "only"' + APP)
    env = {"PYTHONPATH": os.pathsep.join([package_path(), str(tmp_path), str(HERE)]), "PYTHONDONTWRITEBYTECODE": "1"}
    with ServeProcess("reloaded_app:app", "--reload", "--reload-dir", str(tmp_path), env=env) as server:
        url = f"{server.url}/"
        assert wait_for(lambda: (fetch(url) or "").startswith("only "), 30), server.log
        child = int(fetch(url).split()[1])
        server.proc.kill()
        assert wait_for(lambda: not _alive(child), 30)


@needs_drivers
def test_a_server_process_that_ends_cleanly_is_replaced(tmp_path):
    """--limit-max-requests under the reloader: the process ends after its requests and another
    takes over the same socket, without a file change."""
    (tmp_path / "reloaded_app.py").write_text('VERSION = "served"' + APP)
    env = {"PYTHONPATH": os.pathsep.join([package_path(), str(tmp_path), str(HERE)]), "PYTHONDONTWRITEBYTECODE": "1"}
    with ServeProcess("reloaded_app:app", "--reload", "--reload-dir", str(tmp_path), "--limit-max-requests", "1",
                      env=env) as server:
        url = f"{server.url}/"
        pids = set()

        def served():
            body = fetch(url) or ""
            if body.startswith("served "):
                pids.add(int(body.split()[1]))
                return True
            return False

        for _ in range(3):
            assert wait_for(served, 30), server.log
        assert len(pids) == 3, server.log  # one request per process
