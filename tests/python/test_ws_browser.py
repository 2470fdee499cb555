"""A real browser (Debian's chromium, headless) loads a page from `kestrun serve` over TLS; the
page opens wss:// back to the server and echoes a message through it."""

import shutil
import subprocess

import pytest

from client_support import tls_files
from serve_util import ServeProcess, needs_drivers
from ws_support import needs_codec

pytestmark = [needs_drivers, needs_codec]


def test_chromium_echoes_through_wss(tmp_path):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        pytest.skip("chromium is not installed")
    _, cert_file, key_file = tls_files(tmp_path)
    with ServeProcess("ws_browser_app:app", "--ssl-certfile", cert_file, "--ssl-keyfile", key_file) as server:
        url = f"https://localhost:{server.port}/"
        done = subprocess.run(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
             "--ignore-certificate-errors", f"--user-data-dir={tmp_path / 'profile'}", "--dump-dom", url],
            capture_output=True, timeout=120)
        page = done.stdout.decode("utf-8", "replace")
        assert "echo: browser says ✓" in page, (page[-2000:], done.stderr.decode(errors="replace")[-2000:],
                                                server.log[-2000:])
        assert '"WebSocket /echo" [accepted]' in server.log
