"""Warnings an operator must see but an attacker must not be able to multiply.

Refused connections, cut-off slow clients and flood defences fire once per offending connection; a
flood of such connections would turn the log itself into the attack. `warn_once_per_second` writes at
most one line per reason per second on the `kestrun.error` logger, and says how many it held back.
"""

from __future__ import annotations

import logging
import threading
import time

__all__ = ["warn_once_per_second"]

_log = logging.getLogger("kestrun.error")
_lock = threading.Lock()  # event loops of several threads share the table
_last: dict[str, tuple[float, int]] = {}  # reason -> (monotonic time of the last line, lines held back since)
_INTERVAL = 1.0


def warn_once_per_second(reason: str, message: str, *args: object) -> bool:
    """Logs `message % args` at WARNING unless `reason` was logged less than a second ago (then it is
    only counted, and the next line for that reason says how many were held back). Returns whether
    the line was written. `reason` is a fixed word chosen by the caller, never peer data, so the
    table stays as small as the set of reasons."""
    now = time.monotonic()
    with _lock:
        last, held = _last.get(reason, (-_INTERVAL, 0))
        if now - last < _INTERVAL:
            _last[reason] = (last, held + 1)
            return False
        _last[reason] = (now, 0)
    text = message % args if args else message
    if held:
        _log.warning("%s (and %d more like it since the last such line)", text, held)
    else:
        _log.warning("%s", text)
    return True
