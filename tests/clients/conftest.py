"""Fixtures of the client tests; the server itself is `loopback`."""

from __future__ import annotations

import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

from orvel.clients import tavily as tavily_module

sys.path.insert(0, str(Path(__file__).parent))

from loopback import Loopback, sdk_at  # noqa: E402


@pytest.fixture
def loopback(monkeypatch: pytest.MonkeyPatch) -> Iterator[Loopback]:
    """A recording HTTP server on 127.0.0.1; proxies from the environment never apply to it."""
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")
    server = Loopback().start()
    yield server
    server.close()


@pytest.fixture
def tavily_sdk(loopback: Loopback, monkeypatch: pytest.MonkeyPatch) -> type:
    """The module's `TavilySDK`, the real SDK sending to the loopback server."""
    sdk = sdk_at(loopback.base_url)
    monkeypatch.setattr(tavily_module, "TavilySDK", sdk)
    for name in ("TAVILY_PROJECT", "TAVILY_ORG_ID", "TAVILY_HTTP_PROXY", "TAVILY_HTTPS_PROXY"):
        monkeypatch.delenv(name, raising=False)
    return sdk
