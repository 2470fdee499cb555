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


def time_per_op(fn: Callable[[], object], *, repeats: int = 7, min_time: float = 0.05) -> float:
    """Median ns per call over `repeats` runs, each long enough to swamp timer noise."""
    number = 1
    while True:
        start = time.perf_counter_ns()
        for _ in range(number):
            fn()
        elapsed = time.perf_counter_ns() - start
        if elapsed >= min_time * 1e9:
            break
        number *= 2
    samples = []
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeats):
            start = time.perf_counter_ns()
            for _ in range(number):
                fn()
            samples.append((time.perf_counter_ns() - start) / number)
    finally:
        if gc_was_enabled:
            gc.enable()
    return statistics.median(samples)


def run(workloads: list[Workload]) -> list[dict]:
    rows = []
    print(f"{'workload':44} {'impl':22} {'median ns/op':>14} {'peer/ours':>10} {'target':>8}")
    for w in workloads:
        ours = time_per_op(w.ours)
        print(f"{w.name:44} {'kestrun':22} {ours:14.1f}")
        rows.append({"workload": w.name, "impl": "kestrun", "ns": ours})
        for peer, fn in w.peers.items():
            ns = time_per_op(fn)
            ratio = ns / ours
            target = w.targets.get(peer)
            mark = "" if target is None else (f">={target:g}x " + ("ok" if ratio >= target else "MISS"))
            if peer in w.max_overhead_ns:
                limit = w.max_overhead_ns[peer]
                mark = f"+{ours - ns:.0f} ns, <={limit:g} " + ("ok" if ours - ns <= limit else "MISS")
            print(f"{'':44} {peer:22} {ns:14.1f} {ratio:9.2f}x {mark:>8}")
            rows.append({"workload": w.name, "impl": peer, "ns": ns, "ratio": ratio})
    return rows
