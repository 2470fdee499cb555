"""The example HTTP/2 server and client (examples/h2_server.py, examples/h2_client.py, on the driver
kestrun._h2) against independent HTTP/2 implementations: nghttp, h2load and nghttpd (nghttp2's tools),
and the h2spec conformance suites (../shared/tools/h2spec) in both roles. Each peer runs on loopback
with an ephemeral port and is stopped by its process id; each test skips when its tool is absent."""

import hashlib
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from client_support import free_port, need, stop_process, wait_port
from kestrun import _kestrun

pytestmark = pytest.mark.skipif(not hasattr(_kestrun, "H2Streams"), reason="H2Streams not built yet")

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
# The conformance suites live beside the repository; H2SPEC_DIR points elsewhere (e.g. from a worktree).
H2SPEC_DIR = Path(os.environ.get("H2SPEC_DIR") or ROOT.parent / "shared" / "tools" / "h2spec")
TIMEOUT = 60


@pytest.fixture(scope="module")
def server():
    """examples/h2_server.py on an ephemeral port; yields the port."""
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, str(EXAMPLES / "h2_server.py"), "--port", str(port)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    try:
        wait_port(port, proc)
        yield port
    finally:
        stop_process(proc, grace=10)
        assert proc.stderr is not None
        errors = proc.stderr.read().decode(errors="replace")
        assert "Traceback" not in errors, errors


def client(*args, timeout=TIMEOUT):
    return subprocess.run(
        [sys.executable, str(EXAMPLES / "h2_client.py"), *args], capture_output=True, timeout=timeout
    )


# ---- server role ----


@pytest.fixture(scope="module")
def megabyte(tmp_path_factory):
    path = tmp_path_factory.mktemp("h2") / "1MiB.bin"
    path.write_bytes(os.urandom(1 << 20))
    return path


def test_nghttp_get(server):
    out = subprocess.run([need("nghttp"), "-v", f"http://127.0.0.1:{server}/"], capture_output=True, timeout=TIMEOUT)
    assert out.returncode == 0, out.stderr
    assert b":status: 200" in out.stdout and b"hello, world\n" in out.stdout


def test_nghttp_post_megabyte_with_trailers(server, megabyte):
    body = megabyte.read_bytes()
    out = subprocess.run(
        [need("nghttp"), "-v", "-d", str(megabyte), "-H", "te: trailers", "--trailer", "x-sent: yes",
         f"http://127.0.0.1:{server}/echo"],
        capture_output=True,
        timeout=TIMEOUT,
    )
    assert out.returncode == 0, out.stderr
    # -v interleaves frame logs with the body; the trailers carry the server's checksum of what it got
    assert f"x-checksum: {hashlib.sha256(body).hexdigest()}".encode() in out.stdout
    assert b"x-echo-x-sent: yes" in out.stdout
    plain = subprocess.run(
        [need("nghttp"), "-d", str(megabyte), f"http://127.0.0.1:{server}/echo"], capture_output=True, timeout=TIMEOUT
    )
    assert plain.stdout == body


def test_nghttp_fifty_concurrent_streams(server):
    multi = subprocess.run(
        [need("nghttp"), "-n", "-s", "-m", "50", f"http://127.0.0.1:{server}/size/100000"],
        capture_output=True,
        timeout=TIMEOUT,
    )
    assert multi.returncode == 0, multi.stderr
    rows = [line for line in multi.stdout.decode().splitlines() if re.match(r"\s*\d+\s+\+", line)]
    assert len(rows) == 50 and all(" 200 " in row for row in rows), multi.stdout


def test_h2load_every_request_succeeds(server):
    out = subprocess.run(
        [need("h2load"), "-c", "4", "-m", "20", "-n", "2000", f"http://127.0.0.1:{server}/"],
        capture_output=True,
        timeout=TIMEOUT,
    )
    text = out.stdout.decode()
    assert "2000 succeeded, 0 failed, 0 errored" in text, text
    assert "status codes: 2000 2xx" in text, text


@pytest.fixture
def h2spec_tool():
    if not H2SPEC_DIR.is_dir():
        pytest.skip("../shared/tools/h2spec is absent")
    return H2SPEC_DIR


def summary(text):
    match = re.search(r"(\d+) tests, (\d+) passed, (\d+) skipped, (\d+) failed", text)
    assert match, text[-2000:]
    return tuple(int(n) for n in match.groups())


def test_h2spec_strict_against_our_server(server, h2spec_tool):
    out = subprocess.run(
        [str(h2spec_tool / "h2spec"), "-S", "-h", "127.0.0.1", "-p", str(server), "-o", "3"],
        capture_output=True,
        timeout=600,
    )
    text = out.stdout.decode()
    total, passed, skipped, failed = summary(text)
    assert (total, failed) == (147, 0), text[-6000:]


# ---- client role ----
# h2specd's client cases run once, through the whole client (`kestrun get`), in test_client_h2.py.


@pytest.fixture(scope="module")
def nghttpd(tmp_path_factory):
    docroot = tmp_path_factory.mktemp("docroot")
    (docroot / "index.html").write_bytes(b"served by nghttpd\n")
    (docroot / "big.bin").write_bytes(os.urandom(3 << 20))
    port = free_port()
    proc = subprocess.Popen(
        [need("nghttpd"), "--no-tls", "-d", str(docroot), "--echo-upload", str(port)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        wait_port(port, proc)
        yield port, docroot
    finally:
        stop_process(proc, grace=10)


def test_our_client_against_nghttpd(nghttpd):
    port, docroot = nghttpd
    small = client(f"http://127.0.0.1:{port}/index.html")
    assert (small.returncode, small.stdout) == (0, b"served by nghttpd\n"), small.stderr
    big = client("-n", "8", f"http://127.0.0.1:{port}/big.bin")
    assert big.returncode == 0, big.stderr
    assert big.stdout == (docroot / "big.bin").read_bytes() * 8


def test_our_client_uploads_to_nghttpd(nghttpd, tmp_path):
    port, _ = nghttpd
    body = os.urandom(3 << 20)
    (tmp_path / "up.bin").write_bytes(body)
    out = client("-d", f"@{tmp_path / 'up.bin'}", f"http://127.0.0.1:{port}/index.html")
    assert out.returncode == 0, out.stderr
    assert out.stdout == body  # --echo-upload sends the request body back
