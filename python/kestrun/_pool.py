"""The client's connection pool: one `HostPool` per origin and route, one limit on the total.

An HTTP/1.1 connection carries one exchange at a time: a free one is claimed from its host's idle
list (newest first, so the fewest connections stay warm), a busy one returns itself when its
exchange ends. A multiplexed (HTTP/2) connection stays shareable while it has stream slots left.
When the total limit is reached an idle connection of another origin is closed to make room;
failing that, the caller waits (the pool timeout) until a connection is released or closed.
"""

from __future__ import annotations

import asyncio
from collections import deque
from typing import Optional

from kestrun._destination import Route, Target, open_connection
from kestrun._errors import ConnectError, ConnectTimeout, PoolTimeout
from kestrun._h1_client import H1Connection


class HostPool:
    __slots__ = ("pool", "key", "idle", "conns", "shared", "dialing", "protocol", "stream_limit")

    def __init__(self, pool: "Pool", key) -> None:
        self.pool = pool
        self.key = key
        self.idle: list = []  # free HTTP/1.1 connections, the most recently used last
        self.conns: set = set()  # every open connection of this host
        self.shared: list = []  # multiplexed connections that may take more streams
        self.dialing = 0  # connections being opened
        self.protocol: Optional[str] = None  # "h1" or "h2" once a connection told
        self.stream_limit: Optional[int] = None  # the server's MAX_CONCURRENT_STREAMS, once known

    def take_idle(self, now: float):
        """A free connection claimed for one exchange (HTTP/1.1) or one stream (HTTP/2), or None."""
        for conn in self.shared:
            if conn.try_reserve():
                return conn
        idle = self.idle
        expiry = self.pool.idle_expiry
        while idle:
            conn = idle.pop()
            if conn.try_begin_exchange():
                if not conn.is_dead() and now - conn.idle_since < expiry:
                    return conn
                conn.end_exchange()
            conn.close()
            self.discard(conn)
        return None

    def release(self, conn) -> None:
        """An HTTP/1.1 connection finished its exchange and may be reused."""
        pool = self.pool
        if pool.closed or len(self.idle) >= pool.max_idle_per_host:
            conn.close()
            self.discard(conn)
            return
        self.idle.append(conn)
        pool.wake()

    def discard(self, conn) -> None:
        """`conn` is closed or closing: it no longer counts. Safe to call more than once."""
        if conn in self.conns:
            self.conns.discard(conn)
            self.pool.total -= 1
        try:
            self.idle.remove(conn)
        except ValueError:
            pass
        try:
            self.shared.remove(conn)
        except ValueError:
            pass
        self.pool.wake()

    def stream_slot_freed(self) -> None:
        self.pool.wake()


