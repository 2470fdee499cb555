"""A real browser against `kestrun serve` over h2 with TLS: headless chromium loads a page from a
Starlette application behind TrustedHostMiddleware, the page's script fetch()es an endpoint and writes
the answer into the DOM, and the DOM chromium dumps shows a 200 that travelled over HTTP/2 (ALPN h2,
RFC 9113 section 3.2) with the :authority the middleware checks as its host."""

import base64
import hashlib
import os
import subprocess
from pathlib import Path

import pytest

from client_support import tls_files
from serve_util import ServeProcess, needs_drivers, needs_h2

pytestmark = [needs_drivers, needs_h2]
CHROMIUM = "/usr/bin/chromium"


def spki_hash(cert_file: str) -> str:
    """base64(SHA-256(SubjectPublicKeyInfo)) of the first certificate: what chromium's
    --ignore-certificate-errors-spki-list trusts, and nothing else."""
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization

    cert = x509.load_pem_x509_certificate(Path(cert_file).read_bytes())
    der = cert.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def test_chromium_fetches_over_h2_through_trusted_host(tmp_path: Path) -> None:
    if not os.access(CHROMIUM, os.X_OK):
        pytest.skip("chromium is not installed")
    pytest.importorskip("starlette")
    pytest.importorskip("cryptography")
    _, cert, key = tls_files(tmp_path)
    static = tmp_path / "static"
    static.mkdir()
    (static / "big.bin").write_bytes(b"unused")
    with ServeProcess("serve_matrix_apps:starlette_app", "--factory", "--ssl-certfile", cert, "--ssl-keyfile", key,
                      env={"SERVE_STATIC": str(static)}) as server:
        url = server.url.replace("127.0.0.1", "localhost") + "/"
        argv = [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--no-default-browser-check", f"--user-data-dir={tmp_path / 'profile'}",
                f"--ignore-certificate-errors-spki-list={spki_hash(cert)}",
                # Virtual time stops while the network is busy: the dump waits for the fetch.
                "--virtual-time-budget=20000", "--dump-dom", url]
        try:
            out = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        except subprocess.TimeoutExpired:
            pytest.fail("chromium did not finish in 120 s")
        access = server.log
    dom = out.stdout
    port = server.port
    assert f'<p id="out">status=200 http/2 host=localhost:{port}</p>' in dom, (dom, out.stderr[-3000:], access)
