"""Warnings an operator must see, at a rate an attacker cannot turn into a log flood."""

from __future__ import annotations

import logging
import threading
import time

error_log = logging.getLogger("kestrun.error")

_last: dict[str, float] = {}  # reason -> monotonic time of its last line
_lock = threading.Lock()  # several event loops (--threads) may warn at once


def warn_once_per_second(reason: str, message: str) -> None:
    """Logs `message` at WARNING on "kestrun.error", at most one line per `reason` per second."""
    now = time.monotonic()
    with _lock:
        last = _last.get(reason)
        if last is not None and now - last < 1.0:
            return
        _last[reason] = now
    error_log.warning("%s", message)
