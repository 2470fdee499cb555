"""A gunicorn worker class: `gunicorn -k kestrun.workers.KestrunWorker module:app`.

gunicorn owns the processes (spawning, restarting, the listening sockets, the heartbeat); each
worker runs one kestrun `Server` on gunicorn's sockets, with gunicorn's settings mapped onto ours.
"""

from __future__ import annotations

import asyncio
import logging
import os
import signal
import sys
from typing import Any

from gunicorn.workers.base import Worker

from kestrun._config import Config, loop_factory
from kestrun.server import Server


class KestrunWorker(Worker):
    """Serves ASGI 3, ASGI 2 and WSGI applications, told apart at start-up (HTTP/1.1, h2c and, with
    gunicorn's certfile, h2 over TLS)."""

    # Settings gunicorn has no option for; subclass and change these to pick another loop or protocols.
    CONFIG_KWARGS: dict = {"loop": "auto", "http": "auto", "interface": "auto"}

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        # Our loggers write through gunicorn's handlers and level.
        for name, source in (("kestrun.error", self.log.error_log), ("kestrun.access", self.log.access_log)):
            logger = logging.getLogger(name)
            logger.handlers = source.handlers
            logger.setLevel(source.level)
            logger.propagate = False
        cfg = self.cfg
        settings = dict(self.CONFIG_KWARGS)
        settings.update(
            timeout_keep_alive=float(cfg.keepalive),
            timeout_graceful_shutdown=float(cfg.graceful_timeout),
            limit_max_requests=self.max_requests or None,
            limit_concurrency=cfg.worker_connections if cfg.worker_connections else None,
            backlog=cfg.backlog,
            proxy_headers=True,
            forwarded_allow_ips=",".join(cfg.forwarded_allow_ips)
            if isinstance(cfg.forwarded_allow_ips, (list, tuple)) else cfg.forwarded_allow_ips,
            access_log=bool(cfg.accesslog),
            limit_header_size=max(cfg.limit_request_field_size * max(cfg.limit_request_fields, 1), 8192)
            if cfg.limit_request_field_size else Config.limit_header_size,
        )
        # --access-logformat: gunicorn's atoms are ours too. Left at gunicorn's default, the line stays
        # the one `kestrun serve` writes.
        if cfg.access_log_format != cfg.settings["access_log_format"].default:
            settings.update(access_log_format=cfg.access_log_format)
        if cfg.is_ssl:
            settings.update(ssl_certfile=cfg.ssl_options.get("certfile"),
                            ssl_keyfile=cfg.ssl_options.get("keyfile"),
                            ssl_ca_certs=cfg.ssl_options.get("ca_certs"))
        self.config = Config(**settings)

    def init_signals(self) -> None:
        # The server installs its own SIGINT/SIGTERM handlers (graceful stop); gunicorn's would only
        # set a flag nobody reads while the loop runs. SIGUSR1 keeps gunicorn's meaning (reopen logs).
        for sig in self.SIGNALS:
            signal.signal(sig, signal.SIG_DFL)
        signal.signal(signal.SIGUSR1, self.handle_usr1)
        signal.siginterrupt(signal.SIGUSR1, False)

    def run(self) -> None:
        loop = loop_factory(self.config.loop)()
        asyncio.set_event_loop(loop)
        try:
            code = loop.run_until_complete(self._serve())
        finally:
            loop.close()
        sys.exit(code)

    async def _serve(self) -> int:
        server = Server(self.config, self.wsgi)  # gunicorn loaded the application as `wsgi`
        heartbeat = asyncio.ensure_future(self._heartbeat(server))
        try:
            return await server.serve([s.sock for s in self.sockets], announce_line=False)
        finally:
            heartbeat.cancel()

    async def _heartbeat(self, server: Server) -> None:
        """Tells the arbiter we are alive; stops when it is gone (the worker is an orphan)."""
        interval = max(self.timeout / 2, 0.5) if self.timeout else 1.0
        while True:
            self.notify()
            if self.ppid != os.getppid():
                self.log.info("Parent changed, shutting down: %s", self)
                server.request_exit()
                return
            await asyncio.sleep(interval)
