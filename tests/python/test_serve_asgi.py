"""The ASGI adapter on a scripted exchange: scope, request checks, response framing, errors, lifespan.

The exchange here stands in for a connection driver and records what the adapter asked it to write,
so each case can say exactly what reached the wire (or that the response was cut off).
"""

import asyncio
import logging

import pytest

from kestrun import asgi
from kestrun._config import Config, TrustedProxies
from kestrun._kestrun import H1BodyError, HeaderMap


class Exchange:
    def __init__(self, method="GET", target="/", headers=(("host", b"example.com"),), body=(),
                 http_version="1.1", body_error=None, gone_on_send=False, client=("10.0.0.9", 5000)):
        self.method = method
        self.target = target
        self.headers = HeaderMap(list(headers))
        self.http_version = http_version
        self.scheme = "http"
        self.client = client
        self.server = ("127.0.0.1", 8000)
        self._body = list(body)
        self._body_error = body_error
        self.gone_on_send = gone_on_send
        self.wire = []  # ("head", status, headers, length, end, trailers) / ("body", data, end) / ...
        self.aborted = False
        self.watchers = []

    async def read_body(self):
        if self._body_error is not None and not self._body:
            raise self._body_error
        if not self._body:
            return b"", False
        chunk = self._body.pop(0)
        return chunk, bool(self._body) or self._body_error is not None

    async def send_head(self, status, headers, content_length, end, trailers):
        if self.gone_on_send:
            raise ConnectionResetError("gone")
        self.wire.append(("head", status, headers.items(), content_length, end, trailers))

    def respond(self, status, headers, body):
        if self.gone_on_send:
            raise ConnectionResetError("gone")
        self.wire.append(("head", status, headers.items(), len(body), not body, False))
        self.wire.append(("body", body, True))

    async def send_body(self, data, end):
        if self.gone_on_send:
            raise ConnectionResetError("gone")
        self.wire.append(("body", data, end))

    async def send_trailers(self, headers):
        self.wire.append(("trailers", headers.items()))

    def abort(self):
        self.aborted = True

    def watch_disconnect(self, callback):
        self.watchers.append(callback)

    @property
    def status(self):
        return self.wire[0][1] if self.wire else None

    @property
    def body(self):
        return b"".join(item[1] for item in self.wire if item[0] == "body")


def state_for(app, **settings):
    config = Config(**settings)
    trusted = TrustedProxies(config.forwarded_allow_ips or "127.0.0.1") if config.proxy_headers else None
    return asgi.ServerState(app, config, trusted)


def serve_one(app, exchange=None, **settings):
    exchange = exchange or Exchange()
    asyncio.run(asgi.handle(state_for(app, **settings), exchange))
    return exchange


def capture_scope(**exchange_args):
    seen = {}

    async def app(scope, receive, send):
        seen.update(scope)
        await send({"type": "http.response.start", "status": 204})
        await send({"type": "http.response.body"})

    serve_one(app, Exchange(**exchange_args))
    return seen


# ---- scope ----

@pytest.mark.parametrize("target, path, raw_path, query", [
    ("/", "/", b"/", b""),
    ("/a/b?x=1&y=%20", "/a/b", b"/a/b", b"x=1&y=%20"),
    ("/caf%C3%A9/%2F?q", "/caf\u00e9//", b"/caf%C3%A9/%2F", b"q"),
    ("/a%20b", "/a b", b"/a%20b", b""),
    ("/?", "/", b"/", b""),
    ("http://example.com/p/q?z=1", "/p/q", b"/p/q", b"z=1"),
    ("http://example.com?z=1", "/", b"/", b"z=1"),
    ("http://example.com", "/", b"/", b""),
])
def test_scope_path_and_query(target, path, raw_path, query):
    scope = capture_scope(target=target)
    assert (scope["path"], scope["raw_path"], scope["query_string"]) == (path, raw_path, query)


