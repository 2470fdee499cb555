"""Frameworks across the three ways `kestrun serve` speaks: HTTP/1.1, h2c (prior knowledge) and h2 over
TLS (ALPN), driven by curl. test_serve_frameworks.py and test_serve_wsgi.py run Starlette, FastAPI,
Flask and Django WSGI over HTTP/1.1 and h2c; the cases here are the combinations they leave out."""

import hashlib
import json
import os
import subprocess
from pathlib import Path
from typing import Any, Callable, Iterator

import pytest

from client_support import tls_files
from serve_util import ServeProcess, need_tool, needs_drivers, needs_h2

pytestmark = [needs_drivers, needs_h2]
TIMEOUT = 20


def curl(url: str, *flags: str, data: bytes | None = None, host: str | None = None) -> tuple[int, str, bytes]:
    """(status, HTTP version curl used, body)."""
    argv = [need_tool("curl"), "-sS", "--max-time", str(TIMEOUT), "-w", "\n%{http_code} %{http_version}", *flags]
    if host is not None:
        argv += ["-H", f"host: {host}"]
    if data is not None:
        argv += ["-H", "content-type: application/octet-stream", "--data-binary", "@-"]
    out = subprocess.run(argv + [url], input=data, capture_output=True, timeout=TIMEOUT * 2, check=True).stdout
    body, _, tail = out.rpartition(b"\n")
    status, version = tail.decode().split()
    return int(status), version, body


@pytest.fixture(scope="module")
def files(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    folder = tmp_path_factory.mktemp("matrix")
    _, cert, key = tls_files(folder)
    static = folder / "static"
    static.mkdir()
    (static / "page.txt").write_bytes(b"static text\n" * 100)
    (static / "big.bin").write_bytes(os.urandom(3_000_000))  # several HTTP/2 flow-control windows
    return {"cert": Path(cert), "key": Path(key), "static": static}


PROTOCOLS = {  # name: (serve arguments besides TLS, curl flags, the version curl must report)
    "http/1.1": ([], ["--http1.1"], "1.1"),
    "h2c": ([], ["--http2-prior-knowledge"], "2"),
    "h2": (["tls"], ["--http2", "-k"], "2"),
}


def serve(app: str, protocol: str, files: dict[str, Path], *args: str) -> ServeProcess:
    extra, _, _ = PROTOCOLS[protocol]
    argv = list(args)
    if "tls" in extra:
        argv += ["--ssl-certfile", str(files["cert"]), "--ssl-keyfile", str(files["key"])]
    return ServeProcess(app, *argv, env={"SERVE_STATIC": str(files["static"])})


def fetcher(server: ServeProcess, protocol: str) -> Callable[..., tuple[int, bytes]]:
    _, flags, version = PROTOCOLS[protocol]

    def get(path: str, **kwargs: Any) -> tuple[int, bytes]:
        status, used, body = curl(f"{server.url}{path}", *flags, **kwargs)
        assert used == version, f"{path} went over HTTP/{used}"
        return status, body

    return get


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def check_starlette_files(get: Callable[..., tuple[int, bytes]], files: dict[str, Path], protocol: str) -> None:
    big = (files["static"] / "big.bin").read_bytes()
    assert get("/static/page.txt") == (200, (files["static"] / "page.txt").read_bytes())
    status, body = get("/static/big.bin")
    assert (status, sha(body)) == (200, sha(big))
    status, body = get("/file")  # FileResponse: the file leaves through http.response.pathsend
    assert (status, sha(body)) == (200, sha(big))
    assert get("/static/missing.txt")[0] == 404
    expected = "http/2" if protocol != "http/1.1" else "http/1.1"
    status, body = get("/version")
    assert status == 200 and body.decode().startswith(expected + " host=127.0.0.1:")
    assert get("/version", host="evil.example")[0] == 400  # TrustedHostMiddleware holds on every protocol


def check_django_asgi(get: Callable[..., tuple[int, bytes]], files: dict[str, Path], protocol: str) -> None:
    status, body = get("/where", data=b"x" * 3000)
    scheme = "https" if protocol == "h2" else "http"
    assert status == 200 and body.decode().startswith(f"POST {scheme}://127.0.0.1:") and body.endswith(b"/where 3000")
    assert get("/where", host="evil.example")[0] == 400  # ALLOWED_HOSTS holds on every protocol


def check_fastapi(get: Callable[..., tuple[int, bytes]], files: dict[str, Path], protocol: str) -> None:
    status, body = get("/items/7?q=x")
    assert (status, json.loads(body)) == (200, {"item_id": 7, "q": "x", "lifespan": True})
    assert get("/stream") == (200, b"part 0\npart 1\npart 2\n")


def check_starlette(get: Callable[..., tuple[int, bytes]], files: dict[str, Path], protocol: str) -> None:
    assert get("/") == (200, b"hello from lifespan")
    status, body = get("/echo?q=1", data=b"x" * 70_000)  # more than one initial window over HTTP/2
    assert (status, json.loads(body)) == (200, {"len": 70_000, "path": "/echo", "query": "1"})


def check_flask(get: Callable[..., tuple[int, bytes]], files: dict[str, Path], protocol: str) -> None:
    upload = os.urandom(200_000)
    assert get("/") == (200, b"hello from flask")
    status, body = get("/upload", data=upload)
    assert status == 200 and json.loads(body)["sha256"] == sha(upload)
    assert get("/stream?n=3") == (200, b"piece 0\npiece 1\npiece 2\n")


def check_django_wsgi(get: Callable[..., tuple[int, bytes]], files: dict[str, Path], protocol: str) -> None:
    status, body = get("/some/path", data=b"x" * 3000)
    assert status == 200 and json.loads(body)["size"] == 3000
    assert get("/", host="evil.example")[0] == 400


# (framework module, app, serve arguments, check, protocols not covered elsewhere)
MATRIX = [
    ("starlette", "serve_matrix_apps:starlette_app", ("--factory",), check_starlette_files, list(PROTOCOLS)),
    ("django", "serve_matrix_apps:django_asgi_app", ("--factory",), check_django_asgi, list(PROTOCOLS)),
    ("fastapi", "serve_apps:fastapi_app", ("--factory",), check_fastapi, ["h2"]),
    ("starlette", "serve_apps:starlette_app", ("--factory",), check_starlette, ["h2"]),
    ("flask", "serve_wsgi_apps:flask_app", ("--factory",), check_flask, ["h2"]),
    ("django", "serve_wsgi_apps:django_app", ("--interface", "wsgi"), check_django_wsgi, ["h2"]),
]


def cases() -> Iterator[Any]:
    for module, app, args, check, protocols in MATRIX:
        for protocol in protocols:
            yield pytest.param(module, app, args, check, protocol, id=f"{app.split(':')[1]}-{protocol}")


@pytest.mark.parametrize("module, app, args, check, protocol", cases())
def test_framework_over_protocol(module: str, app: str, args: tuple, check: Callable, protocol: str,
                                 files: dict[str, Path]) -> None:
    pytest.importorskip(module)
    with serve(app, protocol, files, *args) as server:
        check(fetcher(server, protocol), files, protocol)
    # The frameworks log their own refusals (Django's DisallowedHost); the server reports no failure.
    assert not [line for line in server.lines if any(text in line for text in SERVER_FAILURES)], server.log


SERVER_FAILURES = ("Exception in ASGI application", "request handler failed", "returned without",
                   "response cut off")
