"""Side-by-side timing: each workload runs ours and its peers in one process and prints medians."""

from __future__ import annotations

import gc
import statistics
import time
from dataclasses import dataclass, field
from typing import Callable


@dataclass
class Workload:
    name: str
    ours: Callable[[], object]
    peers: dict[str, Callable[[], object]] = field(default_factory=dict)
    # Target: ours must be at least this many times faster than the named peer.
    targets: dict[str, float] = field(default_factory=dict)
    # Target for a layer over a baseline: ours may take at most this many ns more than the named peer.
    max_overhead_ns: dict[str, float] = field(default_factory=dict)


def _calibrate(fn: Callable[[], object], min_time: float) -> int:
    """Calls per sample so that one sample lasts at least `min_time` seconds."""
    number = 1
    while True:
        start = time.perf_counter_ns()
        for _ in range(number):
            fn()
        if time.perf_counter_ns() - start >= min_time * 1e9:
            return number
        number *= 2


def _sample(fn: Callable[[], object], number: int) -> float:
    start = time.perf_counter_ns()
    for _ in range(number):
        fn()
    return (time.perf_counter_ns() - start) / number


def time_interleaved(fns: list[Callable[[], object]], *, repeats: int = 9,
                     min_time: float = 0.03) -> list[list[float]]:
    """ns per call of each function, sampled in rounds that visit every function in turn, so that
    load from other processes falls on all of them alike; one list of samples per function."""
    numbers = [_calibrate(fn, min_time) for fn in fns]
    samples: list[list[float]] = [[] for _ in fns]
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeats):
            for i, fn in enumerate(fns):
                samples[i].append(_sample(fn, numbers[i]))
    finally:
        if gc_was_enabled:
            gc.enable()
    return samples


def time_per_op(fn: Callable[[], object], *, repeats: int = 7, min_time: float = 0.05) -> float:
    """Median ns per call over `repeats` runs, each long enough to swamp timer noise."""
    return statistics.median(time_interleaved([fn], repeats=repeats, min_time=min_time)[0])


def run(workloads: list[Workload]) -> list[dict]:
    """Ratios and overheads are medians over rounds (ours and the peer timed back to back)."""
    rows = []
    print(f"{'workload':44} {'impl':22} {'median ns/op':>14} {'peer/ours':>10} {'target':>8}")
    for w in workloads:
        peers = list(w.peers.items())
        samples = time_interleaved([w.ours] + [fn for _, fn in peers])
        mine = samples[0]
        ours = statistics.median(mine)
        print(f"{w.name:44} {'kestrun':22} {ours:14.1f}")
        rows.append({"workload": w.name, "impl": "kestrun", "ns": ours})
        for (peer, _), theirs in zip(peers, samples[1:]):
            ns = statistics.median(theirs)
            ratio = statistics.median(t / o for t, o in zip(theirs, mine))
            target = w.targets.get(peer)
            mark = "" if target is None else (f">={target:g}x " + ("ok" if ratio >= target else "MISS"))
            if peer in w.max_overhead_ns:
                limit = w.max_overhead_ns[peer]
                overhead = statistics.median(o - t for t, o in zip(theirs, mine))
                mark = f"+{overhead:.0f} ns, <={limit:g} " + ("ok" if overhead <= limit else "MISS")
            print(f"{'':44} {peer:22} {ns:14.1f} {ratio:9.2f}x {mark:>8}")
            rows.append({"workload": w.name, "impl": peer, "ns": ns, "ratio": ratio})
    return rows