def test_scope_fields():
    scope = capture_scope(headers=[("Host", b"example.com"), ("X-Trace", b"1"), ("Accept", b"*/*"),
                                   ("x-trace", b"2")], method="POST", http_version="1.0")
    assert scope["type"] == "http"
    assert scope["asgi"] == {"version": "3.0", "spec_version": "2.4"}
    assert scope["http_version"] == "1.0"
    assert scope["method"] == "POST"
    assert scope["scheme"] == "http"
    assert scope["client"] == ("10.0.0.9", 5000)
    assert scope["server"] == ("127.0.0.1", 8000)
    assert scope["root_path"] == ""
    # Lowercase byte names; repeated fields keep their order among themselves.
    assert scope["headers"] == [(b"host", b"example.com"), (b"x-trace", b"1"), (b"x-trace", b"2"),
                                (b"accept", b"*/*")]
    assert "http.response.trailers" in scope["extensions"]


def test_scope_root_path_prefixes_path():
    seen = {}

    async def app(scope, receive, send):
        seen.update(scope)
        await send({"type": "http.response.start", "status": 204})
        await send({"type": "http.response.body"})

    serve_one(app, Exchange(target="/items/1"), root_path="/api/")
    assert (seen["root_path"], seen["path"], seen["raw_path"]) == ("/api", "/api/items/1", b"/api/items/1")


def test_lifespan_state_is_copied_per_request():
    seen = []

    async def app(scope, receive, send):
        seen.append(dict(scope["state"]))
        scope["state"]["mine"] = True
        await send({"type": "http.response.start", "status": 204})
        await send({"type": "http.response.body"})

    state = state_for(app)
    state.lifespan_state["db"] = "conn"

    async def two():
        await asgi.handle(state, Exchange())
        await asgi.handle(state, Exchange())
    asyncio.run(two())
    assert seen == [{"db": "conn"}, {"db": "conn"}]  # one request's changes never reach another
    assert state.lifespan_state == {"db": "conn"}


# ---- forwarded fields ----

@pytest.mark.parametrize("peer, allow, headers, client, scheme", [
    # Untrusted peer: the fields are ignored.
    ("10.0.0.9", None, [("x-forwarded-for", b"1.2.3.4"), ("x-forwarded-proto", b"https")], ("10.0.0.9", 5000), "http"),
    # The default trusts 127.0.0.1 only.
    ("127.0.0.1", None, [("x-forwarded-for", b"1.2.3.4"), ("x-forwarded-proto", b"https")], ("1.2.3.4", 0), "https"),
    # A spoofed first hop is skipped: the nearest untrusted hop is the client.
    ("127.0.0.1", "127.0.0.1,10.1.0.0/16", [("x-forwarded-for", b"6.6.6.6, 5.5.5.5, 10.1.2.3")], ("5.5.5.5", 0), "http"),
    ("10.1.9.9", "10.1.0.0/16", [("x-forwarded-for", b"9.9.9.9")], ("9.9.9.9", 0), "http"),
    ("10.0.0.9", "*", [("x-forwarded-for", b"::1"), ("x-forwarded-proto", b"HTTPS")], ("::1", 0), "https"),
    # Unknown schemes are not taken.
    ("127.0.0.1", None, [("x-forwarded-proto", b"gopher")], ("127.0.0.1", 5000), "http"),
])
def test_proxy_headers(peer, allow, headers, client, scheme):
    seen = {}

    async def app(scope, receive, send):
        seen.update(scope)
        await send({"type": "http.response.start", "status": 204})
        await send({"type": "http.response.body"})

    ex = Exchange(headers=[("host", b"h")] + headers, client=(peer, 5000))
    serve_one(app, ex, proxy_headers=True, forwarded_allow_ips=allow)
    assert (seen["client"], seen["scheme"]) == (client, scheme)


def test_proxy_headers_off_by_default():
    seen = {}

    async def app(scope, receive, send):
        seen.update(scope)
        await send({"type": "http.response.start", "status": 204})
        await send({"type": "http.response.body"})

    serve_one(app, Exchange(headers=[("host", b"h"), ("x-forwarded-for", b"1.2.3.4")], client=("127.0.0.1", 1)))
    assert seen["client"] == ("127.0.0.1", 1)


# ---- request checks (RFC 9112 section 3.2, RFC 9110 section 9.3.7) ----

