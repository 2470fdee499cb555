"""kestrun.Client through real proxies started on loopback: tinyproxy (absolute-form forwarding for
http://, CONNECT tunnels for https://, basic credentials) and microsocks (SOCKS5 with a user name and
password, names resolved here or by the proxy); proxies from the environment with NO_PROXY."""

from __future__ import annotations

import pytest

import kestrun

from client_support import free_port, http_server, https_server, need, process, run, tls_files

USER, PASSWORD = "kestrel", "s3cret pass"


@pytest.fixture(scope="module")
def tinyproxy(tmp_path_factory):
    binary = need("tinyproxy")
    tmp = tmp_path_factory.mktemp("tinyproxy")
    port = free_port()
    (tmp / "tinyproxy.conf").write_text(
        f"Port {port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\nAllow 127.0.0.1\n"
        f"LogLevel Error\nLogFile \"{tmp}/tinyproxy.log\"\nPidFile \"{tmp}/tinyproxy.pid\"\n"
        f"BasicAuth {USER} {PASSWORD.replace(' ', '_')}\n")
    with process([binary, "-d", "-c", str(tmp / "tinyproxy.conf")], port):
        yield port


@pytest.fixture(scope="module")
def microsocks():
    binary = need("microsocks")
    port = free_port()
    with process([binary, "-i", "127.0.0.1", "-p", str(port), "-u", USER, "-P", PASSWORD], port):
        yield port


@pytest.fixture(scope="module")
def origin():
    with http_server() as url:
        yield url


@pytest.fixture(scope="module")
def tls_origin(tmp_path_factory):
    ca_file, cert_file, key_file = tls_files(tmp_path_factory.mktemp("proxy-tls"))
    with https_server(cert_file, key_file) as url:
        yield url, ca_file


def echo_through(proxy, url, **options):
    # tinyproxy closes its client connection after every response without saying so: a request
    # that follows at once may race that close. GET and PUT are retried once on a fresh connection
    # when that happens (RFC 9110 section 9.2.2); a POST could not be.
    async def main():
        async with kestrun.Client(proxy=proxy, **options) as client:
            first = await client.get(url + "/echo?q=1")
            second = await client.put(url + "/echo", content=b"body")
            assert client._pool is not None
            return first, second, sum(len(h.conns) for h in client._pool.hosts.values())
    first, second, connections = run(main())
    return first.json(), second.json(), connections


def test_http_through_tinyproxy_with_credentials(tinyproxy, origin):
    proxy = f"http://{USER}:{PASSWORD.replace(' ', '_')}@127.0.0.1:{tinyproxy}"
    first, second, _ = echo_through(proxy, origin)  # tinyproxy closes after each response
    headers = dict(first["headers"])
    assert "tinyproxy" in headers.get("via", "")  # it went through the proxy
    assert (first["path"], first["query"], second["body"]) == ("/echo", "q=1", "body")
    assert "proxy-authorization" not in headers  # the proxy consumed it


def test_https_through_a_connect_tunnel(tinyproxy, tls_origin):
    url, ca_file = tls_origin
    proxy = f"http://{USER}:{PASSWORD.replace(' ', '_')}@127.0.0.1:{tinyproxy}"
    first, second, connections = echo_through(proxy, url, verify=ca_file)
    assert "via" not in dict(first["headers"])  # end-to-end TLS: the proxy saw only the tunnel
    assert (first["query"], second["body"], connections) == ("q=1", "body", 1)


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_proxy_refusing_credentials(tinyproxy, origin, tls_origin, scheme):
    url = origin if scheme == "http" else tls_origin[0]
    proxy = f"http://{USER}:wrong@127.0.0.1:{tinyproxy}"
    if scheme == "http":
        # A forwarding proxy answers the request itself: the 407 is the response.
        async def main():
            async with kestrun.Client(proxy=proxy) as client:
                return await client.get(url + "/echo")
        assert run(main()).status_code in (401, 407)  # tinyproxy 1.11 answers 401
    else:
        with pytest.raises(kestrun.ProxyError, match="refused the tunnel with status 40[17]") as caught:
            echo_through(proxy, url, verify=tls_origin[1])
        assert "wrong" not in str(caught.value)


@pytest.mark.parametrize("scheme", ["socks5", "socks5h"])
def test_socks5_with_user_and_password(microsocks, origin, tls_origin, scheme):
    proxy = f"{scheme}://{USER}:{PASSWORD.replace(' ', '%20')}@127.0.0.1:{microsocks}"
    first, second, connections = echo_through(proxy, origin.replace("127.0.0.1", "localhost"))
    assert (first["query"], second["body"], connections) == ("q=1", "body", 1)
    url, ca_file = tls_origin
    first, _, _ = echo_through(proxy, url, verify=ca_file)
    assert first["path"] == "/echo"


