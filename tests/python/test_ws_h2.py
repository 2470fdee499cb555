"""WebSocket over HTTP/2 (RFC 8441) in the server, with the `h2` library as a hand-driven peer on h2c:
the SETTINGS_ENABLE_CONNECT_PROTOCOL advertisement, the extended CONNECT becoming a websocket scope,
WebSocket frames in DATA frames both ways, refusals as HTTP/2 responses, the stream's end as the
connection's end."""

import asyncio
import struct
from typing import Any, Optional

import pytest

from client_support import run
from ws_support import TIMEOUT, close_payload, echo_app, frame, needs_codec, serving

pytestmark = needs_codec
h2 = pytest.importorskip("h2")
import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402
import h2.settings  # noqa: E402

ENABLE_CONNECT_PROTOCOL = h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL


class H2Peer:
    """An h2c client connection driven by hand; events are collected per stream."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.reader = reader
        self.writer = writer
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=True, header_encoding="utf-8", validate_outbound_headers=False,
            normalize_outbound_headers=False))
        self.server_settings: dict = {}
        self.events: list = []

    @classmethod
    async def open(cls, url: str) -> "H2Peer":
        host, port = url.split("://", 1)[1].split(":")
        reader, writer = await asyncio.open_connection(host, int(port))
        peer = cls(reader, writer)
        peer.conn.initiate_connection()
        peer.flush()
        await peer.wait_for(lambda: peer.server_settings)
        return peer

    def flush(self) -> None:
        data = self.conn.data_to_send()
        if data:
            self.writer.write(data)

    async def pump(self) -> bool:
        data = await asyncio.wait_for(self.reader.read(65536), TIMEOUT)
        if not data:
            return False
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.RemoteSettingsChanged):
                self.server_settings.update({k: v.new_value for k, v in event.changed_settings.items()})
            if isinstance(event, h2.events.DataReceived):
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            self.events.append(event)
        self.flush()
        return True

    async def wait_for(self, predicate) -> Any:
        while True:
            result = predicate()
            if result:
                return result
            assert await self.pump(), "the server closed the connection"

    def connect(self, path: str = "/chat", extra: Optional[list] = None) -> int:
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "http"),
                                     (":path", path), (":authority", "localhost"), ("sec-websocket-version", "13"),
                                     *(extra or [])])
        self.flush()
        return sid

    async def response(self, sid: int) -> dict:
        event = await self.wait_for(lambda: next((e for e in self.events if isinstance(e, h2.events.ResponseReceived)
                                                  and e.stream_id == sid), None))
        return dict(event.headers)

    async def ended(self, sid: int) -> Any:
        """The stream's END_STREAM or RST_STREAM event."""
        return await self.wait_for(lambda: next((e for e in self.events if getattr(e, "stream_id", None) == sid
                                                 and isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset))),
                                                None))

    def data(self, sid: int) -> bytes:
        return b"".join(e.data for e in self.events if isinstance(e, h2.events.DataReceived) and e.stream_id == sid)

    async def ws_frames(self, sid: int, count: int) -> list:
        """The first `count` WebSocket frames the server sent on the stream: (opcode, payload)."""
        def parsed() -> Optional[list]:
            frames = _parse_frames(self.data(sid))
            return frames if len(frames) >= count else None
        return (await self.wait_for(parsed))[:count]

    async def send(self, sid: int, data: bytes, end: bool = False) -> None:
        """DATA frames within the frame size and the flow-control windows."""
        while True:
            room = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if room == 0 and data:
                await self.pump()
                continue
            chunk, data = data[:room], data[room:]
            self.conn.send_data(sid, chunk, end_stream=end and not data)
            self.flush()
            if not data:
                return


def _parse_frames(data: bytes) -> list:
    frames = []
    while len(data) >= 2:
        n, at = data[1] & 0x7F, 2
        if n == 126:
            n, at = struct.unpack("!H", data[2:4])[0], 4
        elif n == 127:
            n, at = struct.unpack("!Q", data[2:10])[0], 10
        if len(data) < at + n:
            break
        assert not data[1] & 0x80, "a server frame must not be masked"
        frames.append((data[0] & 0x0F, data[at:at + n]))
        data = data[at + n:]
    return frames


def test_extended_connect_echo():
    async def main():
        async with serving(echo_app) as url:
            peer = await H2Peer.open(url)
            assert peer.server_settings.get(ENABLE_CONNECT_PROTOCOL) == 1  # RFC 8441 section 3
            sid = peer.connect("/scope", [("sec-websocket-protocol", "chat, x")])
            head = await peer.response(sid)
            assert head[":status"] == "200" and head["sec-websocket-protocol"] == "chat"
            assert "sec-websocket-accept" not in head  # no key over HTTP/2 (RFC 8441 section 5)
            (_, scope), = await peer.ws_frames(sid, 1)
            assert b"'http_version': '2'" in scope and b"'scheme': 'ws'" in scope
            await peer.send(sid, frame(1, "über".encode()) + frame(2, b"\x00" * 70000) + frame(9, b"p"))
            frames = await peer.ws_frames(sid, 4)
            # The pong is the server's own answer: it may overtake the application's echoes.
            assert sorted(frames[1:]) == sorted([(1, "über".encode()), (2, b"\x00" * 70000), (10, b"p")])
            # A second WebSocket on the same connection, at the same time.
            other = peer.connect("/two")
            assert (await peer.response(other))[":status"] == "200"
            await peer.send(other, frame(1, b"second"))
            assert await peer.ws_frames(other, 1) == [(1, b"second")]
            # The closing handshake, then END_STREAM both ways.
            await peer.send(sid, frame(8, close_payload(1000, b"bye")), end=True)
            frames = await peer.ws_frames(sid, 5)
            assert frames[4][0] == 8 and frames[4][1][:2] == close_payload(1000)  # the echoed code
            ended = await peer.ended(sid)
            assert isinstance(ended, h2.events.StreamEnded)
            peer.writer.close()
    run(main())


