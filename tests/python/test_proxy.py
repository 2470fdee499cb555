import base64
import threading

import pytest

from kestrun._kestrun import ProxyIntercept, ProxyMatcher, uri_parts

PROXY = "http://proxy.test:3128"
PROXY_URI = "http://proxy.test:3128/"
ENV_NAMES = ["REQUEST_METHOD", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
             "https_proxy", "NO_PROXY", "no_proxy"]


def basic(user_password: str) -> str:
    return "Basic " + base64.b64encode(user_password.encode()).decode()


# --- no-proxy list ------------------------------------------------------------------------------

# (no-proxy list, destination URL, reached directly?)
NO_PROXY_CASES = [
    # exact names, any letter case
    ("example.com", "http://example.com/", True),
    ("example.com", "http://EXAMPLE.Com/x", True),
    ("EXAMPLE.COM", "https://example.com/", True),
    # subdomains, but not a longer name that only ends with the same letters
    ("example.com", "http://www.example.com/", True),
    ("example.com", "http://a.b.example.com/", True),
    ("example.com", "http://notexample.com/", False),
    ("example.com", "http://example.com.evil.test/", False),
    ("example.com", "http://example.org/", False),
    ("www.example.com", "http://example.com/", False),
    # a leading dot: the bare domain and its subdomains
    (".example.com", "http://example.com/", True),
    (".example.com", "http://www.example.com/", True),
    (".example.com", "http://notexample.com/", False),
    # "*" alone means no proxy for anything, IP literals included; it is no wildcard inside a name
    ("*", "http://anything.test/", True),
    ("*", "http://192.0.2.1:8080/", True),
    ("*", "https://[2001:db8::1]/", True),
    ("*.example.com", "http://www.example.com/", False),
    ("example.com,*", "http://other.test/", True),
    # IPv4 and IPv6 addresses
    ("192.0.2.1", "http://192.0.2.1/", True),
    ("192.0.2.1", "http://192.0.2.10/", False),
    ("::1", "http://[::1]:8080/", True),
    ("[::1]", "http://[::1]/", True),
    ("::1", "http://[::2]/", False),
    ("0:0:0:0:0:0:0:1", "http://[::1]/", True),
    ("127.0.0.1", "http://[::ffff:127.0.0.1]/", False),  # another family, not the same address
    # networks
    ("10.0.0.0/8", "http://10.1.2.3/", True),
    ("10.0.0.0/8", "http://11.1.2.3/", False),
    ("10.1.2.3/8", "http://10.200.0.1/", True),  # host bits below the prefix are ignored
    ("192.168.1.0/24", "http://192.168.1.255/", True),
    ("192.168.1.0/24", "http://192.168.2.1/", False),
    ("0.0.0.0/0", "http://203.0.113.9/", True),
    ("fd00::/8", "https://[fd12:3456::1]/", True),
    ("fd00::/8", "https://[fe80::1]/", False),
    ("10.0.0.0/8", "http://[::ffff:10.0.0.1]/", False),
    ("10.0.0.0/33", "http://10.0.0.1/", False),  # not a network, and as a name it matches nothing
    # an IP entry never matches a name, and the reverse
    ("127.0.0.1", "http://localhost/", False),
    ("localhost", "http://127.0.0.1/", False),
    # ports: an entry with a port applies to that port only (explicit or the scheme's default)
    ("example.com:8080", "http://example.com:8080/", True),
    ("example.com:8080", "http://example.com/", False),
    ("example.com:80", "http://example.com/", True),
    ("example.com:80", "https://example.com/", False),
    ("192.0.2.1:443", "https://192.0.2.1/", True),
    ("192.0.2.1:443", "http://192.0.2.1/", False),
    ("[::1]:8080", "http://[::1]:8080/", True),
    ("[::1]:8080", "http://[::1]:8081/", False),
    # pieces are trimmed; empty and blank pieces are dropped
    ("  example.com  ", "http://example.com/", True),
    ("\texample.com\n", "http://example.com/", True),
    (" , ,, example.org ,", "http://example.org/", True),
    ("a.test, b.test , c.test", "http://b.test/", True),
    ("", "http://example.com/", False),
    (" , , ", "http://example.com/", False),
    ("a.test,,b.test", "http://c.test/", False),
]


