"""--reload: a supervisor that restarts the server process when a watched source file changes.

The supervisor binds the listening socket once and never imports the application. Each server
process is a fresh interpreter (`python -m kestrun._reload`) that inherits the socket and reads its
settings from stdin, so every restart imports the application anew and clients only wait in the
listen backlog while it does.

The server process runs in a process group of its own, so a Ctrl-C at the terminal reaches the
supervisor alone, which stops it with one SIGTERM (a graceful stop; two signals would force it). Its
stdin stays open as a lifeline: if the supervisor dies without stopping it, the pipe ends and the
server process stops itself instead of holding the port as an orphan.

Changes are watched with `watchfiles` (inotify) when it is installed, else by polling the files'
modification times; KESTRUN_RELOAD_WATCHER=stat forces the poll (network file systems, where
inotify sees nothing). A server process that exits on its own is started again at once if it ended
cleanly (--limit-max-requests), else when the next change is saved (an import error being fixed).
"""

from __future__ import annotations

import fnmatch
import logging
import os
import pickle
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Iterator, List, Optional, Sequence, Set

from kestrun._config import RELOAD_EXCLUDES_DEFAULT, RELOAD_INCLUDES_DEFAULT, Config, ConfigError

error_log = logging.getLogger("kestrun.error")

POLL_INTERVAL = 0.5  # seconds between two scans of the stat watcher, and between checks of the child
MIN_LIFETIME = 1.0  # a server process that ended sooner is restarted only after this pause
WATCHER_VARIABLE = "KESTRUN_RELOAD_WATCHER"  # "stat" forces the poll; anything else: watchfiles if installed


class FileFilter:
    """Which files are watched: the name matches an include glob, and neither the name nor a folder
    between the watched root and the file matches an exclude glob. A glob with "/" matches the end
    of the path instead of the name."""

    def __init__(self, roots: Sequence[Path], includes: Sequence[str], excludes: Sequence[str]) -> None:
        self.roots = list(roots)
        self.includes = list(includes)
        self.excludes = list(excludes)

    @classmethod
    def from_config(cls, config: Config, roots: Sequence[Path]) -> "FileFilter":
        includes = [*RELOAD_INCLUDES_DEFAULT, *config.reload_includes]
        # A default exclude that the user includes explicitly is dropped (".env" with --reload-include .env).
        excludes = [e for e in RELOAD_EXCLUDES_DEFAULT if e not in config.reload_includes] + list(config.reload_excludes)
        return cls(roots, includes, excludes)

    def _matches(self, path: Path, name: str, globs: Sequence[str]) -> bool:
        return any(path.match(g) if "/" in g else fnmatch.fnmatchcase(name, g) for g in globs)

    def excludes_folder(self, path: Path) -> bool:
        return self._matches(path, path.name, self.excludes)

    def __call__(self, path: Path) -> bool:
        if not self._matches(path, path.name, self.includes):
            return False
        parts = self._relative_parts(path)
        return not any(self._matches(path, part, self.excludes) for part in parts)

    def _relative_parts(self, path: Path) -> Sequence[str]:
        for root in self.roots:
            try:
                return path.relative_to(root).parts
            except ValueError:
                continue
        return (path.name,)


