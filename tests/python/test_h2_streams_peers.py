"""H2Streams in conversation with the h2 package, in both roles, driven by hand: requests and
responses with bodies and trailers, flow control over large bodies, resets, PING, graceful
shutdown and GOAWAY."""
from typing import Any

import h2.events
import h2.settings
import pytest

from h2_streams_driver import Driver, Handle, exchange, h2_peer
from kestrun import _kestrun as k

REQUEST = [(b":method", b"POST"), (b":scheme", b"https"), (b":authority", b"example.com"), (b":path", b"/up")]


def fields(headers):
    return [(bytes(n), bytes(v)) for n, v in headers]


# ---------------------------------------------------------------------------------------------
# Server role: the h2 package is the client


def test_server_serves_requests_with_bodies_and_trailers():
    ours = Driver("server", max_concurrent_streams=100)
    ours.s.begin()
    client = h2_peer(client_side=True)
    responses: dict[int, dict[str, Any]] = {}

    def on_event(event):
        if isinstance(event, h2.events.ResponseReceived):
            responses.setdefault(event.stream_id, {})["head"] = dict(fields(event.headers))
        elif isinstance(event, h2.events.DataReceived):
            r = responses.setdefault(event.stream_id, {})
            r["body"] = r.get("body", b"") + event.data
            client.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.TrailersReceived):
            responses[event.stream_id]["trailers"] = dict(fields(event.headers))
        elif isinstance(event, h2.events.StreamEnded):
            responses.setdefault(event.stream_id, {})["ended"] = True

    body = bytes(range(256)) * 400  # 100 KiB: more than the default windows
    client.send_headers(1, REQUEST + [(b"content-length", str(len(body)).encode())])
    client.send_headers(3, [(b":method", b"GET"), (b":scheme", b"https"), (b":authority", b"example.com"),
                            (b":path", b"/small")], end_stream=True)
    ours.feed(client.data_to_send())
    sent = 0
    for _ in range(40):
        window = min(client.local_flow_control_window(1), client.max_outbound_frame_size)
        chunk = body[sent:sent + window]
        if chunk:
            client.send_data(1, chunk, end_stream=sent + len(chunk) == len(body))
            sent += len(chunk)
        exchange(ours, client, on_event)
        if sent == len(body):
            break
    req1, req3 = ours.opened
    assert req1.head.method == "POST" and req1.head.path == "/up"
    assert bytes(req1.data) == body and req1.eof
    assert req3.head.path == "/small" and req3.eof and req3.head.end_stream

    # Responses: stream 3 with a body and trailers, stream 1 a short one.
    v = ours.s.send_response_head(3, 200, {"content-type": "text/plain"}, False)
    assert v.done and v.stopped is None
    reply = b"r" * 70000
    offset = 0
    while offset < len(reply):
        offset += ours.send_all(3, reply[offset:], end_stream=False) or 0
        exchange(ours, client, on_event)
    ours.s.send_trailers(3, [("x-sum", "42")])
    v = ours.s.send_response_head(1, 204, None, True)
    assert v.reader_stop is None  # the request body had ended
    exchange(ours, client, on_event)
    assert responses[3]["head"][b":status"] == b"200"
    assert b"date" in responses[3]["head"]
    assert responses[3]["body"] == reply
    assert responses[3]["trailers"] == {b"x-sum": b"42"}
    assert responses[1]["head"][b":status"] == b"204" and responses[1]["ended"]
    assert ours.s.num_streams == 0 and ours.s.conn_recv_available > 0


def test_server_ends_an_unfinished_request_with_no_error():
    ours = Driver("server")
    ours.s.begin()
    client = h2_peer(client_side=True)
    client.send_headers(1, REQUEST)
    client.send_data(1, b"partial")
    ours.feed(client.data_to_send())
    resets = []
    v = ours.s.send_response_head(1, 413, None, True)
    assert v.handle is ours.opened[0]
    assert repr(v.reader_stop) == "H2Stopped(reason=Some(0), conn=false)"
    exchange(ours, client, lambda e: resets.append(e) if isinstance(e, h2.events.StreamReset) else None)
    assert [(r.stream_id, r.error_code) for r in resets] == [(1, 0)]
    assert ours.s.in_reset_store(1)