async def ok_app(scope, receive, send):
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": b"ok"})


@pytest.mark.parametrize("version, hosts, status", [
    ("1.1", [], 400),
    ("1.1", [b"a.example", b"b.example"], 400),
    ("1.1", [b"a.example, b.example"], 400),
    ("1.1", [b""], 400),
    ("1.1", [b"user@a.example"], 400),
    ("1.1", [b"a.example/path"], 400),
    ("1.1", [b"a.example?q"], 400),
    ("1.1", [b"a b"], 400),
    ("1.1", [b"a.example:8080"], 200),
    ("1.1", [b"[::1]:8080"], 200),
    ("1.1", [b"127.0.0.1"], 200),
    ("1.0", [], 200),
    ("1.0", [b"a.example", b"b.example"], 400),
    ("2", [], 200),
])
def test_host_rules(version, hosts, status):
    ex = serve_one(ok_app, Exchange(http_version=version, headers=[("host", h) for h in hosts]))
    assert ex.status == status


@pytest.mark.parametrize("method, target, status", [
    ("OPTIONS", "*", 200),
    ("GET", "*", 400),
    ("POST", "*", 400),
    ("CONNECT", "example.com:443", 405),
    ("GET", "example.com", 400),
])
def test_special_targets(method, target, status):
    called = []

    async def app(scope, receive, send):
        called.append(scope)
        await ok_app(scope, receive, send)

    ex = serve_one(app, Exchange(method=method, target=target))
    assert ex.status == status and not called


# ---- responses ----

def test_single_body_goes_out_with_a_length():
    ex = serve_one(ok_app)
    assert ex.wire[0][:2] == ("head", 200) and ex.wire[0][3] == 2 and ex.wire[0][4] is False
    assert ex.wire[1:] == [("body", b"ok", True)]
    assert ("server", b"kestrun") in ex.wire[0][2]


def test_streamed_body_has_no_length():
    async def app(scope, receive, send):
        await send({"type": "http.response.start", "status": 200})
        for part in (b"a", b"", b"b"):
            await send({"type": "http.response.body", "body": part, "more_body": True})
        await send({"type": "http.response.body", "body": b"c"})

    ex = serve_one(app)
    assert ex.wire[0][3] is None
    assert ex.body == b"abc" and ex.wire[-1] == ("body", b"c", True) and not ex.aborted


@pytest.mark.parametrize("declared, parts", [
    (b"5", [b"abc"]),               # shorter
    (b"2", [b"abc"]),               # longer in the first message
    (b"4", [b"ab", b"cde"]),        # longer later
    (b"6", [b"ab", b"cd"]),         # ended short
])
def test_content_length_mismatch_is_cut_off(declared, parts, caplog):
    async def app(scope, receive, send):
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-length", declared)]})
        for i, part in enumerate(parts):
            await send({"type": "http.response.body", "body": part, "more_body": i < len(parts) - 1})

    ex = serve_one(app)
    assert ex.aborted
    assert not any(item[0] == "body" and item[2] for item in ex.wire)  # never ended as a valid message
    assert "content-length" in caplog.text


def test_exception_before_start_gives_500_and_is_logged(caplog):
    async def app(scope, receive, send):
        raise ValueError("boom")

    with caplog.at_level(logging.ERROR, "kestrun.error"):
        ex = serve_one(app)
    assert ex.status == 500 and ex.body == b"Internal Server Error\n" and not ex.aborted
    assert "boom" in caplog.text and "Traceback" in caplog.text


def test_exception_after_start_message_but_before_body_still_gives_500():
    async def app(scope, receive, send):
        await send({"type": "http.response.start", "status": 200})
        raise ValueError("boom")

    ex = serve_one(app)
    assert ex.status == 500 and not ex.aborted


def test_exception_mid_body_cuts_the_response():
    async def app(scope, receive, send):
        await send({"type": "http.response.start", "status": 200})
        await send({"type": "http.response.body", "body": b"part", "more_body": True})
        raise ValueError("boom")

    ex = serve_one(app)
    assert ex.aborted and ex.wire[-1] == ("body", b"part", False)


