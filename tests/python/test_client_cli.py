"""`kestrun get URL` and `python -m kestrun`: output, options and exit statuses (curl's)."""

from __future__ import annotations

import asyncio
import json

import pytest

import kestrun

from client_support import ScriptedServer, free_port, http_server, kestrun_cli, read_request


@pytest.fixture(scope="module")
def echo_url():
    with http_server() as url:
        yield url


def test_get_writes_the_body_to_stdout(echo_url):
    done = kestrun_cli("get", echo_url + "/bytes/70000")
    assert (done.returncode, done.stdout, done.stderr) == (0, b"x" * 70000, b"")


def test_include_prints_the_status_line_and_headers(echo_url):
    done = kestrun_cli("get", "-i", echo_url + "/status/404")
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    assert lines[0] == "HTTP/1.1 404 Not Found"
    assert "content-length: 6" in lines and body == b"status"
    assert done.returncode == 0  # an HTTP error status is not a transport error, as with curl


def test_method_headers_and_data(echo_url, tmp_path):
    payload = tmp_path / "payload.bin"
    payload.write_bytes(b"from a file \x00\xff")
    cases = [
        (["-d", "a=1"], "POST", "a=1"),
        (["-X", "PUT", "-d", f"@{payload}"], "PUT", "from a file \x00\xff"),
        (["-X", "DELETE"], "DELETE", ""),
    ]
    for options, method, body in cases:
        done = kestrun_cli("get", *options, "-H", "X-One: 1", "-H", "x-two:2", "-H", "X-One: again",
                           echo_url + "/echo")
        assert done.returncode == 0, done.stderr
        echo = json.loads(done.stdout)
        headers = [(k, v) for k, v in echo["headers"] if k.startswith("x-")]
        assert (echo["method"], echo["body"]) == (method, body)
        assert headers == [("x-one", "1"), ("x-one", "again"), ("x-two", "2")]


def test_follow_redirects_with_L(echo_url):
    assert kestrun_cli("get", echo_url + "/redirect/1").stdout == b""
    assert json.loads(kestrun_cli("get", "-L", echo_url + "/redirect/2").stdout)["path"] == "/echo"


async def silent(reader, writer):
    await read_request(reader)
    import asyncio
    await asyncio.sleep(30)


@pytest.mark.parametrize("case, status, message", [
    ("refused", 7, "[Errno 111]"),  # ECONNREFUSED (uvloop and asyncio word it differently)
    ("timeout", 28, "no response bytes for 0.3 s"),
    ("redirect loop", 47, "exceeded 20 redirects"),
    ("bad scheme", 1, "unsupported URL scheme"),
    ("missing file", 26, "cannot read"),
    ("bad header", 2, "bad header"),
])
def test_transport_errors_exit_non_zero(echo_url, case, status, message):
    if case == "timeout":
        with ScriptedServer(silent) as server:
            done = kestrun_cli("get", "--timeout", "0.3", server.url + "/")
    else:
        args = {
            "refused": [f"http://127.0.0.1:{free_port()}/"],
            "redirect loop": ["-L", echo_url + "/loop"],
            "bad scheme": ["ftp://127.0.0.1/"],
            "missing file": ["-d", "@/nonexistent/file", echo_url + "/echo"],
            "bad header": ["-H", "no colon", echo_url + "/echo"],
        }[case]
        done = kestrun_cli("get", *args)
    assert done.returncode == status, done.stderr
    assert message in done.stderr.decode() and done.stdout == b""


def test_proxy_option_and_insecure_flag_are_accepted(echo_url):
    # --proxy with an unreachable proxy fails to connect (7); -k is accepted for http:// too.
    done = kestrun_cli("get", "-k", "--proxy", f"http://127.0.0.1:{free_port()}", echo_url + "/echo")
    assert done.returncode == 7 and b"through proxy" in done.stderr


def test_version_and_help():
    done = kestrun_cli("--version")
    assert done.returncode == 0 and done.stdout.decode().startswith(f"kestrun {kestrun.__version__} ")
    done = kestrun_cli()
    assert done.returncode == 2 and b"COMMAND" in done.stderr
    help_text = kestrun_cli("get", "--help").stdout.decode()
    for option in ("-X", "-H", "-d", "-i", "--http1", "--http2", "--http2-prior-knowledge", "--proxy",
                   "-k", "--timeout"):
        assert option in help_text


def test_subcommands_are_a_registry():
    from kestrun import cli
    assert cli.add_get_parser in cli.SUBCOMMANDS
    parser = cli.build_parser()
    args = parser.parse_args(["get", "http://x/", "--http2-prior-knowledge"])
    assert (args.handler, args.http) == (cli.run_get, "2pk")


# ---------------------------------------------------------------- curl's everyday options

def echo_of(done) -> dict:
    assert done.returncode == 0, done.stderr
    echo = json.loads(done.stdout)
    echo["fields"] = dict(echo["headers"])
    return echo


