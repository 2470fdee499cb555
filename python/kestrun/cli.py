"""The `kestrun` command line: one subcommand per feature, each registered by its own module."""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional


def _version() -> str:
    from kestrun import __version__
    return f"kestrun {__version__} (Python {sys.version.split()[0]})"


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="kestrun", description="kestrun: HTTP/1.1 and HTTP/2 for Python")
    parser.add_argument("--version", action="version", version=_version())
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    from kestrun.server import add_serve_parser
    serve = add_serve_parser(sub)
    serve.add_argument("--version", action="version", version=_version())
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    return args.handler(args)


if __name__ == "__main__":
    sys.exit(main())
