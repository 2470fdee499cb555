"""Proxy selection against a 20-entry no-proxy list, and splitting a typical https URL."""

import urllib.parse
import urllib.request

from kestrun._kestrun import ProxyMatcher, uri_parts

from harness import Workload

NO_PROXY = ",".join([
    "localhost", "127.0.0.1", "::1", ".internal", "corp.example", "intranet.example.org", "10.0.0.0/8",
    "172.16.0.0/12", "192.168.0.0/16", "fd00::/8", ".svc.cluster.local", "metadata.google.internal",
    "169.254.169.254", "git.example.net", ".lan", "build.example.com", "registry.example.io:5000",
    "vault.example.com", ".test", "wiki.example.org",
])
PROXIES = {"http": "http://proxy.example:3128", "https": "http://proxy.example:3128", "no": NO_PROXY}
# Matches no entry, so every entry is tried before the proxy is chosen.
DEST = "https://api.service.example.com/v1/items?page=2"

MATCHER = ProxyMatcher.from_parts(all=PROXIES["https"], no=NO_PROXY)
assert MATCHER.intercept(DEST) is not None


def intercept():
    MATCHER.intercept(DEST)


def urllib_bypass():
    # The same decision with the standard library: split the URL, test the no-proxy list, pick.
    parts = urllib.parse.urlsplit(DEST)
    if not urllib.request.proxy_bypass_environment(parts.netloc, PROXIES):
        PROXIES.get(parts.scheme)


URL = "https://www.example.com:8443/api/v2/search?q=proxy&lang=en#results"
assert uri_parts(URL) == ("https", "www.example.com", 8443, "www.example.com:8443")


def split_ours():
    uri_parts(URL)


def split_urlsplit():
    parts = urllib.parse.urlsplit(URL)
    parts.scheme, parts.hostname, parts.port


WORKLOADS = [
    Workload("ProxyMatcher.intercept, 20 no-proxy entries", intercept,
             {"proxy_bypass_environment": urllib_bypass}, {"proxy_bypass_environment": 5}),
    Workload("uri_parts of an https URL", split_ours,
             {"urlsplit+hostname/port": split_urlsplit}, {"urlsplit+hostname/port": 5}),
]