def test_output_to_a_file_a_remote_name_or_stdout(echo_url, tmp_path):
    done = kestrun_cli("get", "-o", str(tmp_path / "out.bin"), echo_url + "/bytes/70000")
    assert (done.returncode, done.stdout, done.stderr) == (0, b"", b"")
    assert (tmp_path / "out.bin").read_bytes() == b"x" * 70000
    done = kestrun_cli("get", "-O", echo_url + "/bytes/5", cwd=tmp_path)
    assert done.returncode == 0 and (tmp_path / "5").read_bytes() == b"xxxxx"
    assert kestrun_cli("get", "-o", "-", echo_url + "/bytes/3").stdout == b"xxx"
    done = kestrun_cli("get", "-O", echo_url + "/", cwd=tmp_path)
    assert done.returncode == 23 and b"no file name for -O" in done.stderr


def test_user_agent_basic_auth_and_multipart_form(echo_url, tmp_path):
    upload = tmp_path / "notes.txt"
    upload.write_bytes(b"line one\nline two\n")
    echo = echo_of(kestrun_cli("get", "-u", "ann:s3cret:x", "-A", "probe/2", echo_url + "/echo"))
    assert echo["fields"]["authorization"] == "Basic YW5uOnMzY3JldDp4"  # RFC 7617: up to the first colon
    assert (echo["method"], echo["fields"]["user-agent"]) == ("GET", "probe/2")

    echo = echo_of(kestrun_cli("get", "-F", "name=value", "-F", f"file=@{upload};type=text/plain",
                               "-F", f"renamed=@{upload};filename=other.txt", echo_url + "/echo"))
    boundary = echo["fields"]["content-type"].partition("boundary=")[2]
    body = echo["body"]
    assert echo["method"] == "POST" and echo["fields"]["content-type"].startswith("multipart/form-data")
    assert int(echo["fields"]["content-length"]) == len(body.encode("latin-1"))
    assert body.endswith(f"--{boundary}--\r\n")
    assert 'name="name"\r\n\r\nvalue\r\n' in body
    assert ('name="file"; filename="notes.txt"\r\nContent-Type: text/plain\r\n\r\nline one\nline two\n\r\n'
            in body)
    assert 'name="renamed"; filename="other.txt"\r\nContent-Type: text/plain\r\n\r\n' in body


def test_verbose_prints_both_heads_on_stderr(echo_url):
    done = kestrun_cli("get", "-v", "-L", "-H", "X-Probe: 1", echo_url + "/redirect/1")
    lines = done.stderr.decode().splitlines()
    host = echo_url.removeprefix("http://")
    assert done.returncode == 0 and json.loads(done.stdout)["path"] == "/echo"
    # One exchange per hop: the request head ("> "), then the response head ("< ").
    assert [line for line in lines if line.startswith(("> GET", "< HTTP"))] == [
        "> GET /redirect/1 HTTP/1.1", "< HTTP/1.1 302 Found", "> GET /echo HTTP/1.1", "< HTTP/1.1 200 OK"]
    assert f"> host: {host}" in lines and "> x-probe: 1" in lines and "< location: /echo" in lines


@pytest.mark.parametrize("options, status, stdout, stderr", [
    (["-f"], 22, b"", "kestrun get: the requested URL returned error: 404\n"),
    (["-f", "-s"], 22, b"", ""),
    (["-f", "-s", "-S"], 22, b"", "kestrun get: the requested URL returned error: 404\n"),
    ([], 0, b"status", ""),  # without -f an HTTP error is a transfer like any other
])
def test_fail_silent_and_show_error(echo_url, options, status, stdout, stderr):
    done = kestrun_cli("get", *options, echo_url + "/status/404")
    assert (done.returncode, done.stdout, done.stderr.decode()) == (status, stdout, stderr)


def test_write_out_variables(echo_url):
    template = ("%{http_code}|%{size_download}|%{url_effective}|%{content_type}|%{num_redirects}|"
                "%{http_version}|%%|%{time_total}\\n")
    done = kestrun_cli("get", "-L", "-o", "/dev/null", "-w", template, echo_url + "/redirect/2")
    assert done.returncode == 0, done.stderr
    fields = done.stdout.decode().split("|")
    size = int(fields[1])
    assert fields[:7] == ["200", str(size), echo_url + "/echo", "application/json", "2", "1.1", "%"]
    assert size > 0 and fields[7].endswith("\n") and float(fields[7]) > 0


def compressed(coding: str, data: bytes) -> bytes:
    import gzip
    import zlib
    if coding == "gzip":
        return gzip.compress(data)
    if coding == "deflate":
        return zlib.compress(data)
    if coding == "raw deflate":  # what some servers send for "deflate"
        packer = zlib.compressobj(wbits=-zlib.MAX_WBITS)
        return packer.compress(data) + packer.flush()
    brotli = pytest.importorskip("brotli")
    return brotli.compress(data)