@pytest.mark.parametrize("no, url, direct", NO_PROXY_CASES)
def test_no_proxy_list(no, url, direct):
    got = ProxyMatcher.from_parts(all=PROXY, no=no).intercept(url)
    if direct:
        assert got is None
    else:
        assert got is not None and got.uri == PROXY_URI


# --- proxy selection ----------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, http_uri, https_uri", [
    ({"all": PROXY}, PROXY_URI, PROXY_URI),
    ({"http": PROXY}, PROXY_URI, None),
    ({"https": PROXY}, None, PROXY_URI),
    ({"all": "http://all.test:1", "https": PROXY}, "http://all.test:1/", PROXY_URI),
    # an unusable scheme-specific proxy falls back to the all proxy
    ({"all": PROXY, "http": "ftp://x.test"}, PROXY_URI, PROXY_URI),
    ({"all": None, "http": "", "https": None}, None, None),
    ({}, None, None),
])
def test_scheme_selects_proxy(kwargs, http_uri, https_uri):
    m = ProxyMatcher.from_parts(**kwargs)
    for url, want in [("http://dest.test/", http_uri), ("HTTP://dest.test:81/a?b", http_uri),
                      ("https://dest.test/", https_uri)]:
        got = m.intercept(url)
        assert (got.uri if got else None) == want, url


@pytest.mark.parametrize("url", [
    "ftp://dest.test/", "ws://dest.test/", "wss://dest.test/", "socks5://dest.test/",
    "dest.test:80",        # no scheme
    "/just/a/path",        # no host
    "*",
    "http://bad host/",    # does not parse
    "http://dest.test:99999/",
    "http://dest.\ud800/",  # no UTF-8 form
    "",
])
def test_intercept_returns_none_without_raising(url):
    assert ProxyMatcher.from_parts(all=PROXY).intercept(url) is None


def test_intercept_shares_the_proxy():
    m = ProxyMatcher.from_parts(all=PROXY)
    a, b = m.intercept("http://a.test/"), m.intercept("https://b.test/")
    assert a is not None and b is not None
    assert type(a) is ProxyIntercept and a is not b and a.uri == b.uri == PROXY_URI


# (proxy URL, uri, basic_auth(), raw_auth()); None for uri means no proxy
PROXY_URL_CASES = [
    ("proxy.test:3128", "http://proxy.test:3128/", None, None),
    ("proxy.test", "http://proxy.test/", None, None),
    ("HTTP://proxy.test:1", "http://proxy.test:1/", None, None),
    ("https://proxy.test", "https://proxy.test/", None, None),
    ("http://proxy.test:3128/some/path?q=1", "http://proxy.test:3128/", None, None),
    ("http://[2001:db8::1]:3128", "http://[2001:db8::1]:3128/", None, None),
    ("http://alice:open%20sesame@proxy.test:3128", "http://proxy.test:3128/", basic("alice:open sesame"), None),
    ("https://alice@proxy.test", "https://proxy.test/", basic("alice:"), None),
    ("http://:pw@proxy.test", "http://proxy.test/", basic(":pw"), None),
    ("http://a%3Ab:c%3Ad@proxy.test", "http://proxy.test/", basic("a:b:c:d"), None),
    ("http://u%zz:p%4@proxy.test", "http://proxy.test/", basic("u%zz:p%4"), None),  # bad escapes kept
    ("http://%C3%A9:%E2%82%AC@proxy.test", "http://proxy.test/", basic("\u00e9:\u20ac"), None),
    ("http://%FF:x@proxy.test", "http://proxy.test/", basic("\ufffd:x"), None),  # invalid UTF-8 replaced
    ("socks5://bob@socks.test:1080", "socks5://socks.test:1080/", None, ("bob", "")),
    ("socks5h://bob:p%40ss@socks.test:1080", "socks5h://socks.test:1080/", None, ("bob", "p@ss")),
    ("socks4://socks.test:1080", "socks4://socks.test:1080/", None, None),
    ("socks4a://u:@socks.test", "socks4a://socks.test/", None, ("u", "")),
    # refused: other schemes, SOCKS names not in lowercase, no authority, bad port
    ("ftp://proxy.test:21", None, None, None),
    ("SOCKS5://socks.test:1080", None, None, None),
    ("Socks5h://socks.test:1080", None, None, None),
    ("socks://socks.test:1080", None, None, None),
    ("http:///path", None, None, None),
    ("http://proxy.test:99999", None, None, None),
    ("http://proxy test:1", None, None, None),
]