def test_socks5_wrong_password(microsocks, origin):
    proxy = f"socks5://{USER}:nope@127.0.0.1:{microsocks}"
    with pytest.raises(kestrun.ProxyError, match="rejected the user name and password") as caught:
        echo_through(proxy, origin)
    assert "nope" not in str(caught.value) and origin in str(caught.value)


def test_unreachable_proxy(origin):
    proxy = f"http://127.0.0.1:{free_port()}"
    with pytest.raises(kestrun.ConnectError, match=f"through proxy {proxy}/"):
        echo_through(proxy, origin)
    with pytest.raises(kestrun.ProxyError, match="cannot connect to proxy"):
        echo_through(proxy.replace("http", "socks5"), origin)


@pytest.mark.parametrize("no_proxy, proxied", [("", True), ("127.0.0.1", False), ("127.0.0.0/8", False),
                                               ("example.org, 127.0.0.1", False), ("*", False)])
def test_environment_proxy_and_no_proxy(tinyproxy, origin, monkeypatch, no_proxy, proxied):
    for name in ("ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "http_proxy", "no_proxy",
                 "REQUEST_METHOD"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HTTP_PROXY", f"http://{USER}:{PASSWORD.replace(' ', '_')}@127.0.0.1:{tinyproxy}")
    monkeypatch.setenv("NO_PROXY", no_proxy)
    first, _, _ = echo_through(kestrun.client._UNSET, origin)
    assert ("via" in dict(first["headers"])) == proxied
    # proxy=None ignores the environment.
    first, _, _ = echo_through(None, origin)
    assert "via" not in dict(first["headers"])


def test_unsupported_proxy_schemes(origin):
    with pytest.raises(ValueError, match=r"unsupported proxy URL: ftp://user:\[secure\]@"):
        kestrun.Client(proxy="ftp://user:pw@127.0.0.1:1")
    with pytest.raises(kestrun.ProxyError, match="SOCKS4"):
        echo_through("socks4://127.0.0.1:1", origin)


class TLSFront:
    """TLS in front of a plain proxy (as stunnel or a load balancer puts it): every connection is
    decrypted and piped to 127.0.0.1:`port`. Counts the TLS connections it accepted."""

    def __init__(self, port: int, cert_file: str, key_file: str) -> None:
        import asyncio
        import ssl
        import threading
        self.asyncio, self.port = asyncio, port
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert_file, key_file)
        self.connections = 0
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)

    async def _pipe(self, reader, writer) -> None:
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def _serve(self, reader, writer) -> None:
        self.connections += 1
        inner_reader, inner_writer = await self.asyncio.open_connection("127.0.0.1", self.port)
        await self.asyncio.gather(self._pipe(reader, inner_writer), self._pipe(inner_reader, writer))

    def __enter__(self) -> "TLSFront":
        self.thread.start()
        start = self.asyncio.run_coroutine_threadsafe(
            self.asyncio.start_server(self._serve, "127.0.0.1", 0, ssl=self.context), self.loop)
        self.server = start.result(10)
        self.url_port = self.server.sockets[0].getsockname()[1]
        return self

    def __exit__(self, *exc) -> None:
        asyncio = self.asyncio

        async def stop() -> None:
            self.server.close()
            tasks = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)
        self.loop.close()


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_https_proxy_reached_over_tls(tinyproxy, origin, tls_origin, tmp_path, scheme):
    # The proxy's certificate comes from another CA than the origin's: one bundle holds both.
    ca_file, cert_file, key_file = tls_files(tmp_path)
    bundle = tmp_path / "bundle.pem"
    bundle.write_bytes(open(ca_file, "rb").read() + open(tls_origin[1], "rb").read())
    url = origin if scheme == "http" else tls_origin[0]
    with TLSFront(tinyproxy, cert_file, key_file) as front:
        proxy = f"https://{USER}:{PASSWORD.replace(' ', '_')}@localhost:{front.url_port}"
        first, second, _ = echo_through(proxy, url, verify=str(bundle))
        assert front.connections >= 1
    # Forwarded (http://) requests show the proxy's Via; a tunnel (https://, TLS inside TLS) does not.
    assert ("via" in dict(first["headers"])) == (scheme == "http")
    assert (first["path"], first["query"], second["body"]) == ("/echo", "q=1", "body")