@pytest.mark.parametrize("coding", ["gzip", "deflate", "raw deflate", "br"])
def test_compressed_asks_for_and_decodes_the_body(echo_url, coding):
    original = b"squeezed " * 1000
    body = compressed(coding, original)
    label = coding.removeprefix("raw ").encode()

    async def answer(reader, writer):
        await read_request(reader)
        writer.write(b"HTTP/1.1 200 OK\r\ncontent-encoding: %s\r\ncontent-length: %d\r\n\r\n%s"
                     % (label, len(body), body))
        await writer.drain()

    echo = echo_of(kestrun_cli("get", "--compressed", echo_url + "/echo"))
    assert {"gzip", "deflate"} <= set(echo["fields"]["accept-encoding"].split(", "))
    with ScriptedServer(answer) as server:
        done = kestrun_cli("get", "--compressed", "-w", "%{size_download}", "-o", "-", server.url + "/")
    assert (done.returncode, done.stdout) == (0, original + str(len(body)).encode()), done.stderr


async def silent_after_head(reader, writer):
    await read_request(reader)
    writer.write(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n")
    while True:
        writer.write(b"1\r\nx\r\n")  # bytes often enough for any read timeout, and no end
        await writer.drain()
        await asyncio.sleep(0.05)


def test_max_time_bounds_the_whole_transfer():
    with ScriptedServer(silent_after_head) as server:
        done = kestrun_cli("get", "-m", "0.5", server.url + "/", timeout=60)
    assert done.returncode == 28, done.stderr
    assert b"total timeout of 0.5 s" in done.stderr


def test_exit_statuses_for_url_dns_and_tls_failures(echo_url, tmp_path):
    from client_support import https_server, tls_files
    ca_file, cert_file, key_file = tls_files(tmp_path)
    with https_server(cert_file, key_file) as https_url:
        cases = [
            (["http://127.0.0.1:9/a b"], 3, "invalid URL"),
            (["http://name.invalid/"], 6, "connection failed"),  # .invalid never resolves (RFC 6761)
            ([https_url + "/echo"], 60, "certificate verify failed"),  # a CA the system does not know
            ([echo_url.replace("http:", "https:") + "/echo"], 35, "TLS handshake failed"),  # not TLS
            (["--cacert", ca_file, https_url + "/echo"], 0, ""),
            (["--cacert", str(tmp_path / "missing.pem"), https_url + "/echo"], 77, "missing.pem"),
            (["--cacert", ca_file, "-E", ca_file, https_url + "/echo"], 58, "client certificate"),
        ]
        for args, status, message in cases:
            done = kestrun_cli("get", *args)
            assert done.returncode == status, (args, done.stderr)
            assert message in done.stderr.decode() and len(done.stderr.splitlines()) <= 1


# ---------------------------------------------------------------- a terminal on stderr or stdout

def run_on_terminal(args, *, stdout_on_terminal: bool, cwd=None):
    """Runs `kestrun get` with stderr (and stdout when asked) on a pseudo-terminal; returns
    (exit status, what the terminal showed, stdout when it was a pipe)."""
    import os
    import pty
    import subprocess
    import sys
    from client_support import package_path
    master, slave = pty.openpty()
    env = dict(os.environ, PYTHONPATH=package_path(), COLUMNS="60")
    proc = subprocess.Popen([sys.executable, "-m", "kestrun", "get", *args], env=env, cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=slave if stdout_on_terminal else subprocess.PIPE,
                            stderr=slave)
    os.close(slave)
    shown = bytearray()
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:  # EIO: the child closed its end
            break
        if not data:
            break
        shown += data
    os.close(master)
    stdout = b""
    if proc.stdout is not None:
        stdout = proc.stdout.read()
        proc.stdout.close()
    return proc.wait(60), bytes(shown), stdout


def test_progress_bar_on_a_terminal_when_the_body_goes_to_a_file(echo_url, tmp_path):
    size = 3 * 1024 * 1024
    status, shown, stdout = run_on_terminal(["-o", "big.bin", f"{echo_url}/bytes/{size}"],
                                            stdout_on_terminal=False, cwd=tmp_path)
    assert (status, stdout) == (0, b"")
    assert (tmp_path / "big.bin").stat().st_size == size
    last = shown.decode().rstrip("\r\n").split("\r")[-1]
    assert "#" * 20 in last and "100.0% 3.0 MiB/3.0 MiB" in last
    # Not on a pipe, and not with -s.
    assert kestrun_cli("get", "-o", str(tmp_path / "b2"), f"{echo_url}/bytes/10").stderr == b""
    status, shown, _ = run_on_terminal(["-s", "-o", "quiet.bin", f"{echo_url}/bytes/10"],
                                       stdout_on_terminal=False, cwd=tmp_path)
    assert (status, shown) == (0, b"")


async def binary_answer(reader, writer):
    await read_request(reader)
    writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\nbi\x00ary")
    await writer.drain()


def test_binary_body_is_not_written_to_a_terminal_without_o_dash():
    with ScriptedServer(binary_answer) as server:
        status, shown, _ = run_on_terminal([server.url + "/"], stdout_on_terminal=True)
        assert status == 23 and b"Binary output can mess up your terminal" in shown
        assert b'"--output -"' in shown and b"bi\x00ary" not in shown
        status, shown, _ = run_on_terminal(["-o", "-", server.url + "/"], stdout_on_terminal=True)
        assert status == 0 and b"bi\x00ary" in shown
