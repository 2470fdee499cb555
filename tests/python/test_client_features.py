"""kestrun.Client features a user of httpx relies on, tried against a real server: uvicorn (and
hypercorn for HTTP/2) running the Starlette app in client_feature_app.py, and the same app
in-process through kestrun.ASGITransport. Where httpx is installed, it is asked the same questions
so the answers can be compared."""

from __future__ import annotations

import asyncio
import gzip
import hashlib
import os
import socket
import subprocess
import sys
import threading
from contextlib import contextmanager
from urllib.parse import urlsplit

import pytest

import kestrun
from client_support import (HERE, TIMEOUT, ScriptedServer, need_module, read_request, run, stop_process,
                            wait_port)

from serve_util import wait_for  # noqa: E402

pytest.importorskip("starlette")

from client_feature_app import TEXT, app as feature_app  # noqa: E402


@contextmanager
def served(server: str):
    """The feature app under `server` on a loopback socket this process bound (port 0) and hands
    over, so no other program can take the port in between."""
    need_module(server)
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    port = sock.getsockname()[1]
    fd = sock.fileno()
    if server == "uvicorn":
        argv = [sys.executable, "-m", "uvicorn", "--fd", str(fd), "--log-level", "warning",
                "client_feature_app:app"]
    else:
        argv = [sys.executable, "-m", "hypercorn", "--bind", f"fd://{fd}", "--log-level", "warning",
                "client_feature_app:app"]
    proc = subprocess.Popen(argv, cwd=HERE, pass_fds=[fd], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    sock.close()
    try:
        wait_port(port, proc)
        yield port
    finally:
        stop_process(proc)
        if proc.stdout:
            proc.stdout.close()


@pytest.fixture(scope="module")
def port():
    with served("uvicorn") as port:
        yield port


@pytest.fixture(scope="module")
def url(port):
    return f"http://127.0.0.1:{port}"


def fetch(coroutine_function, **settings):
    async def main():
        async with kestrun.Client(**settings) as client:
            return await coroutine_function(client)
    return run(main())


# ---- compression ----

def _importable(*names: str) -> bool:
    for name in names:
        try:
            __import__(name)
            return True
        except ImportError:
            pass
    return False


# What this interpreter can decode (brotli and zstandard have no wheel for every interpreter).
DECODABLE = ["gzip", "deflate"] + (["br"] if _importable("brotli", "brotlicffi") else []) + \
    (["zstd"] if _importable("compression.zstd", "zstandard") else [])


@pytest.mark.parametrize("coding", ["gzip", "deflate", "br", "zstd"])
def test_content_codings_decode_whole_and_streamed(url, coding):
    if coding not in DECODABLE:
        pytest.skip(f"no {coding} decoder on this interpreter")
    path = "/text" if coding == "gzip" else f"/encoded/{coding}"  # gzip: Starlette's GZipMiddleware

    async def main(client):
        whole = await client.get(url + path)
        async with client.stream("GET", url + path) as streamed:
            raw = b"".join([piece async for piece in streamed.aiter_raw()])
            raw_count = streamed.num_bytes_downloaded
        async with client.stream("GET", url + path) as streamed:
            pieces = [piece async for piece in streamed.aiter_bytes()]
        return whole, raw, raw_count, pieces

    whole, raw, raw_count, pieces = fetch(main)
    assert whole.headers["content-encoding"] == coding
    assert whole.content == TEXT and whole.text == TEXT.decode("utf-8")
    assert len(raw) < len(TEXT) // 2 and raw_count == len(raw) == whole.num_bytes_downloaded
    assert b"".join(pieces) == TEXT
    sent = dict(fetch(lambda c: c.get(url + "/echo")).json()["headers"])
    assert sent["accept-encoding"] == ", ".join(DECODABLE)


def test_streamed_decoding_never_holds_the_whole_body(url):
    # The server sends gzip for ever: a client that decoded only at the end would never return.
    async def main(client):
        async with client.stream("GET", url + "/endless") as response:
            got = 0
            async for piece in response.aiter_bytes(chunk_size=32 * 1024):
                assert len(piece) == 32 * 1024
                got += len(piece)
                if got >= 4 << 20:
                    break
            return response.headers["content-encoding"], got

    assert fetch(main) == ("gzip", 4 << 20)


def test_broken_encoded_body_is_a_decoding_error():
    def handler(request):
        return kestrun.Response(200, headers={"content-encoding": "gzip"}, content=gzip.compress(TEXT)[:100])

    with pytest.raises(kestrun.DecodingError, match="gzip body ended early"):
        fetch(lambda c: c.get("http://mock/"), transport=kestrun.MockTransport(handler))


# ---- cookies ----

def _set(client, base, *cookies, to=None):
    from urllib.parse import urlencode
    query = [("c", c) for c in cookies] + ([("to", to)] if to else [])
    return client.get(f"{base}/set-cookies?{urlencode(query)}", follow_redirects=True)


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_cookie_rules_on_ip_and_localhost_hosts(port, host):
    """RFC 6265: host-only cookies, Domain naming the host itself, Path, Secure and Max-Age, for
    the two hosts a stock http.cookiejar gets wrong."""
    base = f"http://{host}:{port}"
    other = f"http://{'localhost' if host == '127.0.0.1' else '127.0.0.1'}:{port}"

    async def main(client):
        await _set(client, base, "plain=1", f"domained=2; Domain={host}", "scoped=3; Path=/echo/deep",
                   "secure=4; Secure", "gone=5", "foreign=6; Domain=example.org")
        await _set(client, base, "gone=x; Max-Age=0")
        top = (await client.get(base + "/echo")).json()["cookies"]
        deep = (await client.get(base + "/echo/deep/er")).json()["cookies"]
        elsewhere = (await client.get(other + "/echo")).json()["cookies"]
        return top, deep, elsewhere, client.cookies

    top, deep, elsewhere, jar = fetch(main)
    assert top == {"plain": "1", "domained": "2"}
    assert deep == {"plain": "1", "domained": "2", "scoped": "3"}
    assert elsewhere == {}
    assert jar["plain"] == "1" and "foreign" not in jar and "gone" not in jar


def test_cookies_client_request_and_response(url):
    async def main(client):
        response = await _set(client, url, "session=abc; Path=/", to="/echo")
        seen_after_redirect = response.json()["cookies"]
        own = (await client.get(url + "/echo", cookies={"extra": "1"})).json()["cookies"]
        later = (await client.get(url + "/echo")).json()["cookies"]
        first_hop = response.history[0]
        return seen_after_redirect, own, later, first_hop.cookies, dict(client.cookies)

    after, own, later, hop_cookies, jar = fetch(main, cookies={"preset": "p"})
    assert after == {"preset": "p", "session": "abc"}  # set on a redirect, sent on the next hop
    assert own == {"preset": "p", "session": "abc", "extra": "1"}
    assert later == {"preset": "p", "session": "abc"}  # per-request cookies are not kept
    assert dict(hop_cookies) == {"session": "abc"} and jar == {"preset": "p", "session": "abc"}


def test_jar_changes_and_expiry_reach_the_next_request(url):
    """The Cookie field is reused per URL path only while the jar is unchanged and no cookie in
    it has expired."""
    async def main(client):
        seen = []

        async def cookies():
            seen.append((await client.get(url + "/echo")).json()["cookies"])

        await cookies()
        client.cookies.set("added", "1", domain="127.0.0.1")
        await cookies()
        await _set(client, url, "brief=2; Max-Age=6")  # long enough for two requests on a busy machine
        await cookies()
        client.cookies.delete("added")
        await cookies()
        await asyncio.sleep(7)  # past the Max-Age
        await cookies()
        return seen

    assert fetch(main) == [{}, {"added": "1"}, {"added": "1", "brief": "2"}, {"brief": "2"}, {}]



def test_jar_cookie_beside_the_requests_own_fields(url):
    """The jar's Cookie field joins a request's own fields, yields to its own Cookie field, shows in
    `response.request.headers`, and follows the jar's value back and forth on one URL."""
    async def main(client):
        client.cookies.set("a", "1", domain="127.0.0.1")
        seen = []
        for headers in (None, {"x-mine": "1"}, {"cookie": "own=2"}):
            response = await client.get(url + "/echo", headers=headers)
            sent = [pair for pair in response.json()["headers"] if pair[0] in ("cookie", "x-mine")]
            seen.append((sent, response.request.headers.get("cookie")))
        for value in ("2", "1", "2"):  # values met before are sent as they are now, not as cached
            client.cookies.set("a", value, domain="127.0.0.1")
            seen.append((await client.get(url + "/echo")).json()["cookies"])
        return seen

    assert fetch(main) == [
        ([["cookie", "a=1"]], "a=1"),
        ([["x-mine", "1"], ["cookie", "a=1"]], "a=1"),
        ([["cookie", "own=2"]], "own=2"),
        {"a": "2"}, {"a": "1"}, {"a": "2"},
    ]


# ---- auth ----

class Bearer(kestrun.Auth):
    """A custom flow: try the cached token, and on 401 fetch a new one (which reads a body)."""

    requires_response_body = True

    def __init__(self):
        self.token = "stale"
        self.refreshes = 0

    def auth_flow(self, request):
        request.headers["authorization"] = f"Bearer {self.token}"
        response = yield request
        if response.status_code == 401:
            self.refreshes += 1
            assert response.content == b""  # the body was read for the flow
            self.token = "fresh"
            request.headers["authorization"] = "Bearer fresh"
            yield request


@pytest.mark.parametrize("auth, status", [
    (("ada", "lovelace"), 200),
    (kestrun.BasicAuth("al\u00e9", "t\u00fcring"), 200),  # UTF-8 credentials (RFC 7617 section 2.1)
    (("ada", "wrong"), 401),
])
def test_basic_auth(url, auth, status):
    response = fetch(lambda c: c.get(url + "/basic", auth=auth))
    assert response.status_code == status


@pytest.mark.parametrize("auth", [("ada", "lovelace"), kestrun.DigestAuth("ada", "lovelace")],
                         ids=["basic", "digest"])
def test_auth_stays_with_its_origin_across_redirects(port, auth):
    same = f"http://127.0.0.1:{port}"
    other = f"http://localhost:{port}"  # the same server under another origin

    async def main(client):
        # Digest answers the challenge of its own origin only; Basic goes with the first request.
        here = await client.get(f"{same}/redirect?to=/echo", auth=auth)
        away = await client.get(f"{same}/redirect?to={other}/echo", auth=auth)
        return here, away

    here, away = fetch(main, follow_redirects=True)
    assert ("authorization" in dict(here.json()["headers"])) == isinstance(auth, tuple)
    assert "authorization" not in dict(away.json()["headers"])


@pytest.mark.parametrize("algorithm", ["MD5", "SHA-256", "MD5-sess", "SHA-256-sess"])
def test_digest_auth_against_the_servers_check(url, algorithm):
    httpx = need_module("httpx")
    # The server's check is itself checked: httpx's independent DigestAuth passes it.
    with httpx.Client() as peer:
        assert peer.get(f"{url}/digest/{algorithm}", auth=httpx.DigestAuth("ada", "lovelace")).status_code == 200

    auth = kestrun.DigestAuth("ada", "lovelace")

    async def main(client):
        first = await client.get(f"{url}/digest/{algorithm}?q=1", auth=auth)
        second = await client.get(f"{url}/digest/{algorithm}?q=2", auth=auth)  # the nonce is reused
        wrong = await client.get(f"{url}/digest/{algorithm}", auth=kestrun.DigestAuth("ada", "x"))
        return first, second, wrong

    first, second, wrong = fetch(main)
    assert (first.status_code, first.json(), [r.status_code for r in first.history]) == \
        (200, {"user": "ada", "nc": 1}, [401])
    assert (second.status_code, second.json(), second.history) == (200, {"user": "ada", "nc": 2}, [])
    assert (wrong.status_code, len(wrong.history)) == (401, 1)


def test_custom_auth_flow_and_client_auth(url):
    from kestrun._auth import basic_header
    flow = Bearer()
    seen = []

    async def main(client):
        response = await client.get(url + "/echo", auth=flow)
        seen.append(dict(response.json()["headers"])["authorization"])
        # A function is an auth too; the client's auth applies when the request gives none.
        response = await client.get(url + "/basic")
        return response

    stale_then_fresh = []

    def handler(request):
        stale_then_fresh.append(request.headers["authorization"])
        ok = request.headers["authorization"] == "Bearer fresh"
        return kestrun.Response(200 if ok else 401)

    response = fetch(main, auth=("ada", "lovelace"))
    assert seen == ["Bearer stale"] and response.json() == {"user": "ada"}
    response = fetch(lambda c: c.get("http://mock/", auth=Bearer()), transport=kestrun.MockTransport(handler))
    assert (response.status_code, stale_then_fresh, len(response.history)) == \
        (200, ["Bearer stale", "Bearer fresh"], 1)
    assert basic_header("ada", "lovelace") == "Basic YWRhOmxvdmVsYWNl"


def test_netrc_and_proxies_only_when_trusting_the_environment(url, tmp_path, monkeypatch):
    netrc = tmp_path / "netrc"
    netrc.write_text("machine 127.0.0.1 login ada password lovelace\n")
    netrc.chmod(0o600)
    monkeypatch.setenv("NETRC", str(netrc))
    assert fetch(lambda c: c.get(url + "/basic")).json() == {"user": "ada"}
    assert fetch(lambda c: c.get(url + "/basic"), trust_env=False).status_code == 401
    assert fetch(lambda c: c.get(url + "/basic", auth=("ada", "no"))).status_code == 401
    # Nor does an environment proxy apply without trust_env (this one would refuse).
    refusing = socket.socket()
    refusing.bind(("127.0.0.1", 0))  # bound, never listening: connections to it are refused
    monkeypatch.setenv("HTTP_PROXY", f"http://127.0.0.1:{refusing.getsockname()[1]}")
    monkeypatch.delenv("NO_PROXY", raising=False)
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.delenv("http_proxy", raising=False)
    try:
        with pytest.raises(kestrun.ConnectError, match="through proxy"):
            fetch(lambda c: c.get(url + "/basic"))
        assert fetch(lambda c: c.get(url + "/basic"), trust_env=False).status_code == 401
    finally:
        refusing.close()


# ---- bodies ----

class CountingFile:
    """A file that records how much each read asked for."""

    def __init__(self, path):
        self._file = open(path, "rb")
        self.name = str(path)
        self.reads = []

    def read(self, size=-1):
        self.reads.append(size)
        return self._file.read(size)

    def seek(self, offset):
        return self._file.seek(offset)

    def close(self):
        self._file.close()


def test_forms_and_streamed_multipart_uploads(url, tmp_path):
    big = tmp_path / "big.bin"
    big.write_bytes(os.urandom(3 << 20))
    note = tmp_path / "note.txt"
    note.write_text("hello")
    counting = CountingFile(big)

    async def main(client):
        form = await client.post(url + "/echo", data={"a": "1", "b": ["x", "y"], "c": True})
        upload = await client.post(url + "/echo", data={"field": "v\u00e9"}, files=[
            ("big", counting),
            ("note", ("renamed.md", note.open("rb"))),
            ("typed", ("t.bin", b"\x00\x01", "application/x-thing")),
            ("headed", ("h.txt", "text body", "text/plain", {"x-part": "1"})),
        ])
        # Every size known: sent with its Content-Length rather than chunked.
        with big.open("rb") as whole:
            sized = await client.post(url + "/echo", data={"f": "1"}, files={"big": whole, "b": b"xy"})
        return form, upload, sized

    try:
        form, upload, sized = fetch(main)
    finally:
        counting.close()
    framing = dict(upload.json()["headers"]), dict(sized.json()["headers"])
    assert framing[0].get("transfer-encoding") == "chunked" and "content-length" not in framing[0]
    assert "transfer-encoding" not in framing[1] and int(framing[1]["content-length"]) > 3 << 20
    assert [f[1]["size"] if isinstance(f[1], dict) else f[1] for f in sized.json()["form"]] == ["1", 3 << 20, 2]
    assert form.json()["form"] == [["a", "1"], ["b", "x"], ["b", "y"], ["c", "true"]]
    fields = dict((name, value) for name, value in upload.json()["form"])
    assert fields["field"] == "v\u00e9"
    assert fields["big"]["size"] == 3 << 20 and fields["big"]["filename"] == "big.bin"
    assert fields["big"]["sha256"] == hashlib.sha256(big.read_bytes()).hexdigest()
    assert (fields["note"]["filename"], fields["note"]["content_type"], fields["note"]["size"]) == \
        ("renamed.md", "text/markdown", 5)
    assert (fields["typed"]["content_type"], fields["typed"]["size"]) == ("application/x-thing", 2)
    assert fields["headed"]["headers"]["x-part"] == "1"
    assert counting.reads and max(counting.reads) <= 64 * 1024  # never read whole


@pytest.mark.parametrize("make_body", [
    lambda: [b"sync ", b"list"],
    lambda: (piece for piece in (b"sync ", b"list")),
    lambda: _agen(b"sync ", b"list"),
    lambda: "sync list",
    lambda: bytearray(b"sync list"),
], ids=["list", "generator", "async generator", "str", "bytearray"])
def test_content_forms(url, make_body):
    echoed = fetch(lambda c: c.post(url + "/echo", content=make_body())).json()
    assert echoed["body"] == "sync list"


async def _agen(*pieces):
    for piece in pieces:
        yield piece


def _expect_server(behaviour, log):
    """A server for Expect: 100-continue. `behaviour` of a request with the expectation:
    "continue" (100, then read the body), "ignore" (read the body without a 100), "refuse" (417,
    then read the next request), "reject" (401 at once, then count what else arrives)."""
    async def handler(reader, writer):
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            fields = dict(line.split(b": ", 1) for line in head.split(b"\r\n")[1:] if b": " in line)
            expects = fields.get(b"expect") == b"100-continue"
            length = int(fields[b"content-length"])
            log.append(expects)
            if expects and behaviour == "refuse":
                writer.write(b"HTTP/1.1 417 Expectation Failed\r\ncontent-length: 0\r\n\r\n")
                await writer.drain()
                continue  # the client must not send the body: the next bytes are a new request
            if expects and behaviour == "reject":
                writer.write(b"HTTP/1.1 401 Unauthorized\r\ncontent-length: 0\r\n\r\n")
                await writer.drain()
                log.append(len(await reader.read()))  # until the client closes the connection
                return
            if expects and behaviour == "continue":
                writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                await writer.drain()
            body = await reader.readexactly(length)
            digest = hashlib.sha256(body).hexdigest().encode()
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n%s" % (len(digest), digest))
            await writer.drain()
    return ScriptedServer(handler)


@pytest.mark.parametrize("behaviour, seen, status", [
    ("continue", [True], 200),
    ("ignore", [True], 200),  # no 100 ever: the body goes after the wait
    ("refuse", [True, False], 200),  # 417: sent again without the expectation
    ("reject", [True, 0], 401),  # a final answer first: the body is never sent
])
def test_expect_100_continue_for_large_bodies(monkeypatch, behaviour, seen, status):
    from kestrun import _h1_client
    # "ignore" needs the wait to end; "reject" needs it not to end before the 401 arrives.
    monkeypatch.setattr(_h1_client, "CONTINUE_WAIT", 0.2 if behaviour == "ignore" else 60.0)
    body = os.urandom(_h1_client.EXPECT_CONTINUE_SIZE)
    log: list = []
    with _expect_server(behaviour, log) as server:
        response = fetch(lambda c: c.post(server.url + "/upload", content=body), proxy=None)
        # The server counts what follows the 401 once the client's close reaches it.
        wait_for(lambda: len(log) == len(seen))
    assert (response.status_code, log) == (status, seen)
    if status == 200:
        assert response.text == hashlib.sha256(body).hexdigest()
        small: list = []
        with _expect_server(behaviour, small) as server:
            fetch(lambda c: c.post(server.url + "/upload", content=b"small"), proxy=None)
        assert small == [False]  # a small body goes at once, without the expectation


# ---- responses ----

def test_response_headers_are_text_with_raw_bytes_kept(url):
    httpx = need_module("httpx")
    ours = fetch(lambda c: c.get(url + "/headers")).headers
    with httpx.Client() as peer:
        theirs = peer.get(url + "/headers").headers
    for name in ("x-plain", "x-multi"):  # httpx picks one charset for the whole head; we pick per value
        assert ours[name] == theirs[name] and ours.get_list(name) == theirs.get_list(name)
    assert (ours["x-multi"], ours.get_list("x-multi")) == ("a, b", ["a", "b"])
    assert ours["x-latin"] == "caf\u00e9" and ours["x-utf8"] == "caf\u00e9"  # Latin-1 and UTF-8
    assert (b"x-latin", b"caf\xe9") in ours.raw and ("x-multi", "b") in ours.multi_items()
    assert ours.get("absent", "default") == "default" and "X-PLAIN" in ours


def test_response_metadata(url):
    async def main(client):
        error = await client.get(url + "/status/418")
        built = client.build_request("POST", url + "/echo?x=1", json={"k": 1}, headers={"x-mine": "1"})
        created = await client.send(built)
        return error, created

    error, created = fetch(main)
    assert (error.is_error, error.is_client_error, error.reason_phrase) == (True, True, "I'm a Teapot")
    assert (created.is_error, created.is_success) == (False, True)
    request = created.request
    assert (request.method, request.url) == ("POST", url + "/echo?x=1")
    assert request.headers["x-mine"] == "1" and request.headers["content-type"] == "application/json"
    assert created.elapsed.total_seconds() > 0
    error.encoding = "latin-1"
    assert (error.encoding, error.text) == ("latin-1", "status")
    with pytest.raises(ValueError):
        error.encoding = "utf-8"  # text was read with the old one


@pytest.mark.parametrize("status_line, split, expected, body", [
    (b"HTTP/1.1 200 Fine, thanks", False, (200, "Fine, thanks"), b"ok"),
    (b"HTTP/1.1 404 ", False, (404, ""), b"ok"),  # an empty phrase stays empty (RFC 9112 section 4)
    (b"HTTP/1.0 418 Caf\xe9", False, (418, "Caf\u00e9"), b"ok"),
    (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Made It", False, (201, "Made It"), b"ok"),
    (b"HTTP/1.1 202 Over Two Reads", True, (202, "Over Two Reads"), b"ok"),
    (b"HTTP/1.1 299", False, (299, ""), b"ok"),
    # The head and a large body in one read: the phrase is cut out at once, the read not kept.
    (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 203 Big Read", False, (203, "Big Read"), b"x" * 20000),
])
def test_reason_phrase_as_the_server_sent_it(status_line, split, expected, body):
    async def handler(reader, writer):
        await read_request(reader)
        message = status_line + b"\r\ncontent-length: %d\r\n\r\n" % len(body) + body
        if split:
            writer.write(message[:10])
            await writer.drain()
            await asyncio.sleep(0.05)
            message = message[10:]
        writer.write(message)
        await writer.drain()

    with ScriptedServer(handler) as server:
        response = fetch(lambda c: c.get(server.url + "/"), proxy=None)
    assert (response.status_code, response.reason_phrase) == expected


def test_streamed_text_and_lines_across_piece_boundaries(url):
    async def main(client):
        async with client.stream("GET", url + "/lines") as response:
            lines = [line async for line in response.aiter_lines()]
        async with client.stream("GET", url + "/lines") as response:
            text = "".join([piece async for piece in response.aiter_text()])
        async with client.stream("GET", url + "/text") as response:
            sizes = {len(piece) async for piece in response.aiter_bytes(chunk_size=1000)}
        return lines, text, sizes

    lines, text, sizes = fetch(main)
    assert lines == ["one", "two", "three", "four", "", "six \u00e9\u20ac", "last"]
    assert text == "one\r\ntwo\nthree\rfour\r\n\r\nsix \u00e9\u20ac\nlast"
    assert max(sizes) == 1000 and len(sizes) == 2  # whole chunks, then the rest


# ---- hooks and transports ----

def test_event_hooks_see_every_hop(url):
    log = []

    def on_request(request):
        request.headers["x-hooked"] = "yes"
        log.append(("request", urlsplit(request.url).path))

    async def on_response(response):
        log.append(("response", response.status_code))

    response = fetch(lambda c: c.get(url + "/redirect?to=/echo", follow_redirects=True),
                     event_hooks={"request": [on_request], "response": [on_response]})
    assert dict(response.json()["headers"])["x-hooked"] == "yes"
    assert log == [("request", "/redirect"), ("response", 302), ("request", "/echo"),
                   ("response", 200)]
    with pytest.raises(ValueError, match="unknown event hook"):
        kestrun.Client(event_hooks={"reqest": []})


def test_asgi_transport_serves_the_app_in_process():
    async def main(client):
        echo = await client.post("http://app.test/echo?q=1", data={"a": "1"}, headers={"x-h": "v"})
        text = await client.get("http://app.test/text")
        async with client.stream("GET", "http://app.test/lines") as response:
            lines = [line async for line in response.aiter_lines()]
        async with client.stream("GET", "http://app.test/endless") as response:
            first = await response.aiter_bytes().__anext__()
        return echo, text, lines, first

    echo, text, lines, first = fetch(main, transport=kestrun.ASGITransport(feature_app))
    body = echo.json()
    assert (body["method"], body["query"], body["form"]) == ("POST", "q=1", [["a", "1"]])
    assert dict(body["headers"])["x-h"] == "v" and dict(body["headers"])["host"] == "app.test"
    assert text.headers["content-encoding"] == "gzip" and text.content == TEXT
    assert lines[0] == "one" and first  # an endless response streams, and closing it stops the app


def test_asgi_transport_app_errors():
    async def broken(scope, receive, send):
        raise LookupError("app bug")

    with pytest.raises(LookupError, match="app bug"):
        fetch(lambda c: c.get("http://app/"), transport=kestrun.ASGITransport(broken))
    response = fetch(lambda c: c.get("http://app/"),
                     transport=kestrun.ASGITransport(broken, raise_app_exceptions=False))
    assert response.status_code == 500


def test_mounts_pick_the_most_specific_transport(url):
    def answer(name):
        return kestrun.MockTransport(lambda request: kestrun.Response(200, text=name))

    mounts = {"all://": answer("all"), "http://api.test": answer("api"), "all://*.example.org": answer("wild"),
              "https://api.test": answer("secure-api"), "http://api.test:8080": answer("api-8080"),
              f"http://127.0.0.1:{url.rsplit(':', 1)[1]}": None}  # None: the network

    async def main(client):
        names = [(await client.get(u)).text for u in (
            "http://other.test/", "http://api.test/", "https://api.test/", "http://api.test:8080/",
            "http://a.example.org/", "http://example.org/")]
        network = await client.get(url + "/status/204")
        return names, network.status_code

    names, network = fetch(main, mounts=mounts)
    assert names == ["all", "api", "secure-api", "api-8080", "wild", "all"]
    assert network == 204


# ---- the synchronous API ----

def test_sync_client_from_many_threads(url):
    results: list = []
    errors: list = []
    with kestrun.SyncClient(cookies={"c": "1"}) as client:
        def worker(n):
            try:
                for i in range(5):
                    response = client.post(url + "/echo", json={"n": n, "i": i})
                    results.append((response.json()["body"], response.json()["cookies"]))
            except BaseException as exc:  # pragma: no cover - reported below
                errors.append(exc)

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(TIMEOUT * 6)
        with client.stream("GET", url + "/lines") as response:
            lines = list(response.iter_lines())
    assert errors == []
    assert sorted(body for body, _ in results) == sorted(f'{{"n":{n},"i":{i}}}' for n in range(8) for i in range(5))
    assert all(cookies == {"c": "1"} for _, cookies in results)
    assert lines[-1] == "last"


def test_module_functions(url):
    assert kestrun.get(url + "/text").content == TEXT
    assert kestrun.post(url + "/echo", data={"a": "b"}).json()["form"] == [["a", "b"]]
    assert kestrun.get(url + "/redirect?to=/status/204", follow_redirects=True).status_code == 204
    with kestrun.stream("GET", url + "/text") as response:
        assert b"".join(response.iter_bytes()) == TEXT


def test_http2_features_over_hypercorn():
    need_module("h2")
    with served("hypercorn") as port:
        base = f"http://127.0.0.1:{port}"

        async def main(client):
            text = await client.get(base + "/text")
            digest = await client.get(base + "/digest/SHA-256", auth=kestrun.DigestAuth("ada", "lovelace"))
            cookie = await _set(client, base, "h2=1", to="/echo")
            return text, digest, cookie

        text, digest, cookie = fetch(main, http2_prior_knowledge=True)
    assert (text.http_version, text.headers["content-encoding"], text.content) == ("HTTP/2", "gzip", TEXT)
    assert digest.status_code == 200 and cookie.json()["cookies"] == {"h2": "1"}