@pytest.mark.parametrize("app_body", ["nothing", "start only", "unfinished"])
def test_returning_without_a_complete_response(app_body):
    async def app(scope, receive, send):
        if app_body != "nothing":
            await send({"type": "http.response.start", "status": 200})
        if app_body == "unfinished":
            await send({"type": "http.response.body", "body": b"x", "more_body": True})

    ex = serve_one(app)
    if app_body == "unfinished":
        assert ex.aborted
    else:
        assert ex.status == 500 and not ex.aborted


@pytest.mark.parametrize("method, status", [("HEAD", 200), ("GET", 204), ("GET", 304)])
def test_bodiless_responses_drop_the_body(method, status):
    async def app(scope, receive, send):
        await send({"type": "http.response.start", "status": status, "headers": [(b"content-length", b"5")]})
        await send({"type": "http.response.body", "body": b"hello"})

    ex = serve_one(app, Exchange(method=method))
    assert ex.wire == [("head", status, ex.wire[0][2], 5, True, False)]
    assert not ex.aborted


def test_trailers():
    async def app(scope, receive, send):
        await send({"type": "http.response.start", "status": 200, "trailers": True})
        await send({"type": "http.response.body", "body": b"data", "more_body": True})
        await send({"type": "http.response.body", "body": b""})
        await send({"type": "http.response.trailers", "headers": [(b"x-checksum", b"abc")]})

    ex = serve_one(app)
    assert ex.wire[0][5] is True and ex.wire[0][3] is None
    assert ex.wire[1:] == [("body", b"data", False), ("trailers", [("x-checksum", b"abc")])]


def test_trailers_without_announcing_them_are_an_error():
    async def app(scope, receive, send):
        await send({"type": "http.response.start", "status": 200})
        await send({"type": "http.response.body", "body": b"data", "more_body": True})
        await send({"type": "http.response.trailers", "headers": []})

    ex = serve_one(app)
    assert ex.aborted


@pytest.mark.parametrize("message", [
    {"type": "http.response.body", "body": b"x"},
    {"type": "http.response.start", "status": 99},
    {"type": "http.response.start", "status": 103},
    {"type": "http.response.start", "status": 200, "headers": [(b"bad name", b"x")]},
    {"type": "http.response.start", "status": 200, "headers": [(b"content-length", b"-1")]},
    {"type": "websocket.accept"},
])
def test_invalid_messages_give_500(message):
    async def app(scope, receive, send):
        await send(message)

    assert serve_one(app).status == 500


# ---- request body ----

def test_request_body_is_streamed_with_more_body():
    received = []

    async def app(scope, receive, send):
        while True:
            message = await receive()
            received.append(message)
            if not message["more_body"]:
                break
        await ok_app(scope, receive, send)

    serve_one(app, Exchange(method="POST", body=[b"ab", b"cd"]))
    assert received == [{"type": "http.request", "body": b"ab", "more_body": True},
                        {"type": "http.request", "body": b"cd", "more_body": False}]


def test_body_decode_failure_before_the_response_gives_400():
    events = []

    async def app(scope, receive, send):
        events.append(await receive())
        events.append(await receive())
        await ok_app(scope, receive, send)  # ignored: the 400 went out instead

    ex = serve_one(app, Exchange(method="POST", body=[b"ab"], body_error=H1BodyError("invalid_chunk", "bad")))
    assert events[-1] == {"type": "http.disconnect"}
    assert ex.status == 400 and ("connection", b"close") in ex.wire[0][2]
    assert [w[0] for w in ex.wire] == ["head", "body"]


def test_client_gone_reaches_the_application_as_oserror():
    caught = []

    async def app(scope, receive, send):
        try:
            await send({"type": "http.response.start", "status": 200})
            await send({"type": "http.response.body", "body": b"x", "more_body": True})
        except OSError as exc:
            caught.append(exc)
            raise

    serve_one(app, Exchange(gone_on_send=True))
    assert isinstance(caught[0], asgi.ClientDisconnected)


