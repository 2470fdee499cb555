"""kestrun.Client over TLS: the verify options, a certificate made by the test, ALPN."""

from __future__ import annotations

import ssl

import pytest

import kestrun

from client_support import https_server, run, tls_files


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return tls_files(tmp_path_factory.mktemp("tls"))


@pytest.fixture(scope="module")
def https_url(certs):
    _, cert_file, key_file = certs
    with https_server(cert_file, key_file) as url:
        yield url


def fetch(url, **options):
    async def main():
        async with kestrun.Client(proxy=None, **options) as client:
            return await client.get(url + "/echo")
    return run(main())


def test_verify_options(certs, https_url):
    ca_file = certs[0]
    context = ssl.create_default_context(cafile=ca_file)
    for verify in (ca_file, context, False):
        response = fetch(https_url, verify=verify)
        assert (response.status_code, response.http_version) == (200, "HTTP/1.1")
        assert response.json()["headers"][0] == ["host", https_url.split("//")[1]]


def test_unknown_issuer_is_refused_by_default(https_url):
    with pytest.raises(kestrun.ConnectError, match="TLS handshake failed.*CERTIFICATE_VERIFY_FAILED") as caught:
        fetch(https_url)
    assert https_url in str(caught.value)


def test_hostname_is_checked(tmp_path):
    ca_file, cert_file, key_file = tls_files(tmp_path, names=("other.test",))
    with https_server(cert_file, key_file) as url:
        with pytest.raises(kestrun.ConnectError, match="TLS handshake failed.*match"):
            fetch(url, verify=ca_file)


def test_keep_alive_over_tls(certs, https_url):
    async def main():
        async with kestrun.Client(proxy=None, verify=certs[0]) as client:
            for _ in range(3):
                await client.get(https_url + "/echo")
            assert client._pool is not None
            return [len(host.conns) for host in client._pool.hosts.values()]

    assert run(main()) == [1]


def test_verify_must_be_a_known_kind():
    with pytest.raises(TypeError, match="verify must be"):
        fetch("https://localhost:1", verify=3)
