"""Authentication flows: `Auth` (subclass it and write the generator `auth_flow(request)`),
`BasicAuth` (RFC 7617), `DigestAuth` (RFC 7616: MD5, SHA-256, SHA-512-256 and their -sess forms,
qop "auth"), `FunctionAuth` and `NetRCAuth`.

A flow yields the request to send, receives its response, and may yield another request (the
same one with credentials, say); the response to the last request is the caller's.
"""

from __future__ import annotations

import hashlib
import netrc
import os
import re
import threading
import time
from base64 import b64encode
from typing import Any, AsyncGenerator, Callable, Generator, Optional, Union
from urllib.parse import urlsplit

from kestrun._models import Request

__all__ = ["Auth", "BasicAuth", "DigestAuth", "FunctionAuth", "NetRCAuth", "coerce", "load_netrc",
           "netrc_auth"]


class Auth:
    """Base class of authentication flows. Override `auth_flow` (a generator: `response = yield
    request`); set `requires_request_body` / `requires_response_body` when the flow reads them."""

    requires_request_body = False
    requires_response_body = False

    def auth_flow(self, request: Request) -> Generator[Request, Any, None]:
        yield request

    async def async_auth_flow(self, request: Request) -> AsyncGenerator[Request, Any]:
        if self.requires_request_body:
            await request.aread()
        flow = self.auth_flow(request)
        request = next(flow)
        while True:
            response = yield request
            if self.requires_response_body:
                await response.aread()
            try:
                request = flow.send(response)
            except StopIteration:
                break


class FunctionAuth(Auth):
    """A callable that takes the request and returns it (with credentials added)."""

    def __init__(self, func: Callable[[Request], Request]) -> None:
        self._func = func

    def auth_flow(self, request: Request) -> Generator[Request, Any, None]:
        yield self._func(request)


def _text(value: Union[str, bytes]) -> bytes:
    return value.encode("utf-8") if isinstance(value, str) else value


def basic_header(username: Union[str, bytes], password: Union[str, bytes]) -> str:
    # RFC 7617 section 2.1: the user-id and password joined by ":", as UTF-8 (section 2.1 charset).
    return "Basic " + b64encode(_text(username) + b":" + _text(password)).decode("ascii")


class BasicAuth(Auth):
    """HTTP Basic authentication (RFC 7617): the credentials go with every request."""

    def __init__(self, username: Union[str, bytes], password: Union[str, bytes]) -> None:
        self._header = basic_header(username, password)

    def auth_flow(self, request: Request) -> Generator[Request, Any, None]:
        request.headers["authorization"] = self._header
        yield request

    def __repr__(self) -> str:
        return "BasicAuth(***)"


def load_netrc(path: Optional[str] = None) -> Optional[netrc.netrc]:
    """The user's netrc table ($NETRC, else ~/.netrc), or None when there is none or it cannot be
    read."""
    path = path or os.environ.get("NETRC") or os.path.join(os.path.expanduser("~"), ".netrc")
    if not os.path.isfile(path):
        return None
    try:
        return netrc.netrc(path)
    except (netrc.NetrcParseError, OSError):
        return None


def netrc_auth(table: netrc.netrc, url: str) -> Optional[Auth]:
    host = urlsplit(url).hostname
    if not host:
        return None
    found = table.authenticators(host)
    if found is None:
        return None
    login, _, password = found
    return BasicAuth(login or "", password or "")


class NetRCAuth(Auth):
    """Basic credentials for the request's host from a netrc file (default $NETRC or ~/.netrc)."""

    def __init__(self, file: Optional[str] = None) -> None:
        self._table = load_netrc(file)
        if file is not None and self._table is None:
            raise FileNotFoundError(f"netrc file not found or unreadable: {file}")

    def auth_flow(self, request: Request) -> Generator[Request, Any, None]:
        auth = netrc_auth(self._table, request.url) if self._table is not None else None
        if auth is None:
            yield request
        else:
            yield from auth.auth_flow(request)


# ---- Digest (RFC 7616) ----

def _sha512_256(data: bytes) -> Any:
    return hashlib.new("sha512_256", data)


_DIGESTS: dict[str, Callable[[bytes], Any]] = {
    "MD5": hashlib.md5,
    "SHA-256": hashlib.sha256,
    "SHA-512-256": _sha512_256,
}

_PARAM = re.compile(r'\s*([!#$%&\'*+.^_`|~0-9A-Za-z-]+)\s*=\s*("(?:[^"\\]|\\.)*"|[^,\s]*)\s*(?:,|$)')