def test_server_graceful_shutdown_in_two_phases():
    # The h2 package closes on the first GOAWAY, so the client side is written frame by frame.
    from hyperframe import frame as hf
    ours = Driver("server")
    ours.s.begin()
    client = h2_peer(client_side=True)
    client.send_headers(1, REQUEST, end_stream=True)
    ours.feed(client.data_to_send())
    ours.take()
    assert ours.s.begin_graceful_shutdown() == k.H2_FLAG_WAKE
    assert ours.s.begin_graceful_shutdown() == 0
    goaway, ping = parse_frames(ours.take())
    assert isinstance(goaway, hf.GoAwayFrame) and goaway.last_stream_id == 2**31 - 1
    assert isinstance(ping, hf.PingFrame) and "ACK" not in ping.flags
    # A request the client sent before it saw the GOAWAY is still accepted.
    client.send_headers(3, REQUEST, end_stream=True)
    ours.feed(client.data_to_send())
    assert len(ours.opened) == 2
    ours.feed(hf.PingFrame(0, ping.opaque_data, flags=["ACK"]).serialize())
    assert ours.s.shutdown_final and ours.s.max_stream_id == 3
    (final,) = parse_frames(ours.take())
    assert final.last_stream_id == 3 and final.error_code == 0
    client.send_headers(5, REQUEST, end_stream=True)
    ours.feed(client.data_to_send())
    assert len(ours.opened) == 2  # above the final id: ignored
    ours.s.send_response_head(1, 200, None, True)
    v = ours.s.send_response_head(3, 200, None, True)
    assert v.flags & k.H2_FLAG_STOP_ACCEPTING


def parse_frames(data):
    from hyperframe import frame as hf
    out = []
    while data:
        f, length = hf.Frame.parse_frame_header(data[:9])
        f.parse_body(memoryview(data[9:9 + length]))
        out.append(f)
        data = data[9 + length:]
    return out


def test_server_answers_ping_and_settings_from_h2():
    ours = Driver("server")
    ours.s.begin()
    client = h2_peer(client_side=True)
    client.ping(b"pingpong")
    client.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 20,
                            h2.settings.SettingCodes.MAX_FRAME_SIZE: 32768})
    acks = []
    exchange(ours, client, lambda e: acks.append(type(e).__name__))
    ours.feed(client.data_to_send())
    assert "PingAckReceived" in acks and "SettingsAcknowledged" in acks
    assert ours.s.peer_initial_window_size == 1 << 20 and ours.s.peer_max_frame_size == 32768


# ---------------------------------------------------------------------------------------------
# Client role: the h2 package is the server


def run_client(requests, respond, *, settings=None, **options):
    """Our client sends `requests` (method, path, body, trailers); `respond(server, event)`
    answers on the h2 side. Returns our driver and the handles in request order."""
    ours = Driver("client", **options)
    ours.s.begin()
    server = h2_peer(client_side=False, settings=settings)
    exchange(ours, server)
    handles = []
    for method, path, body, trailers in requests:
        h = Handle(path)
        assert ours.s.try_claim_slot()
        sid = ours.s.open_stream(method, path, None, not body and not trailers, False, h,
                                 scheme="https", authority="example.com")
        assert sid is not None
        handles.append((sid, h, body, trailers))

    def on_event(event):
        if isinstance(event, h2.events.DataReceived):
            server.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        respond(server, event)

    pending = list(handles)
    for _ in range(200):
        for item in list(pending):
            sid, h, body, trailers = item
            if body:
                sent = ours.send_all(sid, body, end_stream=not trailers)
                item_body = body[sent:]
                pending[pending.index(item)] = item = (sid, h, item_body, trailers)
                body = item_body
            if not body:
                if trailers:
                    ours.s.send_trailers(sid, trailers)
                pending.remove(item)
        exchange(ours, server, on_event)
        if not pending and all(h.eof or h.stop for _, h, _, _ in handles):
            break
    return ours, [h for _, h, _, _ in handles]


