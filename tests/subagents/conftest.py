"""Fixtures of the subagent tests: the loopback server of the client tests."""

from __future__ import annotations

import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent.parent / "clients"))

from loopback import Loopback  # noqa: E402


@pytest.fixture
def loopback(monkeypatch: pytest.MonkeyPatch) -> Iterator[Loopback]:
    """A recording HTTP server on 127.0.0.1; proxies from the environment never apply to it."""
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")
    server = Loopback().start()
    yield server
    server.close()
