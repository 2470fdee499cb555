"""`kestrun get URL` and `python -m kestrun`: output, options and exit statuses (curl's)."""

from __future__ import annotations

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