class Reloader:
    """Runs the server in a child process and replaces it when a watched file changes."""

    def __init__(self, config: Config) -> None:
        self.config = config
        self.roots = [Path(d).resolve() for d in (config.reload_dirs or [os.getcwd()])]
        self.filter = FileFilter.from_config(config, self.roots)
        self.stop = threading.Event()
        self.child: Optional[subprocess.Popen] = None
        self.sockets: List[socket.socket] = []
        self.started = 0.0  # time.monotonic() when the current server process started

    def run(self) -> int:
        from kestrun.server import EXIT_STARTUP_FAILED, announce, bind_socket
        config = self.config
        try:
            missing = [str(root) for root in self.roots if not root.is_dir()]
            if missing:
                raise ConfigError(f"--reload-dir: not a folder: {', '.join(missing)}")
            self.sockets = [bind_socket(config)]
        except ConfigError as exc:
            error_log.error("%s", exc)
            return EXIT_STARTUP_FAILED
        previous = {sig: signal.signal(sig, self._on_signal) for sig in (signal.SIGINT, signal.SIGTERM)}
        try:
            announce(self.sockets, config, f" with reload, supervisor pid {os.getpid()}")
            error_log.info("watching %s for changes (%s)", ", ".join(map(str, self.roots)), self.watcher_name)
            self._spawn()
            self._supervise()
        finally:
            self._stop_child()
            for sig, handler in previous.items():
                signal.signal(sig, handler)
            for sock in self.sockets:
                sock.close()
            if config.uds is not None:
                try:
                    os.unlink(config.uds)
                except OSError:
                    pass
        return 0

    def _on_signal(self, signum: int, frame: object) -> None:
        self.stop.set()

    def _supervise(self) -> None:
        waiting = False  # the child failed: wait for a change before starting another
        for changed in self.watch():
            if self.stop.is_set():
                return
            if changed:
                names = sorted(str(p) for p in changed)
                error_log.warning("%s changed; restarting", ", ".join(names[:3]) + (" ..." if len(names) > 3 else ""))
                self._stop_child()
                self._spawn()
                waiting = False
                continue
            child = self.child
            if child is None or waiting or child.poll() is None:
                continue
            if child.returncode == 0:  # it ended on its own terms (--limit-max-requests)
                error_log.info("the server process ended; starting another")
                if time.monotonic() - self.started < MIN_LIFETIME and self.stop.wait(MIN_LIFETIME):
                    return  # one that ends at once is not restarted in a busy loop
                self._spawn()
            else:
                error_log.error("the server process exited with code %s; waiting for a change to restart",
                                child.returncode)
                waiting = True

    # ---- the server process ----

    def _spawn(self) -> None:
        fds = [sock.fileno() for sock in self.sockets]
        settings = self.config.replace(reload=False, fd=fds[0], uds=None)
        child = subprocess.Popen([sys.executable, "-m", "kestrun._reload"], stdin=subprocess.PIPE, pass_fds=fds,
                                 process_group=0)
        assert child.stdin is not None
        try:
            data = pickle.dumps(settings)
            child.stdin.write(len(data).to_bytes(4, "big") + data)
            child.stdin.flush()  # and left open: the lifeline
        except BrokenPipeError:
            pass  # it died at once; _supervise sees the exit code
        self.child = child
        self.started = time.monotonic()

    def _stop_child(self) -> None:
        child, self.child = self.child, None
        if child is None:
            return
        if child.poll() is None:
            child.send_signal(signal.SIGTERM)
            graceful = self.config.timeout_graceful_shutdown
            try:
                child.wait((graceful if graceful is not None else 30.0) + 5.0)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        try:
            if child.stdin is not None:
                child.stdin.close()
        except BrokenPipeError:
            pass

    # ---- watching ----

    @property
    def watcher_name(self) -> str:
        if os.environ.get(WATCHER_VARIABLE) == "stat":
            return "stat"
        try:
            import watchfiles  # noqa: F401
        except ImportError:
            return "stat"
        return "watchfiles"

    def watch(self) -> Iterator[Set[Path]]:
        """Sets of changed files; an empty set every POLL_INTERVAL or so without changes."""
        if self.watcher_name == "watchfiles":
            return self._watchfiles()
        return self._stat_poll()

    def _watchfiles(self) -> Iterator[Set[Path]]:
        import watchfiles

        file_filter = self.filter

        def accept(change: object, path: str) -> bool:
            return file_filter(Path(path))

        for changes in watchfiles.watch(*self.roots, watch_filter=accept, stop_event=self.stop,
                                        step=max(int(self.config.reload_delay * 1000), 1),
                                        rust_timeout=int(POLL_INTERVAL * 1000), yield_on_timeout=True,
                                        raise_interrupt=False):
            yield {Path(path) for _, path in changes}

    def _stat_poll(self) -> Iterator[Set[Path]]:
        known = self._scan()
        while not self.stop.wait(POLL_INTERVAL):
            current = self._scan()
            changed = {p for p in known.keys() | current.keys() if known.get(p) != current.get(p)}
            if changed and self.config.reload_delay > 0:
                # An editor or a checkout writes in steps: restart once it has been quiet for a while.
                while not self.stop.wait(self.config.reload_delay):
                    settled = self._scan()
                    if settled == current:
                        break
                    changed |= {p for p in settled.keys() | current.keys() if settled.get(p) != current.get(p)}
                    current = settled
            known = current
            yield changed

    def _scan(self) -> dict:
        found = {}
        for root in self.roots:
            for folder, subfolders, files in os.walk(root):
                base = Path(folder)
                subfolders[:] = [d for d in subfolders if not self.filter.excludes_folder(base / d)]
                for name in files:
                    path = base / name
                    if self.filter(path):
                        try:
                            info = path.stat()
                        except OSError:
                            continue  # removed meanwhile
                        found[path] = (info.st_mtime_ns, info.st_size)
        return found


def _child_main() -> int:
    """A server process of the reloader: settings from stdin, the listening socket inherited."""
    config: Config = pickle.loads(_read_settings())
    threading.Thread(target=_stop_when_orphaned, name="kestrun-reload-lifeline", daemon=True).start()
    from kestrun.server import run
    return run(config)


def _read_settings() -> bytes:
    """The pickled settings: a 4-byte big-endian length, then the bytes (read from the raw stdin)."""
    header = _read_exactly(4)
    return _read_exactly(int.from_bytes(header, "big"))


def _read_exactly(count: int) -> bytes:
    data = bytearray()
    while len(data) < count:
        piece = os.read(0, count - len(data))
        if not piece:
            raise SystemExit("kestrun._reload: the supervisor closed the settings pipe early")
        data += piece
    return bytes(data)


def _stop_when_orphaned() -> None:
    # The raw descriptor, not sys.stdin: a daemon thread blocked inside a buffered reader's lock
    # makes the interpreter abort when the process exits normally.
    try:
        while os.read(0, 4096):  # b"" when the supervisor closes the pipe or dies
            pass
    except OSError:
        pass
    os.kill(os.getpid(), signal.SIGTERM)


if __name__ == "__main__":
    sys.exit(_child_main())
