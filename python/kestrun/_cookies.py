"""`Cookies`: the client's cookie jar (RFC 6265), on `http.cookiejar`.

`http.cookiejar` applies the domain, path, secure and expiry rules, but it treats an IP address as a
host name: a cookie set by 127.0.0.1 would be sent to 10.127.0.0.1 (whose name ends in "127.0.0.1"),
and a `Domain=0.0.1` attribute would be accepted from 127.0.0.1. RFC 6265 section 5.1.3 lets an IP
address match only itself, and `Domain=localhost` from localhost names the host itself (section 5.3
step 6); `_Policy` applies both.
"""

from __future__ import annotations

import http.cookiejar
import ipaddress
import math
import time
import urllib.request
from email.message import Message
from http.cookiejar import Cookie, CookieJar, DefaultCookiePolicy
from typing import Any, Iterator, Mapping, MutableMapping, Optional, Union
from urllib.parse import urlsplit

__all__ = ["Cookies"]

CookieSource = Union[None, "Cookies", CookieJar, Mapping[str, str], list]


def _request_host(request: urllib.request.Request) -> str:
    host = urlsplit(request.get_full_url()).hostname or ""
    return host.lower()


def _is_ip(host: str) -> bool:
    try:
        ipaddress.ip_address(host)
    except ValueError:
        return False
    return True


class _Policy(DefaultCookiePolicy):
    def set_ok_domain(self, cookie: Cookie, request: Any) -> bool:
        host = _request_host(request)
        if _is_ip(host) or "." not in host:
            # An IP address, or a dotless name such as localhost: the cookie belongs to this host
            # only, and a Domain attribute naming anything else is refused.
            if cookie.domain_specified and cookie.domain.lstrip(".").lower() != host:
                return False
            _host_only(cookie, request)
            return True
        return super().set_ok_domain(cookie, request)

    def return_ok_domain(self, cookie: Cookie, request: Any) -> bool:
        if not cookie.domain:
            return True  # set by the user without a domain: for every host
        host = _request_host(request)
        if _is_ip(host) or _is_ip(cookie.domain.lstrip(".").strip("[]")):
            return cookie.domain == _eff_host(request)
        return super().return_ok_domain(cookie, request)

    def domain_return_ok(self, domain: str, request: Any) -> bool:
        host = _request_host(request)
        if domain and _is_ip(host):
            return domain == _eff_host(request)
        return super().domain_return_ok(domain, request)


def _eff_host(request: Any) -> str:
    # The jar's own name for a host (dotless names get ".local"), which is what it files cookies under.
    return http.cookiejar.eff_request_host(request)[1]  # type: ignore[attr-defined]


def _host_only(cookie: Cookie, request: Any) -> None:
    cookie.domain = _eff_host(request)
    cookie.domain_specified = False
    cookie.domain_initial_dot = False


class _Jar(CookieJar):
    """A CookieJar that counts its changes, so the Cookie field made for a URL can be reused until
    the jar changes (or a cookie in it expires)."""

    def __init__(self, policy: DefaultCookiePolicy) -> None:
        super().__init__(policy)
        self.version = 0

    def set_cookie(self, cookie: Cookie) -> None:
        with self._cookies_lock:  # type: ignore[attr-defined]
            super().set_cookie(cookie)
            self.version += 1

    def clear(self, domain: Optional[str] = None, path: Optional[str] = None,
              name: Optional[str] = None) -> None:
        with self._cookies_lock:  # type: ignore[attr-defined]
            super().clear(domain, path, name)
            self.version += 1


class _CookieRequest(urllib.request.Request):
    """What `http.cookiejar` reads of a request: its URL, and where the Cookie field goes."""

    def __init__(self, url: str, headers: Any) -> None:
        super().__init__(url, method="GET")
        self._target = headers

    def add_unredirected_header(self, key: str, header: str) -> None:
        super().add_unredirected_header(key, header)
        if self._target is not None:
            self._target["cookie"] = header


class _CookieResponse:
    """What `http.cookiejar` reads of a response: its Set-Cookie fields."""

    def __init__(self, set_cookies: list[bytes]) -> None:
        self._message = Message()
        for value in set_cookies:
            self._message["set-cookie"] = value.decode("latin-1")

    def info(self) -> Message:
        return self._message


