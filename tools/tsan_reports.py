"""Reads ThreadSanitizer logs (TSAN_OPTIONS=log_path=DIR/r) and fails on any report that involves
the module's code.

The interpreter is not instrumented: TSan sees its malloc and free calls but not the atomics and
locks that order them, so it reports "races" inside the interpreter that are artefacts of what it
cannot see. Only a report with a frame in _kestrun (either access, or a mutex of ours) is the
module's to answer for; the others are counted and shown by their first frames.

    python3 tools/tsan_reports.py DIR
"""

from __future__ import annotations

import sys
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# A frame of ours: in the module's file, or in a source file of the repository.
OURS = ("_kestrun.", f"{ROOT}/src/", f"{ROOT}/engine/")


def reports(text: str) -> list[str]:
    return [r for r in text.split("==================") if "WARNING: ThreadSanitizer" in r]


def main(folder: str) -> int:
    ours, theirs = [], Counter()
    for log in sorted(Path(folder).glob("*")):
        for report in reports(log.read_text(errors="replace")):
            if any(marker in line for line in report.splitlines() if line.strip().startswith("#")
                   for marker in OURS):
                ours.append(f"{log.name}:\n{report.strip()}")
            else:
                kind = report.split("WARNING: ThreadSanitizer: ")[1].split("(")[0].strip()
                theirs[kind] += 1
    for kind, count in theirs.items():
        print(f"tsan: {count} report(s) of '{kind}' entirely inside the uninstrumented interpreter (ignored)")
    for report in ours:
        print(report, end="\n\n")
    print(f"tsan: {len(ours)} report(s) involving the module")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