def parse_challenge(value: str) -> Optional[dict[str, str]]:
    """The parameters of the Digest challenge in a WWW-Authenticate value (RFC 9110 section
    11.6.1: one field may hold several challenges), or None."""
    match = re.search(r'(?:^|,)\s*Digest\s+', value, re.IGNORECASE)
    if match is None:
        return None
    params: dict[str, str] = {}
    pos = match.end()
    while (m := _PARAM.match(value, pos)) is not None and m.end() > pos:
        raw = m.group(2)
        if raw.startswith('"'):
            raw = re.sub(r'\\(.)', r'\1', raw[1:-1])
        params.setdefault(m.group(1).lower(), raw)
        pos = m.end()  # a token without "=" starts the next challenge and ends the loop
    return params


class DigestAuth(Auth):
    """HTTP Digest authentication (RFC 7616): the first request goes without credentials; a 401
    with a Digest challenge is answered once with them. Later requests to the same server reuse
    the challenge (with a growing nonce count) and need no extra round trip."""

    def __init__(self, username: Union[str, bytes], password: Union[str, bytes]) -> None:
        self._username = _text(username)
        self._password = _text(password)
        self._challenge: Optional[dict[str, str]] = None
        self._nonce_count = 0
        self._lock = threading.Lock()

    def auth_flow(self, request: Request) -> Generator[Request, Any, None]:
        challenge = self._challenge
        if challenge is not None:
            request.headers["authorization"] = self._header(request, challenge)
        response = yield request
        if response.status_code != 401:
            return
        found = None
        for value in response.headers.get_list("www-authenticate"):
            found = parse_challenge(value)
            if found is not None:
                break
        if found is None or "nonce" not in found:
            return  # not a Digest challenge: the 401 is the answer
        if challenge is not None and found.get("stale", "").lower() != "true" and \
                found.get("nonce") == challenge.get("nonce"):
            return  # the credentials were refused for this nonce: asking again would not help
        with self._lock:
            self._challenge = found
            self._nonce_count = 0
        request.headers["authorization"] = self._header(request, found)
        yield request

    def _header(self, request: Request, challenge: dict[str, str]) -> str:
        algorithm = challenge.get("algorithm", "MD5")
        base, sess, _ = algorithm.upper().partition("-SESS")
        digest_factory = _DIGESTS.get(base)
        if digest_factory is None:
            raise ValueError(f"unsupported Digest algorithm {algorithm!r}")

        def digest(data: bytes) -> str:
            return digest_factory(data).hexdigest()

        realm = challenge.get("realm", "").encode()
        nonce = challenge["nonce"].encode()
        split = urlsplit(request.url)
        uri = (split.path or "/") + (f"?{split.query}" if split.query else "")
        with self._lock:
            self._nonce_count += 1
            nc = b"%08x" % self._nonce_count
        cnonce = hashlib.sha256(os.urandom(16) + str(time.time()).encode()).hexdigest()[:16].encode()
        ha1 = digest(self._username + b":" + realm + b":" + self._password)
        if sess:
            ha1 = digest(ha1.encode() + b":" + nonce + b":" + cnonce)
        ha2 = digest(request.method.encode() + b":" + uri.encode())
        qops = [q.strip().lower() for q in challenge.get("qop", "").split(",") if q.strip()]
        if qops and "auth" not in qops:
            raise ValueError(f"unsupported Digest qop {challenge['qop']!r} (only 'auth')")
        if qops:
            response = digest(b":".join((ha1.encode(), nonce, nc, cnonce, b"auth", ha2.encode())))
        else:
            response = digest(b":".join((ha1.encode(), nonce, ha2.encode())))  # RFC 2069 form
        params = [("username", self._username.decode("utf-8", "replace"), True),
                  ("realm", realm.decode(), True), ("nonce", nonce.decode(), True), ("uri", uri, True),
                  ("response", response, True), ("algorithm", algorithm, False)]
        if "opaque" in challenge:
            params.append(("opaque", challenge["opaque"], True))
        if qops:
            params += [("qop", "auth", False), ("nc", nc.decode(), False), ("cnonce", cnonce.decode(), True)]
        return "Digest " + ", ".join(
            f'{name}="{_quote(value)}"' if quoted else f"{name}={value}" for name, value, quoted in params)

    def __repr__(self) -> str:
        return "DigestAuth(***)"


def _quote(value: str) -> str:
    return value.replace("\\", "\\\\").replace('"', '\\"')


def coerce(auth: Any) -> Optional[Auth]:
    """An `Auth` from what `auth=` takes: None, an Auth, a (user, password) tuple, or a callable."""
    if auth is None or isinstance(auth, Auth):
        return auth
    if isinstance(auth, tuple) and len(auth) == 2:
        return BasicAuth(auth[0], auth[1])
    if callable(auth):
        return FunctionAuth(auth)
    raise TypeError("auth must be an Auth, a (username, password) tuple or a callable")
