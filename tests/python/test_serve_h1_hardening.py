"""`kestrun serve` over HTTP/1.1 against clients that misbehave or leave: what the application is told,
what the operator sees in the log, and the read, write, body-size and request-count limits.

Each test starts its own server process on an ephemeral port and stops it by pid."""

import json
import re
import socket
import ssl
import time

import pytest

from serve_util import ServeProcess, needs_drivers, needs_h2, wait_for

pytestmark = needs_drivers
TIMEOUT = 10.0
APP = "serve_apps_h1:app"


def read_all(sock, timeout=TIMEOUT):
    sock.settimeout(timeout)
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return data


def request(port, raw, timeout=TIMEOUT):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(raw)
        return read_all(sock, timeout)


def events(port):
    data = request(port, b"GET /events HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    return json.loads(data.partition(b"\r\n\r\n")[2])


def error_lines(server):
    return [line for line in server.lines if line.startswith(("ERROR", "CRITICAL")) or "Traceback" in line]


def warning_lines(server, word):
    return [line for line in server.lines if line.startswith("WARNING") and word in line]


# ---- a client that leaves ----

def test_send_after_the_client_left_raises_the_disconnect_error():
    """ASGI 2.4: send() on a gone client raises an OSError (not 'the response is complete')."""
    with ServeProcess(APP) as server:
        with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
            sock.sendall(b"GET /stream-until-gone HTTP/1.1\r\nHost: a\r\n\r\n")
            assert sock.recv(100).startswith(b"HTTP/1.1 200")
        assert wait_for(lambda: events(server.port) != [])
        assert events(server.port) == [["ClientDisconnected", True]]
        assert error_lines(server) == []


@pytest.mark.parametrize("path", ["/forever"])
def test_starlette_stream_whose_client_leaves_logs_nothing(path):
    pytest.importorskip("starlette")
    with ServeProcess("serve_apps_h1:starlette_app", "--factory", env={"SERVE_FILE": __file__}) as server:
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
                sock.sendall(f"GET {path} HTTP/1.1\r\nHost: a\r\n\r\n".encode())
                assert sock.recv(100).startswith(b"HTTP/1.1 200")
        # The handlers notice at their next send; the server stays quiet and serves on.
        time.sleep(0.5)
        assert request(server.port, b"GET /file HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n") \
            .startswith(b"HTTP/1.1 200")
        assert error_lines(server) == []


@pytest.mark.parametrize("how", ["close", "shutdown-write"])
def test_partial_body_then_gone_is_not_an_application_error(how):
    """20 clients that send part of a body and leave: the application hears http.disconnect, the
    log has no ERROR line (an attacker must not be able to fill it)."""
    with ServeProcess(APP) as server:
        for _ in range(20):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT)
            sock.sendall(b"POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" + b"x" * 1000)
            if how == "shutdown-write":
                sock.shutdown(socket.SHUT_WR)
                read_all(sock)
            sock.close()
        assert wait_for(lambda: events(server.port).count("upload disconnected") == 20)
        assert error_lines(server) == []


# ---- what the operator must see, at most once a second ----

def test_slowloris_heads_are_warned_about_once_a_second():
    with ServeProcess(APP, "--timeout-header-read", "0.5") as server:
        socks = []
        for _ in range(30):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT)
            sock.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n")  # a head that never ends
            socks.append(sock)
        for sock in socks:
            assert read_all(sock) == b""  # cut off without an answer
            sock.close()
        assert wait_for(lambda: warning_lines(server, "not complete"))
        time.sleep(0.2)
        # Thirty cut-offs within a second or so: a line or two (a few on a slow machine), never thirty.
        assert 1 <= len(warning_lines(server, "not complete")) <= 5