@pytest.mark.parametrize("proxy, uri, basic_auth, raw_auth", PROXY_URL_CASES)
def test_proxy_url_parsing_and_credentials(proxy, uri, basic_auth, raw_auth):
    got = ProxyMatcher.from_parts(http=proxy).intercept("http://dest.test/")
    if uri is None:
        assert got is None
        return
    assert got is not None
    assert got.uri == uri
    assert got.basic_auth() == basic_auth
    assert got.raw_auth() == raw_auth
    assert repr(got) == f'ProxyIntercept(uri="{uri}")'


SECRET = "s3cr%65t-T0ken"


@pytest.mark.parametrize("proxy", [f"http://user:{SECRET}@proxy.test:1", f"socks5://user:{SECRET}@socks.test:1",
                                   f"http://{SECRET}@proxy.test:1"])
def test_credentials_never_shown(proxy):
    m = ProxyMatcher.from_parts(all=proxy)
    got = m.intercept("http://dest.test/")
    assert got is not None
    for text in (repr(got), str(got), got.uri, repr(m), str(m)):
        assert "s3cr" not in text and "user" not in text
    with pytest.raises(ValueError) as info:
        uri_parts(f"http://user:{SECRET}@bad host/")
    assert "s3cr" not in str(info.value)


def test_argument_errors():
    with pytest.raises(TypeError) as info:
        ProxyMatcher.from_parts(all=b"http://p.test")  # type: ignore[arg-type]
    assert info.value.__notes__ == ["while processing 'all'"]
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given"):
        ProxyMatcher.from_parts(PROXY)  # type: ignore[call-arg]
    with pytest.raises(TypeError, match="unexpected keyword argument 'ftp'"):
        ProxyMatcher.from_parts(ftp=PROXY)  # type: ignore[call-arg]
    with pytest.raises(UnicodeEncodeError) as info:
        ProxyMatcher.from_parts(no="a.test,\ud800")
    assert info.value.__notes__ == ["while processing 'no'"]
    m = ProxyMatcher.from_parts()
    for bad in (b"http://x/", None, 1):
        with pytest.raises(TypeError) as info:
            m.intercept(bad)  # type: ignore[arg-type]
        assert info.value.__notes__ == ["while processing 'url'"]
    for cls in (ProxyMatcher, ProxyIntercept):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_signatures():
    assert ProxyMatcher.from_env.__text_signature__ == "()"  # type: ignore[attr-defined]
    assert ProxyMatcher.from_parts.__text_signature__ == (  # type: ignore[attr-defined]
        "(*, all=None, http=None, https=None, no=None)")
    assert ProxyMatcher.intercept.__text_signature__ == "($self, url)"  # type: ignore[attr-defined]
    assert ProxyIntercept.basic_auth.__text_signature__ == "($self)"  # type: ignore[attr-defined]
    assert ProxyIntercept.raw_auth.__text_signature__ == "($self)"  # type: ignore[attr-defined]
    assert uri_parts.__text_signature__ == "(url)"  # type: ignore[attr-defined]


def test_matcher_is_shared_across_threads():
    m = ProxyMatcher.from_parts(http=PROXY, no="skip.test,10.0.0.0/8")
    urls = ["http://a.test/", "http://skip.test/", "http://10.0.0.1/", "https://a.test/"] * 500
    want = [u.startswith("http://a") for u in urls]
    failures = []

    def run():
        got = [m.intercept(u) is not None for u in urls]
        if got != want:
            failures.append(got)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures


# --- environment --------------------------------------------------------------------------------

