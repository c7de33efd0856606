"""Fixtures of the client tests; the server itself is the plugin's `httpserver`."""

from __future__ import annotations

import pytest
from pytest_httpserver import HTTPServer

from orvel.clients import tavily as tavily_module

from ..conftest import base_url, sdk_at


@pytest.fixture
def tavily_sdk(httpserver: HTTPServer, monkeypatch: pytest.MonkeyPatch) -> type:
    """The module's `TavilySDK`, the real SDK sending to the loopback server."""
    sdk = sdk_at(base_url(httpserver))
    monkeypatch.setattr(tavily_module, "TavilySDK", sdk)
    for name in ("TAVILY_PROJECT", "TAVILY_ORG_ID", "TAVILY_HTTP_PROXY", "TAVILY_HTTPS_PROXY"):
        monkeypatch.delenv(name, raising=False)
    return sdk
