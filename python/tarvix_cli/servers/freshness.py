"""A warm project kept fresh for the servers (HTTP and PostgreSQL alike): a file watcher that
notes changes, and a refresher that refreshes before answers, one refresh shared by the answers
that arrive while it runs."""

from __future__ import annotations

import asyncio
import os
import threading
import time
from typing import Optional

from .. import project
from ..errors import CommandError
from .warm import WarmProject


class Watcher:
    """Watches the project directory (watchfiles) and notes that something changed, so that
    answers refresh only then. Files outside the directory (a pattern that reaches out of it, a
    model that links elsewhere) are not watched: a refresh at least every `RECHECK_SECONDS`
    catches those."""

    RECHECK_SECONDS = 1.0

    def __init__(self, directory: str) -> None:
        import watchfiles

        self._watch = watchfiles.watch
        self.directory = directory
        self.changed = True
        self.checked_at = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="tarvix-watch", daemon=True)

    @classmethod
    def of(cls, warm: WarmProject) -> Watcher:
        """The watcher of the warm project's directory."""
        return cls(project.root(os.path.abspath(warm.path)))

    def start(self) -> None:
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join(timeout=10)

    def _run(self) -> None:
        for _ in self._watch(
            self.directory,
            watch_filter=None,
            debounce=50,
            step=5,
            stop_event=self._stop,
            raise_interrupt=False,
        ):
            self.changed = True

    def quiet(self) -> bool:
        """Nothing changed since the last refresh, which is recent."""
        return not self.changed and time.monotonic() - self.checked_at < self.RECHECK_SECONDS

    def refreshing(self) -> None:
        self.changed = False
        self.checked_at = time.monotonic()


class Refresher:
    """Refreshes the warm project before answers, sharing one refresh among the answers that
    arrive while another runs: each waits for a refresh that started after it arrived, so a file
    changed before the question is seen, and refreshes never pile up. With a watcher, an answer
    refreshes only when the watcher saw a change; past a second without one, a refresh runs
    beside the answers."""

    def __init__(self, warm: WarmProject, watcher: Optional[Watcher] = None) -> None:
        self.warm = warm
        self.watcher = watcher
        # Made in the serving loop: Python 3.9 binds a lock to the loop current at its creation.
        self._lock: Optional[asyncio.Lock] = None
        self._started = 0
        self._finished = 0
        self._rechecking: Optional[asyncio.Task[None]] = None

    def start(self) -> None:
        if self.watcher is not None:
            self.watcher.start()

    def stop(self) -> None:
        if self.watcher is not None:
            self.watcher.stop()

    async def fresh(self) -> Optional[str]:
        """Refreshes (or waits for a refresh); returns the load error, if the files do not load."""
        if self.watcher is not None and not self.watcher.changed:
            # Nothing seen to change: answer now; the second's recheck runs beside the answers.
            if (
                not self.watcher.quiet()
                and self._started == self._finished
                and self._rechecking is None
            ):
                self._rechecking = asyncio.get_running_loop().create_task(self._recheck())
            return self.warm.load_error
        wanted = self._started + 1
        async with self._locked():
            if self._finished < wanted:
                await self._refresh_now()
        return self.warm.load_error

    async def _recheck(self) -> None:
        try:
            async with self._locked():
                if self._started == self._finished:
                    await self._refresh_now()
        finally:
            self._rechecking = None

    def _locked(self) -> asyncio.Lock:
        if self._lock is None:
            self._lock = asyncio.Lock()
        return self._lock

    async def _refresh_now(self) -> None:
        self._started += 1
        if self.watcher is not None:
            self.watcher.refreshing()  # a change from now on asks for another refresh
        await asyncio.get_running_loop().run_in_executor(None, self._refresh)
        self._finished = self._started

    def _refresh(self) -> None:
        try:
            self.warm.refresh()
        except CommandError:
            pass  # kept in warm.load_error