def test_refused_connections_are_warned_about_once_a_second():
    with ServeProcess(APP, "--limit-connections", "2", "--no-access-log") as server:
        socks = [socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) for _ in range(2)]
        time.sleep(0.3)  # both accepted and counted
        refused = [socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) for _ in range(30)]
        for sock in refused:
            assert read_all(sock) == b""
            sock.close()
        assert wait_for(lambda: warning_lines(server, "--limit-connections"))
        assert 1 <= len(warning_lines(server, "--limit-connections")) <= 5
        for sock in socks:
            sock.close()


# ---- --timeout-read and --timeout-write ----

@pytest.mark.parametrize("head, first_piece", [
    (b"POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n", b"x" * 10),
    (b"POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", b"a\r\nxxxxxxxxxx\r\n"),
    (b"POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n", b""),
], ids=["length", "chunked", "no-body-byte"])
def test_stalled_request_body_gets_408_and_the_connection_closed(head, first_piece):
    with ServeProcess(APP, "--timeout-read", "1") as server:
        with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
            sock.sendall(head + first_piece)
            data = read_all(sock)  # ends: the server closed the connection
        assert data.startswith(b"HTTP/1.1 408 ")
        assert b"connection: close" in data.lower()
        assert wait_for(lambda: warning_lines(server, "made no progress"))
        assert "upload disconnected" in events(server.port)
        assert error_lines(server) == []


def test_a_slow_body_that_keeps_moving_is_not_cut():
    with ServeProcess(APP, "--timeout-read", "1.5") as server:
        with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
            sock.sendall(b"POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\nConnection: close\r\n\r\n")
            for _ in range(8):  # about 2.4 s in all, but never 1.5 s without a byte
                time.sleep(0.3)
                sock.sendall(b"x")
            data = read_all(sock)
        assert data.startswith(b"HTTP/1.1 200 ") and data.endswith(b"\r\n\r\n8")


def test_client_that_reads_nothing_is_cut_off_by_the_write_timeout():
    with ServeProcess("serve_apps:app", "--timeout-write", "1") as server:
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(TIMEOUT)
        sock.connect(("127.0.0.1", server.port))
        with sock:
            sock.sendall(b"GET /big?size=50000000 HTTP/1.1\r\nHost: a\r\n\r\n")
            assert wait_for(lambda: warning_lines(server, "read nothing"), 15)
            data = read_all(sock)
        assert data.startswith(b"HTTP/1.1 200 ") and len(data) < 50_000_000
        assert error_lines(server) == []


def test_response_written_whole_and_never_read_does_not_hold_the_connection():
    """The handler is done and the connection idles out, but closing waits for the buffered
    response to be read: without progress for the write timeout, it is cut off."""
    with ServeProcess(APP, "--timeout-write", "1", "--timeout-keep-alive", "1") as server:
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(TIMEOUT)
        sock.connect(("127.0.0.1", server.port))
        with sock:
            sock.sendall(b"GET /whole?size=20000000 HTTP/1.1\r\nHost: a\r\n\r\n")
            assert wait_for(lambda: warning_lines(server, "read nothing"), 15)
            ended = False
            received = 0
            try:
                while chunk := sock.recv(65536):
                    received += len(chunk)
                ended = True
            except ConnectionResetError:
                ended = True
        assert ended and received < 20_000_000
        assert error_lines(server) == []


def test_pipelined_requests_wait_while_the_client_reads_no_responses():
    """Fifty pipelined requests for 1 MB responses, none read: the server serves the next request
    only as the client reads, instead of buffering 50 MB; the stalled connection is then cut off."""
    with ServeProcess(APP, "--timeout-write", "1") as server:
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(TIMEOUT)
        sock.connect(("127.0.0.1", server.port))
        with sock:
            sock.sendall(b"GET /whole?size=1000000 HTTP/1.1\r\nHost: a\r\n\r\n" * 50)
            assert wait_for(lambda: warning_lines(server, "read nothing"), 15)
        assert 1 <= events(server.port).count("whole") < 10
        assert error_lines(server) == []


# ---- --limit-request-body ----