@pytest.fixture
def env(monkeypatch):
    for name in ENV_NAMES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


# (variables, proxy for http://dest.test/, proxy for https://dest.test/)
ENV_CASES = [
    ({}, None, None),
    ({"http_proxy": "http://low.test:1"}, "http://low.test:1/", None),
    ({"HTTP_PROXY": "http://up.test:1", "http_proxy": "http://low.test:1"}, "http://up.test:1/", None),
    # an uppercase variable set but empty still wins over its lowercase twin
    ({"HTTP_PROXY": "", "http_proxy": "http://low.test:1"}, None, None),
    ({"HTTP_PROXY": "", "http_proxy": "http://low.test:1", "all_proxy": "http://all.test:1"},
     "http://all.test:1/", "http://all.test:1/"),
    ({"ALL_PROXY": "", "all_proxy": "http://all.test:1"}, None, None),
    ({"HTTPS_PROXY": "", "https_proxy": "http://low.test:1"}, None, None),
    ({"https_proxy": "socks5h://s.test:9"}, None, "socks5h://s.test:9/"),
    ({"ALL_PROXY": "http://all.test:1", "HTTPS_PROXY": "http://s.test:2"}, "http://all.test:1/", "http://s.test:2/"),
    # a value that is not UTF-8 counts as unset
    ({"HTTP_PROXY": "http://bad\udcff.test:1", "http_proxy": "http://low.test:1"}, "http://low.test:1/", None),
    # no-proxy list from either variable, uppercase first
    ({"all_proxy": PROXY, "no_proxy": "dest.test"}, None, None),
    ({"all_proxy": PROXY, "NO_PROXY": "dest.test", "no_proxy": ""}, None, None),
    ({"all_proxy": PROXY, "NO_PROXY": "", "no_proxy": "dest.test"}, PROXY_URI, PROXY_URI),
    # a CGI script: a client can set HTTP_PROXY through a "Proxy:" request header
    ({"REQUEST_METHOD": "GET", "HTTP_PROXY": PROXY, "ALL_PROXY": PROXY}, None, None),
    ({"REQUEST_METHOD": "", "http_proxy": PROXY, "all_proxy": PROXY}, None, None),
]


@pytest.mark.parametrize("variables, http_uri, https_uri", ENV_CASES)
def test_from_env(env, variables, http_uri, https_uri):
    for name, value in variables.items():
        env.setenv(name, value)
    m = ProxyMatcher.from_env()
    for url, want in [("http://dest.test/", http_uri), ("https://dest.test/", https_uri)]:
        got = m.intercept(url)
        assert (got.uri if got else None) == want, url


def test_from_env_is_read_at_call_time(env):
    env.setenv("http_proxy", "http://first.test:1")
    first = ProxyMatcher.from_env()
    env.setenv("http_proxy", "http://second.test:1")
    got = first.intercept("http://d.test/")
    assert got is not None and got.uri == "http://first.test:1/"
    got = ProxyMatcher.from_env().intercept("http://d.test/")
    assert got is not None and got.uri == "http://second.test:1/"


# --- uri_parts ----------------------------------------------------------------------------------

@pytest.mark.parametrize("url, parts", [
    ("http://example.com/", ("http", "example.com", 80, "example.com:80")),
    ("https://example.com/a?b#c", ("https", "example.com", 443, "example.com:443")),
    ("https://example.com", ("https", "example.com", 443, "example.com:443")),
    ("HTTPS://Example.COM/", ("https", "Example.COM", 443, "Example.COM:443")),
    ("http://example.com:8080/", ("http", "example.com", 8080, "example.com:8080")),
    ("https://example.com:0/", ("https", "example.com", 0, "example.com:0")),
    ("https://example.com:65535/", ("https", "example.com", 65535, "example.com:65535")),
    ("http://example.com:/", ("http", "example.com", 80, "example.com:80")),
    ("http://user:pw@example.com/", ("http", "example.com", 80, "example.com:80")),
    ("ws://example.com/chat", ("ws", "example.com", 80, "example.com:80")),
    ("wss://example.com/chat", ("wss", "example.com", 443, "example.com:443")),
    ("WSS://example.com/", ("WSS", "example.com", None, None)),  # defaults compare in lowercase only
    ("ftp://files.test/x", ("ftp", "files.test", None, None)),
    ("ftp://files.test:21/x", ("ftp", "files.test", 21, "files.test:21")),
    ("http://[::1]:8080/", ("http", "::1", 8080, "[::1]:8080")),
    ("https://[2001:db8::1]/", ("https", "2001:db8::1", 443, "[2001:db8::1]:443")),
    ("http://192.0.2.1/", ("http", "192.0.2.1", 80, "192.0.2.1:80")),
    ("example.com:81", (None, "example.com", 81, "example.com:81")),
    ("/just/a/path?q", (None, None, None, None)),
    ("*", (None, None, None, None)),
])
def test_uri_parts(url, parts):
    assert uri_parts(url) == parts