class Pool:
    def __init__(self, loop, *, max_connections: int, max_idle_per_host: int, idle_expiry: float,
                 ssl_context, h2_factory=None, max_connections_per_host: Optional[int] = None,
                 retries: int = 0, proxy_ssl_context=None) -> None:
        self.loop = loop
        self.max_connections = max_connections
        self.max_connections_per_host = max_connections_per_host
        self.retries = retries
        self.max_idle_per_host = max_idle_per_host
        self.idle_expiry = idle_expiry
        self.ssl_context = ssl_context  # a callable: (target) -> SSLContext
        self.proxy_ssl_context = proxy_ssl_context  # a callable: () -> SSLContext, for https:// proxies
        self.h2_factory = h2_factory  # (transport, loop, host, first_bytes) -> shared connection, or None
        self.hosts: dict = {}
        self.total = 0
        self.closed = False
        self._waiters: deque = deque()

    def host(self, target: Target, route: Route, prior_knowledge: bool) -> HostPool:
        key = (target.origin, route.key, prior_knowledge)
        host = self.hosts.get(key)
        if host is None:
            host = self.hosts[key] = HostPool(self, key)
        return host

    async def acquire(self, host: HostPool, target: Target, route: Route, *, connect_timeout,
                      pool_timeout, method: str, expect_h2: bool = False, prior_knowledge: bool = False):
        """A connection of `host`, claimed for one exchange: reused when one is free, else dialed.
        `expect_h2`: the origin may answer with HTTP/2, whose one connection serves every request,
        so while a connection is being opened the others wait for it instead of dialing too."""
        if self.closed:
            raise RuntimeError("the client is closed")
        loop = self.loop
        conn = host.take_idle(loop.time())
        if conn is not None:
            return conn
        deadline = None if pool_timeout is None else loop.time() + pool_timeout
        while True:
            may_share = host.protocol == "h2" or (host.protocol is None and expect_h2)
            per_host = self.max_connections_per_host
            if not (host.dialing and may_share) and (
                    per_host is None or len(host.conns) + host.dialing < per_host):
                if self.total < self.max_connections:
                    return await self._dial(host, target, route, connect_timeout, method, prior_knowledge)
                if self._evict_idle():
                    continue
            await self._wait(deadline, pool_timeout, target, method)
            if self.closed:
                raise RuntimeError("the client is closed")
            conn = host.take_idle(loop.time())
            if conn is not None:
                return conn

    async def _dial(self, host: HostPool, target: Target, route: Route, connect_timeout, method: str,
                    prior_knowledge: bool):
        self.total += 1
        host.dialing += 1
        try:
            for attempt in range(self.retries + 1):
                try:
                    transport, handshake, alpn = await open_connection(
                        self.loop, target, route, self.ssl_context(target), connect_timeout, method,
                        self.proxy_ssl_context() if route.proxy_tls else None)
                    break
                except (ConnectError, ConnectTimeout):  # not a proxy's refusal: that is an answer
                    if attempt == self.retries:
                        raise
                # Backing off as 0, 0.5, 1, 2 ... seconds, so a server that is starting up is not
                # hammered (the slot stays reserved meanwhile).
                await asyncio.sleep(0.5 * 2 ** (attempt - 1) if attempt else 0)
        except BaseException:
            self.total -= 1
            host.dialing -= 1
            self.wake_all()
            raise
        host.dialing -= 1
        if self.closed:
            transport.abort()
            self.total -= 1
            self.wake_all()
            raise RuntimeError("the client is closed")
        if self.h2_factory is not None and (alpn == "h2" or prior_knowledge):
            host.protocol = "h2"
            first_bytes = bytes(handshake.buffer)
            handshake.buffer.clear()
            conn = self.h2_factory(transport, self.loop, host, first_bytes)
            host.conns.add(conn)
            host.shared.append(conn)
            reserved = conn.try_reserve()
            self.wake_all()  # the waiters share this connection
            if not reserved:
                raise ConnectError("the HTTP/2 connection closed at once", url=target.url, method=method)
            return conn
        host.protocol = "h1"
        conn = H1Connection(transport, self.loop, host)
        host.conns.add(conn)
        conn.try_begin_exchange()
        handshake.hand_over(conn)
        self.wake_all()  # waiters that hoped for HTTP/2 dial their own
        return conn

    def _evict_idle(self) -> bool:
        """Closes the longest-idle free connection of any host; True when one was closed."""
        oldest = None
        for host in self.hosts.values():
            if host.idle and (oldest is None or host.idle[0].idle_since < oldest.idle_since):
                oldest = host.idle[0]
        if oldest is None:
            return False
        oldest.close()
        oldest._pool.discard(oldest)
        return True

    async def _wait(self, deadline: Optional[float], pool_timeout, target: Target, method: str) -> None:
        waiter = self.loop.create_future()
        self._waiters.append(waiter)
        try:
            if deadline is None:
                await waiter
            else:
                remaining = deadline - self.loop.time()
                if remaining <= 0:
                    raise TimeoutError
                async with asyncio.timeout(remaining):
                    await waiter
        except TimeoutError:
            raise PoolTimeout(f"no connection became free within {pool_timeout:g} s",
                              url=target.url, method=method) from None
        finally:
            try:
                self._waiters.remove(waiter)
            except ValueError:
                pass

    def wake_all(self) -> None:
        waiters, self._waiters = self._waiters, deque()
        for waiter in waiters:
            if not waiter.done():
                waiter.set_result(None)

    def wake(self) -> None:
        """Capacity changed: the first waiter looks again. With a per-host limit every waiter
        looks, since the first one may wait for another host than the one that has room."""
        if self.max_connections_per_host is not None:
            self.wake_all()
            return
        waiters = self._waiters
        while waiters:
            waiter = waiters.popleft()
            if not waiter.done():
                waiter.set_result(None)
                return

    async def aclose(self) -> None:
        self.closed = True
        conns = [conn for host in self.hosts.values() for conn in list(host.conns)]
        # HTTP/2 connections say goodbye with GOAWAY and answer what the server already sent
        # (RFC 9113 section 6.8); the others close at once.
        goodbyes = []
        for conn in conns:
            aclose = getattr(conn, "aclose", None)
            if aclose is None:
                conn.close()
            else:
                goodbyes.append(aclose())
        if goodbyes:
            await asyncio.gather(*goodbyes, return_exceptions=True)
        for host in self.hosts.values():
            for conn in list(host.conns):
                host.discard(conn)
        self.hosts.clear()
        # Let the transports run their close callbacks before the loop may end.
        await asyncio.sleep(0)