@pytest.mark.parametrize("raw, status, app_called", [
    (b"POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 1001\r\n\r\n" + b"x" * 1001, 413, False),
    (b"POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + b"x" * 1000, 200,
     True),
    (b"POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + b"258\r\n" + b"x" * 600 + b"\r\n"
     + b"258\r\n" + b"x" * 600 + b"\r\n0\r\n\r\n", 413, True),
    (b"POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
     + b"3e8\r\n" + b"x" * 1000 + b"\r\n0\r\n\r\n", 200, True),
], ids=["length-over", "length-at", "chunked-crossing", "chunked-at"])
def test_limit_request_body(raw, status, app_called):
    with ServeProcess(APP, "--limit-request-body", "1000") as server:
        data = request(server.port, raw)
        assert data.startswith(b"HTTP/1.1 %d " % status)
        if status == 413:
            assert b"connection: close" in data.lower()  # the rest of the body is never read
        assert ("upload called" in events(server.port)) == app_called
        assert error_lines(server) == []


@needs_h2
def test_limit_request_body_over_http2():
    import h2.config
    import h2.connection
    import h2.events
    with ServeProcess(APP, "--limit-request-body", "1000") as server, \
            socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        headers = [(":method", "POST"), (":path", "/upload"), (":scheme", "http"), (":authority", "a")]
        conn.send_headers(1, headers + [("content-length", "5000")])
        conn.send_data(1, b"x" * 5000)
        conn.send_headers(3, headers)  # no content-length: counted as it arrives
        conn.send_data(3, b"x" * 5000)
        sock.sendall(conn.data_to_send())
        statuses: dict = {}
        resets: set = set()
        deadline = time.monotonic() + TIMEOUT
        while (len(statuses) < 2 or len(resets) < 2) and time.monotonic() < deadline:
            data = sock.recv(65536)
            if not data:
                break
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    statuses[event.stream_id] = dict(event.headers)[b":status"]
                elif isinstance(event, h2.events.StreamReset):
                    resets.add(event.stream_id)
            sock.sendall(conn.data_to_send())
        assert statuses == {1: b"413", 3: b"413"}
        assert resets == {1, 3}  # the rest of each request body is refused (RFC 9113 section 8.1)
        assert events(server.port).count("upload called") == 1  # only the one without a length


# ---- --limit-max-requests with one process ----

def test_max_requests_with_one_process_stops_and_says_so():
    with ServeProcess(APP, "--limit-max-requests", "2") as server:
        for _ in range(2):
            assert request(server.port, b"GET /events HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n") \
                .startswith(b"HTTP/1.1 200")
        assert server.proc.wait(TIMEOUT) == 0
        server.stop()
        log = server.log
        assert "Maximum request limit of 2 reached; the server stops" in log
        assert "replaced" not in log


# ---- TLS client certificates ----

@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    trustme = pytest.importorskip("trustme")
    ca = trustme.CA()
    folder = tmp_path_factory.mktemp("pki")
    ca.cert_pem.write_to_path(str(folder / "ca.pem"))
    server_cert = ca.issue_cert("localhost", "127.0.0.1")
    server_cert.private_key_and_cert_chain_pem.write_to_path(str(folder / "server.pem"))
    client_cert = ca.issue_cert("client@example.org", common_name="client@example.org")
    client_cert.private_key_and_cert_chain_pem.write_to_path(str(folder / "client.pem"))
    stranger = trustme.CA().issue_cert("stranger@example.org")  # from a CA the server does not trust
    stranger.private_key_and_cert_chain_pem.write_to_path(str(folder / "stranger.pem"))
    return folder