def test_receive_after_the_body_waits_for_disconnect():
    async def main():
        ex = Exchange()
        state = state_for(None)
        order = []

        async def app(scope, receive, send):
            assert (await receive())["more_body"] is False
            waiter = asyncio.ensure_future(receive())
            await asyncio.sleep(0)
            order.append(waiter.done())
            ex.watchers[0]()  # the driver reports the client gone
            order.append(await waiter)
            with pytest.raises(OSError):
                await send({"type": "http.response.start", "status": 200})

        state.app = app
        await asgi.handle(state, ex)
        return order

    assert asyncio.run(main()) == [False, {"type": "http.disconnect"}]


def test_receive_after_the_response_reports_disconnect():
    out = []

    async def app(scope, receive, send):
        await receive()
        waiter = asyncio.ensure_future(receive())
        await ok_app(scope, receive, send)
        out.append(await asyncio.wait_for(waiter, 1))

    serve_one(app)
    assert out == [{"type": "http.disconnect"}]


# ---- limits ----

def test_limit_concurrency_refuses_with_503():
    async def main():
        gate = asyncio.Event()

        async def app(scope, receive, send):
            await gate.wait()
            await ok_app(scope, receive, send)

        state = state_for(app, limit_concurrency=2)
        exchanges = [Exchange() for _ in range(3)]
        tasks = [asyncio.ensure_future(asgi.handle(state, ex)) for ex in exchanges[:2]]
        await asyncio.sleep(0)
        await asgi.handle(state, exchanges[2])
        gate.set()
        await asyncio.gather(*tasks)
        return [ex.status for ex in exchanges]

    assert asyncio.run(main()) == [200, 200, 503]


def test_limit_max_requests_asks_to_stop():
    state = state_for(ok_app, limit_max_requests=2)
    stops = []
    state.on_max_requests = lambda: stops.append(state.total)

    async def main():
        for _ in range(3):
            await asgi.handle(state, Exchange())
    asyncio.run(main())
    assert stops[0] == 2


def test_access_log(caplog):
    with caplog.at_level(logging.INFO, "kestrun.access"):
        serve_one(ok_app, Exchange(target="/p?q=1"))
    assert '10.0.0.9:5000 - "GET /p?q=1 HTTP/1.1" 200' in caplog.text
    caplog.clear()
    with caplog.at_level(logging.INFO, "kestrun.access"):
        serve_one(ok_app, Exchange(headers=[]))  # refused by the server: logged too
    assert '10.0.0.9:5000 - "GET / HTTP/1.1" 400' in caplog.text
    caplog.clear()
    with caplog.at_level(logging.INFO, "kestrun.access"):
        serve_one(ok_app, access_log=False)
    assert caplog.text == ""


# ---- lifespan ----

def run_lifespan(app, mode="auto"):
    async def main():
        state: dict[str, object] = {}
        life = asgi.Lifespan(app, mode, state)
        try:
            await life.startup()
        except asgi.LifespanFailed as exc:
            return "failed", str(exc), state
        await life.shutdown()
        return ("unsupported" if life.unsupported else "ok"), "", state
    return asyncio.run(main())


def test_lifespan_startup_and_shutdown():
    events = []

    async def app(scope, receive, send):
        assert scope["type"] == "lifespan" and scope["asgi"]["version"] == "3.0"
        while True:
            message = await receive()
            events.append(message["type"])
            if message["type"] == "lifespan.startup":
                scope["state"]["pool"] = "ready"
                await send({"type": "lifespan.startup.complete"})
            else:
                await send({"type": "lifespan.shutdown.complete"})
                return

    assert run_lifespan(app) == ("ok", "", {"pool": "ready"})
    assert events == ["lifespan.startup", "lifespan.shutdown"]


def test_lifespan_startup_failed():
    async def app(scope, receive, send):
        await receive()
        await send({"type": "lifespan.startup.failed", "message": "no database"})

    assert run_lifespan(app)[:2] == ("failed", "no database")


@pytest.mark.parametrize("mode, outcome", [("auto", "unsupported"), ("on", "failed")])
def test_lifespan_unsupported(mode, outcome):
    async def app(scope, receive, send):
        assert scope["type"] == "http"

    assert run_lifespan(app, mode)[0] == outcome