class Cookies(MutableMapping[str, str]):
    """A cookie jar: `cookies["name"]`, `cookies.set(name, value, domain=, path=)`, `cookies.get()`;
    `jar` is the underlying `http.cookiejar.CookieJar`."""

    def __init__(self, cookies: CookieSource = None) -> None:
        # Cookie field values per URL: (jar version, value, expiry of the soonest cookie).
        self._fields_cache: dict[str, tuple[Optional[int], Optional[str], float]] = {}
        if isinstance(cookies, CookieJar):
            self.jar = cookies  # a jar without a version: its fields are made for every request
            return
        self.jar = _Jar(_Policy())
        if isinstance(cookies, Cookies):
            for cookie in cookies.jar:
                self.jar.set_cookie(cookie)
        elif isinstance(cookies, Mapping):
            for name, value in cookies.items():
                self.set(name, value)
        elif cookies is not None:
            for name, value in cookies:
                self.set(name, value)

    # ---- what the client calls ----

    def extract_cookies(self, response: Any) -> None:
        """Stores the cookies a response sets (its `request.url` says where it came from)."""
        set_cookies = response._fields.get_all("set-cookie")
        if set_cookies:
            self.jar.extract_cookies(_CookieResponse(set_cookies),  # type: ignore[arg-type]
                                     _CookieRequest(str(response.url), None))

    def set_cookie_header(self, request: Any) -> bool:
        """Adds the Cookie field for `request.url` unless the request has one already; says
        whether it did."""
        if not self.jar._cookies:  # type: ignore[attr-defined]
            return False
        value = self.cookie_field(request.url)
        if value is None or request._has_field("cookie"):
            return False
        request._set_field("cookie", value)
        return True

    def cookie_field(self, url: str) -> Optional[str]:
        """The Cookie field value for a request to `url` (RFC 6265 section 5.4), or None. The value
        is kept per URL until the jar changes or one of its cookies expires."""
        jar = self.jar
        version = getattr(jar, "version", None)
        # Keyed by the URL as given: the value depends on it alone, and a repeated URL then costs
        # no parsing (the bound below keeps the many URLs of a crawl from growing the cache).
        cached = self._fields_cache.get(url)
        if cached is not None and cached[0] == version and (cached[2] == math.inf or time.time() < cached[2]):
            return cached[1]
        now = time.time()
        with jar._cookies_lock:  # type: ignore[attr-defined]
            version = getattr(jar, "version", None)
            jar._policy._now = jar._now = int(now)  # type: ignore[attr-defined]
            cookies = jar._cookies_for_request(_CookieRequest(url, None))  # type: ignore[attr-defined]
            attrs = jar._cookie_attrs(cookies)  # type: ignore[attr-defined]
        value = "; ".join(attrs) if attrs else None
        if version is not None:
            if len(self._fields_cache) >= 1024:
                self._fields_cache.clear()
            until = min((c.expires for c in cookies if c.expires is not None), default=math.inf)
            self._fields_cache[url] = (version, value, until)
        return value

    def __bool__(self) -> bool:
        for _ in self.jar:
            return True
        return False

    # ---- the mapping ----

    def set(self, name: str, value: str, domain: str = "", path: str = "/") -> None:
        cookie = Cookie(
            version=0, name=name, value=value, port=None, port_specified=False, domain=domain,
            domain_specified=bool(domain), domain_initial_dot=domain.startswith("."), path=path,
            path_specified=bool(path), secure=False, expires=None, discard=True, comment=None,
            comment_url=None, rest={"HttpOnly": ""}, rfc2109=False)
        self.jar.set_cookie(cookie)

    def get(self, name: str, default: Any = None, domain: Optional[str] = None,
            path: Optional[str] = None) -> Any:
        found = None
        for cookie in self.jar:
            if cookie.name == name and (domain is None or cookie.domain == domain) and \
                    (path is None or cookie.path == path):
                if found is not None and found != cookie.value:
                    raise KeyError(f"multiple cookies named {name!r}: give domain= or path=")
                found = cookie.value
        return default if found is None else found

    def delete(self, name: str, domain: Optional[str] = None, path: Optional[str] = None) -> None:
        doomed = [c for c in self.jar if c.name == name and (domain is None or c.domain == domain)
                  and (path is None or c.path == path)]
        for cookie in doomed:
            self.jar.clear(cookie.domain, cookie.path, cookie.name)

    def clear(self, domain: Optional[str] = None, path: Optional[str] = None) -> None:
        if domain is None:
            self.jar.clear()
        elif path is None:
            self.jar.clear(domain)
        else:
            self.jar.clear(domain, path)

    def update(self, cookies: CookieSource = None, **kwargs: str) -> None:  # type: ignore[override]
        for cookie in Cookies(cookies).jar:
            self.jar.set_cookie(cookie)
        for name, value in kwargs.items():
            self.set(name, value)

    def __getitem__(self, name: str) -> str:
        value = self.get(name)
        if value is None:
            raise KeyError(name)
        return value

    def __setitem__(self, name: str, value: str) -> None:
        self.set(name, value)

    def __delitem__(self, name: str) -> None:
        if self.get(name) is None:
            raise KeyError(name)
        self.delete(name)

    def __len__(self) -> int:
        return len(self.jar)

    def __iter__(self) -> Iterator[str]:
        return (cookie.name for cookie in self.jar)

    def __repr__(self) -> str:
        shown = ", ".join(f"<Cookie {c.name}=*** for {c.domain or '*'}{c.path}>" for c in self.jar)
        return f"<Cookies[{shown}]>"