def tls_get(port, pki, client_cert):
    ctx = ssl.create_default_context(cafile=str(pki / "ca.pem"))
    if client_cert is not None:
        ctx.load_cert_chain(str(pki / client_cert))
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as sock:
            sock.sendall(b"GET /tls HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            return read_all(sock)


@pytest.mark.parametrize("cert_reqs, client_cert, served", [
    ("2", "client.pem", True),
    ("2", None, False),
    ("2", "stranger.pem", False),
    ("1", None, True),
    ("1", "client.pem", True),
    ("1", "stranger.pem", False),
    ("0", None, True),
])
def test_client_certificates(pki, cert_reqs, client_cert, served):
    with ServeProcess(APP, "--ssl-certfile", str(pki / "server.pem"), "--ssl-ca-certs", str(pki / "ca.pem"),
                      "--ssl-cert-reqs", cert_reqs, "--http", "h1") as server:
        try:
            data = tls_get(server.port, pki, client_cert)
        except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
            data = b""  # TLS 1.3: the refusal can arrive after the client's handshake finished
        assert data.startswith(b"HTTP/1.1 200") == served
        assert server.proc.poll() is None
    if served:  # the ASGI tls extension tells the application who the client is
        tls = json.loads(data.partition(b"\r\n\r\n")[2])
        assert tls["tls_version"] in (0x0303, 0x0304)
        if client_cert is None:
            assert (tls["client_cert_chain"], tls["client_cert_name"]) == ([], None)
        else:
            assert tls["client_cert_chain"][0].startswith("-----BEGIN CERTIFICATE-----")
            assert re.fullmatch(r"CN=client@example\.org,OU=.+,O=.+", tls["client_cert_name"])


def test_ciphers_option_narrows_tls12_and_never_allows_null_ciphers(pki):
    with ServeProcess(APP, "--ssl-certfile", str(pki / "server.pem"), "--ssl-ciphers", "ECDHE+AESGCM:TLSv1",
                      "--http", "h1") as server:
        ctx = ssl.create_default_context(cafile=str(pki / "ca.pem"))
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as raw, \
                ctx.wrap_socket(raw, server_hostname="127.0.0.1") as sock:
            cipher = sock.cipher()
            assert cipher is not None and re.fullmatch(r"ECDHE-\w+-AES\d+-GCM-SHA\d+", cipher[0])
        null_only = ssl.create_default_context(cafile=str(pki / "ca.pem"))
        null_only.maximum_version = ssl.TLSVersion.TLSv1_2
        try:
            null_only.set_ciphers("eNULL:@SECLEVEL=0")
        except ssl.SSLError:
            pytest.skip("this OpenSSL offers no NULL cipher to try")
        with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as raw:
            with pytest.raises((ssl.SSLError, ConnectionResetError)):
                null_only.wrap_socket(raw, server_hostname="127.0.0.1").close()


# ---- the settings ----

def test_new_options_reach_the_settings_with_their_defaults():
    from kestrun.cli import build_parser
    from kestrun.server import config_from_args

    def parse(*argv):
        return config_from_args(build_parser().parse_args(["serve", "m:app", *argv]))

    d = parse()
    assert (d.timeout_read, d.timeout_write, d.limit_request_body, d.ssl_cert_reqs, d.ssl_ciphers) == \
        (30.0, 30.0, None, 0, None)
    c = parse("--timeout-read", "2.5", "--timeout-write", "4", "--limit-request-body", "1000", "--ssl-cert-reqs", "2",
              "--ssl-ciphers", "ECDHE+AESGCM", "--ssl-ca-certs", "ca.pem")
    assert (c.timeout_read, c.timeout_write, c.limit_request_body, c.ssl_cert_reqs, c.ssl_ciphers, c.ssl_ca_certs) == \
        (2.5, 4.0, 1000, 2, "ECDHE+AESGCM", "ca.pem")


@pytest.mark.parametrize("changes, message", [
    ({"timeout_read": 0}, "timeout-read"),
    ({"timeout_write": -1}, "timeout-write"),
    ({"limit_request_body": 0}, "limit-request-body"),
    ({"ssl_cert_reqs": 3}, "ssl-cert-reqs"),
    ({"ssl_certfile": "c.pem", "ssl_cert_reqs": 2}, "--ssl-ca-certs"),
])
def test_new_options_are_validated(changes, message):
    from kestrun._config import Config, ConfigError
    with pytest.raises(ConfigError, match=message):
        Config(**changes).validate()
