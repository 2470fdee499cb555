"""Reads ThreadSanitizer logs (TSAN_OPTIONS=log_path=DIR/r) and fails on any data race between two
accesses of the module's own code to memory that is alive on both sides.

The interpreter is not instrumented: TSan sees its malloc and free calls and its memcpy/memset, but not
the atomics and locks that order them, so three kinds of report are artefacts of what it cannot see:

- "interpreter only": no frame of ours in either access;
- "lifetime": one access allocates, initialises or frees the memory (a new object's zeroing, a bytes
  object filled, a destructor, operator delete). The object's life is ended or begun by the
  interpreter's reference counts and allocator, which order it after every use another thread made
  while it held a reference; TSan does not see those atomics;
- "one side unseen": one access has no frame of ours (an interpreter read or write, or a stack TSan
  could no longer restore), so what ordered it cannot be judged here.

Those are counted, with one example each. A report whose two accesses are both in our code and neither
is allocation or release is a race in the module, whatever locks TSan saw: it is printed and fails.

    python3 tools/tsan_reports.py DIR
"""

from __future__ import annotations

import re
import sys
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# A frame of ours: in the module's file, or in a source file of the repository.
OURS = ("_kestrun.", f"{ROOT}/src/", f"{ROOT}/engine/")
# Frames that begin or end a block's life: the interpreter's allocators and deallocation, the C++
# allocator's release, destructors.
LIFETIME = ("operator delete", " free ", " realloc ", "_PyType_AllocNoTrack", "PyType_GenericAlloc", "_Py_Dealloc",
            "PyBytes_FromStringAndSize", "PyTuple_New", "PyList_New", "PyUnicode_New", "::~", " ~")
ACCESS = re.compile(r"^\s+(Previous )?(atomic )?(read|write|Read|Write|Atomic read|Atomic write) of size \d+")


def reports(text: str) -> list[str]:
    return [r for r in text.split("==================") if "WARNING: ThreadSanitizer" in r]


def accesses(report: str) -> list[list[str]]:
    """The stack of each memory access the report names (the current one, then the previous one)."""
    found: list[list[str]] = []
    frames: list[str] | None = None
    for line in report.splitlines():
        if ACCESS.match(line):
            frames = []
            found.append(frames)
        elif frames is not None:
            if line.strip().startswith("#"):
                frames.append(line.strip())
            elif frames or not line.strip():
                frames = None
    return found


def is_ours(frame: str) -> bool:
    return any(marker in frame for marker in OURS)


def kind_of(report: str) -> str:
    """'race' for a race of ours on live memory, else the artefact's kind."""
    if not any(is_ours(line) for line in report.splitlines() if line.strip().startswith("#")):
        return "interpreter only"
    stacks = accesses(report)
    if any(any(marker in frame for frame in stack for marker in LIFETIME) for stack in stacks):
        return "lifetime"
    if len(stacks) < 2 or not all(any(is_ours(frame) for frame in stack) for stack in stacks):
        return "one side unseen"
    return "race"


def main(folder: str) -> int:
    races: list[str] = []
    artefacts: Counter[str] = Counter()
    example: dict[str, str] = {}
    for log in sorted(Path(folder).glob("*")):
        for report in reports(log.read_text(errors="replace")):
            kind = kind_of(report)
            if kind == "race":
                races.append(f"{log.name}:\n{report.strip()}")
            else:
                artefacts[kind] += 1
                if kind != "interpreter only":
                    example.setdefault(kind, "\n".join(report.strip().splitlines()[:24]))
    for kind, count in artefacts.most_common():
        print(f"tsan: {count} report(s) of kind '{kind}', ordered by the uninstrumented interpreter (ignored)")
        if kind in example:
            print("  first of them:\n    " + example[kind].replace("\n", "\n    "))
    for report in races:
        print(report, end="\n\n")
    print(f"tsan: {len(races)} race(s) between accesses of the module to live memory")
    return 1 if races else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
