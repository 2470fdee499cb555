"""`kestrun serve` against independent clients: curl, nghttp, h2load, wrk, httpx, aiohttp, http.client.

One server process per module (HTTP/1.1 and h2c on one port), one more with TLS. Every client has a
timeout; every port is ephemeral.
"""

import asyncio
import hashlib
import http.client
import json
import socket
import ssl
import subprocess

import pytest

from serve_util import H2C, ServeProcess, _importable, need_tool, needs_drivers, needs_h2, wait_for

pytestmark = needs_drivers
TIMEOUT = 10


@pytest.fixture(scope="module")
def server():
    with ServeProcess("serve_apps:app", "--access-log") as running:
        yield running


@pytest.fixture(scope="module")
def tls_files(tmp_path_factory):
    trustme = pytest.importorskip("trustme")
    ca = trustme.CA()
    cert = ca.issue_cert("localhost", "127.0.0.1")
    folder = tmp_path_factory.mktemp("tls")
    ca.cert_pem.write_to_path(str(folder / "ca.pem"))
    cert.private_key_pem.write_to_path(str(folder / "key.pem"))
    cert.cert_chain_pems[0].write_to_path(str(folder / "cert.pem"))
    for pem in cert.cert_chain_pems[1:]:
        pem.write_to_path(str(folder / "cert.pem"), append=True)
    return folder


@pytest.fixture(scope="module")
def tls_server(tls_files):
    with ServeProcess("serve_apps:app", "--ssl-certfile", str(tls_files / "cert.pem"),
                      "--ssl-keyfile", str(tls_files / "key.pem")) as running:
        yield running


def curl(*args, check=True):
    need_tool("curl")
    return subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT), *args], capture_output=True,
                          timeout=TIMEOUT * 2, check=check)


# ---- curl ----

@pytest.mark.parametrize("flags, versions", [([], ["1.1"]), (["--http1.0"], ["1", "1.0", "1.1"]),
                                             pytest.param(["--http2-prior-knowledge"], ["2"], marks=needs_h2)])
def test_curl_get(server, flags, versions):
    out = curl(*flags, "-w", " %{http_version} %{http_code}", f"{server.url}/")
    assert out.stdout.decode() in [f"Hello, world! {version} 200" for version in versions]


def test_curl_scope(server):
    out = curl("-H", "X-Test: a", "-H", "x-test: b", f"{server.url}/scope?q=caf%C3%A9&r=1")
    scope = json.loads(out.stdout)
    assert scope["path"] == "/scope" and scope["query_string"] == "q=caf%C3%A9&r=1"
    assert ["x-test", "a"] in scope["headers"] and ["x-test", "b"] in scope["headers"]
    assert scope["client"][0] == "127.0.0.1" and scope["server"] == ["127.0.0.1", server.port]
    assert scope["state"]["started"]  # the lifespan ran in this process and its state reached the request


@pytest.mark.parametrize("flags", [[], H2C])
def test_curl_echo_with_trailers(server, tmp_path, flags):
    body = bytes(range(256)) * 1000
    (tmp_path / "body").write_bytes(body)
    out = curl(*flags, "-H", "TE: trailers", "-H", "Transfer-Encoding: chunked" if not flags else "X-A: b",
               "--data-binary", f"@{tmp_path / 'body'}", "-D", str(tmp_path / "dump"), f"{server.url}/echo")
    assert out.stdout == body
    dump = (tmp_path / "dump").read_text().lower()
    assert f"x-checksum: {hashlib.sha256(body).hexdigest()}" in dump


@pytest.mark.parametrize("flags", [[], H2C])
def test_curl_stream(server, flags):
    out = curl(*flags, f"{server.url}/stream?n=50")
    assert out.stdout == b"".join(f"line {i}\n".encode() for i in range(50))


@pytest.mark.parametrize("flags, version", [(["--http1.1"], "1.1"), pytest.param(["--http2"], "2", marks=needs_h2)])
def test_curl_tls_alpn(tls_server, tls_files, flags, version):
    out = curl(*flags, "--cacert", str(tls_files / "ca.pem"), "-w", "%{http_version}",
               f"https://localhost:{tls_server.port}/scope")
    text = out.stdout.decode()
    assert text.endswith(version)
    assert json.loads(text[: -len(version)])["scheme"] == "https"


def test_application_errors(server):
    # Before the response started: a 500, and the connection lives on.
    out = curl("-w", "%{http_code}", f"{server.url}/error", f"{server.url}/")
    assert out.stdout == b"Internal Server Error\n500Hello, world!200"
    # After it started: HTTP/1 closes the connection, HTTP/2 resets the stream; never a whole message.
    h1 = curl(f"{server.url}/error-mid", check=False)
    assert h1.returncode != 0 and h1.stdout == b"partial"
    protocols: list[list[str]] = [[]]
    if _importable("kestrun._h2"):
        h2 = curl("--http2-prior-knowledge", f"{server.url}/error-mid", check=False)
        assert h2.returncode == 92 and b"INTERNAL_ERROR" in h2.stderr, h2.stderr
        protocols.append(["--http2-prior-knowledge"])
    for flags in protocols:
        short = curl(*flags, f"{server.url}/short", check=False)
        assert short.returncode != 0  # content-length 10, 5 bytes sent: cut off
    assert "failure before the response" in server.log and "Traceback" in server.log