@pytest.mark.parametrize("path, extra, status", [
    ("/deny", [], "403"),
    ("/teapot", [], "418"),
    ("/chat", [("sec-websocket-version", "8")], "426"),
])
def test_refusals_are_http2_responses(path, extra, status):
    async def main():
        async with serving(echo_app) as url:
            peer = await H2Peer.open(url)
            sid = peer.conn.get_next_available_stream_id()
            version = [("sec-websocket-version", "13")] if not extra else extra
            peer.conn.send_headers(sid, [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "http"),
                                         (":path", path), (":authority", "localhost"), *version])
            peer.flush()
            head = await peer.response(sid)
            assert head[":status"] == status
            if status == "426":
                assert head["sec-websocket-version"] == "13"
            await peer.ended(sid)
            peer.writer.close()
    run(main())


def test_application_close_ends_the_stream():
    async def main():
        async with serving(echo_app) as url:
            peer = await H2Peer.open(url)
            sid = peer.connect("/close/4003")
            assert (await peer.response(sid))[":status"] == "200"
            (opcode, payload), = await peer.ws_frames(sid, 1)
            assert (opcode, payload) == (8, close_payload(4003, b"bye"))
            await peer.send(sid, frame(8, close_payload(4003)), end=True)
            assert isinstance(await peer.ended(sid), h2.events.StreamEnded)
            peer.writer.close()
    run(main())


def test_reset_stream_is_an_abnormal_close():
    seen: list = []

    async def app(scope, receive, send):
        await receive()
        await send({"type": "websocket.accept"})
        seen.append(await receive())

    async def main():
        async with serving(app) as url:
            peer = await H2Peer.open(url)
            sid = peer.connect()
            assert (await peer.response(sid))[":status"] == "200"
            peer.conn.reset_stream(sid)
            peer.flush()
            for _ in range(200):
                if seen:
                    break
                await asyncio.sleep(0.05)
            peer.writer.close()
    run(main())
    assert seen == [{"type": "websocket.disconnect", "code": 1006, "reason": ""}]


def test_ws_off_does_not_advertise_extended_connect():
    async def main():
        async with serving(echo_app, ws="off") as url:
            peer = await H2Peer.open(url)
            assert peer.server_settings.get(ENABLE_CONNECT_PROTOCOL, 0) == 0
            sid = peer.connect()
            ended = await peer.ended(sid)
            assert isinstance(ended, h2.events.StreamReset)  # RFC 8441 section 3: a malformed request
            peer.writer.close()
    run(main())


@pytest.mark.parametrize("tls", [False, True], ids=["h2c", "h2"])
def test_client_uses_a_pooled_http2_connection(tls, tmp_path):
    import kestrun
    from client_support import tls_files

    settings: dict = {}
    client_options: dict = {"http2_prior_knowledge": True}
    if tls:
        ca_file, cert_file, key_file = tls_files(tmp_path)
        settings = {"ssl_certfile": cert_file, "ssl_keyfile": key_file}
        client_options = {"verify": ca_file}

    async def main():
        async with serving(echo_app, **settings) as url:
            url = url.replace("127.0.0.1", "localhost")
            http_url = url.replace("ws", "http", 1)
            async with kestrun.Client(**client_options) as client:
                # No HTTP/2 connection yet: the WebSocket gets one of its own (HTTP/1.1 upgrade).
                async with client.websocket(url + "/first") as ws:
                    assert ws.http_version == "HTTP/1.1"
                response = await client.get(http_url + "/warm")
                assert response.http_version == "HTTP/2" and response.text == "http /warm"
                async with client.websocket(url + "/scope", subprotocols=["chat"]) as ws, \
                        client.websocket(url + "/second") as other:
                    assert (ws.http_version, ws.subprotocol) == ("HTTP/2", "chat")
                    assert "'http_version': '2'" in await ws.receive_text()
                    await ws.send_bytes(b"\x01" * 100000)
                    await other.send_text("two at once")
                    assert await ws.receive_bytes() == b"\x01" * 100000
                    assert await other.receive_text() == "two at once"
                    assert await ws.ping() >= 0
                assert (ws.close_code, other.close_code) == (1000, 1000)
                with pytest.raises(kestrun.WebSocketError, match="status 403"):  # refused on its stream
                    async with client.websocket(url + "/deny"):
                        pass
                # The streams are over; the connection still serves requests.
                assert (await client.get(http_url + "/after")).text == "http /after"
    run(main())


def test_shutdown_closes_http2_websockets_with_1012():
    import kestrun

    async def main():
        async with kestrun.Client(http2_prior_knowledge=True) as client:
            async with serving(echo_app) as url:
                assert (await client.get(url.replace("ws", "http", 1) + "/warm")).http_version == "HTTP/2"
                ws_context = client.websocket(url + "/chat")
                ws = await ws_context.__aenter__()
                assert ws.http_version == "HTTP/2"
            # The server stopped gracefully with the WebSocket open: it closed it with 1012 (RFC 6455
            # section 7.4.1, service restart), and the closing handshake completed.
            with pytest.raises(kestrun.WebSocketClosed) as closed:
                await ws.receive()
            assert closed.value.code == 1012
            await ws_context.__aexit__(None, None, None)
    run(main())