@pytest.mark.parametrize("url, reason", [
    ("http://bad host/", "invalid uri character"),
    ("http://example.com/a b", "invalid uri character"),
    ("", "empty string"),
    # a port beyond 16 bits is refused, never replaced by the scheme's default
    ("http://example.com:65536/", "invalid port"),
    ("https://example.com:99999/", "invalid port"),
    # an IP literal must hold an IPv6 address (or an IPvFuture), not a name or an IPv4 address
    ("http://[xyz]/", "invalid authority"),
    ("https://[192.0.2.1]:8443/", "invalid authority"),
    ("http://[::1::2]/", "invalid authority"),
])
def test_uri_parts_refuses(url, reason):
    with pytest.raises(ValueError) as info:
        uri_parts(url)
    assert str(info.value) == f'invalid url "{url}": {reason}'


@pytest.mark.parametrize("url, shown", [
    ('a "quoted" \\ url', r'"a \"quoted\" \\ url"'),
    ("tab\there", r'"tab\there"'),
    ("bell\x07", r'"bell\u{7}"'),
    ("http://\ud800/", r'"http://\x{ed}\x{a0}\x{80}/"'),  # no UTF-8 form: still a ValueError
    # user information is hidden, whatever else is wrong
    ("http://user:pw@bad host/", '"http://user:[secure]@bad host/"'),
    ("http://a@b:c@bad host/?q=x@y", '"http://a@b:[secure]@bad host/?q=x@y"'),
    ("user:pw@bad host", '"user:[secure]@bad host"'),
    ("/bad path@x", '"/bad path@x"'),
])
def test_uri_parts_error_message_quotes_url(url, shown):
    with pytest.raises(ValueError) as info:
        uri_parts(url)
    assert str(info.value).startswith(f"invalid url {shown}: ")


def test_uri_parts_argument_errors():
    for bad in (b"http://x/", None, 1):
        with pytest.raises(TypeError) as info:
            uri_parts(bad)  # type: ignore[arg-type]
        assert info.value.__notes__ == ["while processing 'url'"]
    with pytest.raises(TypeError, match=r"uri_parts\(\) missing 1 required positional argument: 'url'"):
        uri_parts()  # type: ignore[call-arg]


def test_no_leaks(no_leak):
    m = ProxyMatcher.from_parts(http="http://u:p%20w@proxy.test:1", https="socks5://u:p@s.test:2",
                                no="skip.test,10.0.0.0/8,::1")

    def op():
        ProxyMatcher.from_parts(all=PROXY, no="a.test, b.test")
        ProxyMatcher.from_env()
        a, b = m.intercept("http://d.test/"), m.intercept("https://d.test/")
        assert a is not None and b is not None
        a.uri, a.basic_auth(), a.raw_auth(), repr(a), b.raw_auth(), b.basic_auth()
        m.intercept("http://skip.test/"), m.intercept("http://bad host/"), m.intercept("http://\ud800/")
        uri_parts("https://[::1]:8443/x")
        for bad in ("http://u:p@bad host/", "http://\ud800/"):
            try:
                uri_parts(bad)
            except ValueError:
                pass
        try:
            m.intercept(b"x")  # type: ignore[arg-type]
        except TypeError:
            pass

    no_leak(op)
