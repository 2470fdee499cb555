"""How the connection drivers start a request handler's task."""

from __future__ import annotations

import asyncio
import functools
import sys
from typing import Callable

# start_task(coro, loop=loop) -> the task running `coro` on `loop`. From Python 3.12 the task runs its
# first step inside its creation (eager start): a handler that answers without waiting (most do)
# finishes inside data_received, its response leaving in that read's write, with the task still the
# current task (asyncio.timeout, anyio and sniffio need one). Before 3.12 the first step waits for the
# loop. Either way the task is made directly, as the loop's own create_task would without a task
# factory (a request's task is the driver's business), with no Python frame in between.
start_task: Callable[..., asyncio.Task[None]]
if sys.version_info >= (3, 12):
    start_task = functools.partial(asyncio.Task, eager_start=True)
else:
    start_task = asyncio.Task
