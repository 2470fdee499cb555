"""Writes a benchmark's tables as a bar chart (PNG): one group of bars per workload, one bar per peer.

    write_chart(path, title, {"HTTP/1.1 hello": {"kestrun": 69506, "uvicorn": 44689}, ...}, "req/s")

Every peer keeps its colour across groups. The chart says what machine and day it was measured on,
since figures from other machines differ. Needs matplotlib (bench/requirements.txt); without it the
chart is skipped with a note and the tables stay the result.
"""

from __future__ import annotations

import datetime
import os
import platform
from pathlib import Path
from typing import Dict, Mapping

RESULTS = Path(__file__).resolve().parent / "results"


def machine() -> str:
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as info:
            cpu = next((line.split(":", 1)[1].strip() for line in info if line.startswith("model name")), cpu)
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} cores, Python {platform.python_version()}"


def write_chart(path: Path, title: str, groups: Mapping[str, Mapping[str, float]], unit: str) -> Path | None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print(f"(matplotlib is not installed: no chart {path.name})")
        return None
    groups = {name: bars for name, bars in groups.items() if bars}
    peers: Dict[str, int] = {}
    for bars in groups.values():
        for peer in bars:
            peers.setdefault(peer, len(peers))
    width = 0.8 / max(len(peers), 1)
    figure, axes = plt.subplots(figsize=(max(6.0, 1.6 * len(groups) * max(len(peers), 1) * 0.45), 4.2))
    colours = plt.get_cmap("tab10")
    for peer, index in peers.items():
        xs = [g + (index - (len(peers) - 1) / 2) * width for g, bars in enumerate(groups.values()) if peer in bars]
        ys = [bars[peer] for bars in groups.values() if peer in bars]
        drawn = axes.bar(xs, ys, width, label=peer, color=colours(index % 10))
        axes.bar_label(drawn, labels=[f"{y:,.0f}" if y >= 100 else f"{y:.2f}" for y in ys], fontsize=7, rotation=90,
                       padding=2)
    axes.set_xticks(range(len(groups)), list(groups))
    axes.set_ylabel(unit)
    axes.set_title(title, fontsize=10)
    axes.margins(y=0.2)
    axes.legend(fontsize=8, ncols=min(len(peers), 4))
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    figure.text(0.01, 0.01, f"{machine()}; measured {stamp}", fontsize=7, color="0.4")
    figure.tight_layout(rect=(0, 0.03, 1, 1))
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=110)
    plt.close(figure)
    print(f"chart: {path}")
    return path