def test_client_requests_against_h2_server():
    bodies: dict[int, bytes] = {}

    def respond(server, event):
        if isinstance(event, h2.events.DataReceived):
            bodies[event.stream_id] = bodies.get(event.stream_id, b"") + event.data
        if isinstance(event, h2.events.StreamEnded):
            sid = event.stream_id
            body = bodies.get(sid, b"")
            server.send_headers(sid, [(b":status", b"200"), (b"content-length", str(len(body)).encode())])
            for i in range(0, len(body), 16000):
                server.send_data(sid, body[i:i + 16000])
            server.send_headers(sid, [(b"x-echo", b"done")], end_stream=True)

    upload = b"u" * 40000
    ours, (get, post) = run_client([("GET", "/a", b"", None), ("POST", "/b", upload, [("x-t", "1")])], respond)
    assert get.head.status == 200 and get.eof and bytes(get.data) == b""
    assert post.head.status == 200 and bytes(post.data) == upload
    assert post.trailers.get("x-echo") == b"done"
    assert ours.s.num_streams == 0 and ours.s.num_open_streams == 0


def test_client_large_download_with_flow_control():
    body = bytes(range(256)) * 8192  # 2 MiB
    offset = 0

    def respond(server, event):
        nonlocal offset
        if isinstance(event, h2.events.StreamEnded):
            server.send_headers(event.stream_id, [(b":status", b"200")])
            offset = 0
        if isinstance(event, h2.events.WindowUpdated) or isinstance(event, h2.events.StreamEnded):
            sid = 1
            while offset < len(body):
                window = min(server.local_flow_control_window(sid), server.max_outbound_frame_size)
                if window <= 0:
                    break
                chunk = body[offset:offset + window]
                offset += len(chunk)
                server.send_data(sid, chunk, end_stream=offset == len(body))

    ours, (h,) = run_client([("GET", "/big", b"", None)], respond, connection_window=1 << 20,
                            initial_window_size=1 << 18)
    assert bytes(h.data) == body and h.eof
    assert ours.s.num_streams == 0 and ours.s.conn_recv_available == 1 << 20


def test_client_sees_reset_and_goaway():
    def respond(server, event):
        if isinstance(event, h2.events.RequestReceived):
            if event.stream_id == 1:
                server.reset_stream(1, error_code=8)
            elif event.stream_id == 3:
                server.send_headers(3, [(b":status", b"200")], end_stream=True)
                server.close_connection(error_code=0, last_stream_id=3)

    ours, handles = run_client([("GET", "/r", b"", None), ("GET", "/ok", b"", None), ("GET", "/late", b"", None)],
                               respond)
    reset, ok, late = handles
    assert repr(reset.stop) == "H2Stopped(reason=Some(8), conn=false)"
    assert ok.eof and ok.head.status == 200
    assert repr(late.stop) == "H2Stopped(reason=Some(0), conn=true)"
    assert ours.s.goaway_info() == (3, 0, b"")
    assert ours.s.is_closed() and ours.s.goaway_replied
    assert type(ours.s.conn_error()) is k.ConnectionClosedError
    assert ours.s.conn_error().args == ("connection closed: GOAWAY exchanged",)
    assert ours.s.try_claim_slot()
    assert ours.s.open_stream("GET", "/again", None, True, False, Handle(), scheme="https",
                              authority="example.com") is None


def test_client_respects_max_concurrent_streams():
    def respond(server, event):
        if isinstance(event, h2.events.RequestReceived):
            server.send_headers(event.stream_id, [(b":status", b"200")], end_stream=True)

    ours = Driver("client")
    ours.s.begin()
    server = h2_peer(client_side=False, settings={h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 2})
    exchange(ours, server)
    assert ours.s.stream_limit == 2 and ours.flags & k.H2_FLAG_SLOT_FREED
    assert ours.s.try_claim_slot() and ours.s.try_claim_slot() and not ours.s.try_claim_slot()
    for path in ("/1", "/2"):
        ours.s.open_stream("GET", path, None, True, False, Handle(), scheme="https", authority="e")
    ours.flags = 0
    exchange(ours, server, lambda e: respond(server, e))
    assert ours.flags & k.H2_FLAG_SLOT_FREED
    assert ours.s.can_open() and ours.s.num_open_streams == 0