def test_access_log_line(server):
    curl(f"{server.url}/?from=log")
    assert wait_for(lambda: any('"GET /?from=log HTTP/1.1" 200' in line for line in server.lines), 5)


# ---- nghttp2's tools, wrk ----

@needs_h2
def test_nghttp(server):
    need_tool("nghttp")
    out = subprocess.run(["nghttp", "-nv", "-t", str(TIMEOUT), f"{server.url}/"], capture_output=True,
                         text=True, timeout=TIMEOUT * 2)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "recv SETTINGS frame" in out.stdout and ":status: 200" in out.stdout
    assert "END_STREAM" in out.stdout


@needs_h2
def test_h2load_smoke(server):
    need_tool("h2load")
    out = subprocess.run(["h2load", "-n", "2000", "-c", "4", "-m", "10", f"{server.url}/"], capture_output=True,
                         text=True, timeout=60)
    assert "2000 succeeded, 0 failed, 0 errored" in out.stdout, out.stdout


def test_wrk_smoke(server):
    need_tool("wrk")
    out = subprocess.run(["wrk", "-t1", "-c8", "-d1s", f"{server.url}/"], capture_output=True, text=True,
                         timeout=30)
    assert "requests in" in out.stdout
    assert "Socket errors" not in out.stdout and "Non-2xx" not in out.stdout, out.stdout


# ---- Python clients ----

def test_http_client_keep_alive(server):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=TIMEOUT)
    try:
        for i in range(3):
            body = b"x" * (i * 1000)
            conn.request("POST", "/upload", body=body)
            response = conn.getresponse()
            assert response.status == 200
            assert response.read() == f"{len(body)} {hashlib.sha256(body).hexdigest()}".encode()
        conn.request("HEAD", "/")
        response = conn.getresponse()
        assert response.getheader("content-length") == "13" and response.read() == b""
    finally:
        conn.close()


def test_httpx_http1_and_http2(server):
    httpx = pytest.importorskip("httpx")
    with httpx.Client(timeout=TIMEOUT) as client:
        response = client.post(f"{server.url}/upload", content=b"abc" * 1000)
        assert response.http_version == "HTTP/1.1" and response.text.startswith("3000 ")
    if not _importable("kestrun._h2"):
        return
    with httpx.Client(http1=False, http2=True, timeout=TIMEOUT) as client:
        responses = [client.get(f"{server.url}/stream?n={n}") for n in (1, 2, 3)]
        assert [r.http_version for r in responses] == ["HTTP/2"] * 3
        assert responses[2].text == "line 0\nline 1\nline 2\n"


def test_httpx_http2_whole_body_beyond_the_flow_control_window():
    """One body message larger than the client's stream window (65,535 bytes, RFC 9113 section
    6.9.2): what the window takes leaves at once, the rest as the client opens it; every byte arrives."""
    httpx = pytest.importorskip("httpx")
    if not _importable("kestrun._h2"):
        pytest.skip("this build has no HTTP/2 driver")
    with ServeProcess("serve_h2_apps:app") as running:
        with httpx.Client(http1=False, http2=True, timeout=TIMEOUT) as client:
            responses = [client.get(f"{running.url}/big") for _ in range(2)]  # the connection goes on
    assert [(r.http_version, r.status_code) for r in responses] == [("HTTP/2", 200)] * 2
    assert all(r.content == b"x" * (4 << 20) for r in responses)


def test_aiohttp_client(server):
    aiohttp = pytest.importorskip("aiohttp")

    async def main():
        async with aiohttp.ClientSession() as session:
            results = []
            for _ in range(5):
                async with session.post(f"{server.url}/echo", data=b"hello" * 100) as response:
                    results.append(await response.read())
            return results
    assert asyncio.run(main()) == [b"hello" * 100] * 5


# ---- h2spec ----

@needs_h2
@pytest.mark.parametrize("mode", ["h2c", "tls", "tls h2 only"])
def test_h2spec(mode, tls_files):
    """Every h2spec case, strict mode. The application reads the whole request before it answers
    (h2spec sends its malformed frames after the request head and waits for the error). h2c runs
    with --http h2: in auto mode a connection that does not start with the preface is HTTP/1 by
    design, so the "invalid connection preface" case gets an HTTP/1 400 there instead of a GOAWAY.
    Over TLS the protocol comes from ALPN, with or without --http h2."""
    from serve_util import shared_tool
    h2spec = shared_tool("tools", "h2spec", "h2spec")
    if h2spec is None:
        pytest.skip("../shared/tools/h2spec is not there")
    args = [] if mode == "tls" else ["--http", "h2"]
    if mode != "h2c":
        args += ["--ssl-certfile", str(tls_files / "cert.pem"), "--ssl-keyfile", str(tls_files / "key.pem")]
    with ServeProcess("serve_apps:read_then_hello", "--no-access-log", *args) as target:
        argv = [h2spec, "-S", "-h", "127.0.0.1", "-p", str(target.port), "-o", "5"]
        if mode != "h2c":
            argv += ["-t", "-k"]
        out = subprocess.run(argv, capture_output=True, text=True, timeout=300)
    summary = out.stdout.strip().splitlines()[-1] if out.stdout.strip() else out.stderr
    assert out.returncode == 0 and summary.endswith(" 0 failed"), out.stdout[-4000:]
