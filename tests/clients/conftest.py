"""Fixtures of the client tests; the server itself is `loopback`."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

from orvel.clients import tavily as tavily_module

sys.path.insert(0, str(Path(__file__).parent))

from loopback import Loopback, loopback, sdk_at  # noqa: E402, F401  (the fixture, re-exported)


@pytest.fixture
def tavily_sdk(loopback: Loopback, monkeypatch: pytest.MonkeyPatch) -> type:
    """The module's `TavilySDK`, the real SDK sending to the loopback server."""
    sdk = sdk_at(loopback.base_url)
    monkeypatch.setattr(tavily_module, "TavilySDK", sdk)
    for name in ("TAVILY_PROJECT", "TAVILY_ORG_ID", "TAVILY_HTTP_PROXY", "TAVILY_HTTPS_PROXY"):
        monkeypatch.delenv(name, raising=False)
    return sdk
