"""Runs every benchmark module's workloads beside their peers: `make bench`."""

import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from harness import run  # noqa: E402


def main(argv):
    names = argv or sorted(p.stem for p in HERE.glob("bench_*.py"))
    workloads = []
    for name in names:
        module = importlib.import_module(name)
        workloads.extend(module.WORKLOADS)
    run(workloads)


if __name__ == "__main__":
    main(sys.argv[1:])
