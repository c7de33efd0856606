"""Keys and tokens an HTTP header cannot carry are refused when a client is built, with a fixed
text that never holds them: sent on, each would fail every request with an error whose text or
arguments quote the whole "Bearer <token>" (and a tool node may show that error to the model)."""

from __future__ import annotations

import types
from collections.abc import Callable
from typing import Any

import pytest

from orvel.clients import tavily as tavily_module
from orvel.clients.docrelay import DocrelayClient
from orvel.clients.tavily import TavilyClient
from orvel.clients.tavily_proxy import TavilyProxyClient

SECRET = "tvly-SECRET-value"

KEY_TEXT = "TAVILY_API_KEY holds a character other than printable ASCII, or a blank at either end"
TOKEN_TEXT = "access_token holds a character other than printable ASCII, or a blank at either end"


@pytest.fixture
def build(tavily_sdk: type, monkeypatch: pytest.MonkeyPatch) -> Callable[[str, str], Any]:
    """Builds the named client with `secret` as its key or token."""

    def make(client: str, secret: str) -> Any:
        if client == "tavily":
            # Through the module's `os`, which it looks up: no real environment holds a NUL.
            monkeypatch.setattr(tavily_module, "os", types.SimpleNamespace(getenv={"TAVILY_API_KEY": secret}.get))
            return TavilyClient()
        if client == "docrelay":
            return DocrelayClient("https://orvel.test", secret)
        return TavilyProxyClient(base_url="https://orvel.test", access_token=secret)

    return make


CLIENTS = ["tavily", "docrelay", "proxy"]

UNSAFE = [
    SECRET + "\n",
    SECRET + "\r\n",
    "tvly-SECRET\r-value",
    SECRET + "\t",
    "tvly-SECRET\x00-value",
    SECRET + "\x1b",
    SECRET + "\x7f",
    SECRET + "\x85",
    SECRET + "\u2028",  # a Unicode line separator
    "tvly-SECRET\u00a0value",  # a no-break space
    SECRET + "€",
    "tvly-SECRET-välue",
    SECRET + " ",
    " " + SECRET,
]


@pytest.mark.parametrize("client", CLIENTS)
@pytest.mark.parametrize("secret", UNSAFE, ids=repr)
def test_unsafe_secret_is_refused_without_showing_it(
    client: str, secret: str, build: Callable[[str, str], Any], tavily_sdk: type
) -> None:
    with pytest.raises(ValueError) as info:
        build(client, secret)
    assert str(info.value) == (KEY_TEXT if client == "tavily" else TOKEN_TEXT)
    assert info.value.args == (str(info.value),)
    assert "SECRET" not in repr(info.value)
    assert tavily_sdk.built == []


@pytest.mark.parametrize("client", CLIENTS)
@pytest.mark.parametrize("secret", ["tvly-AbC_123.~+/=", "two words", "!#$%&'()*,:;<>?@[]^`{|}\"\\"])
def test_printable_ascii_secret_is_kept_as_given(
    client: str, secret: str, build: Callable[[str, str], Any]
) -> None:
    built = build(client, secret)
    if client == "tavily":
        assert built._client.api_key == secret
    else:
        assert built.headers["Authorization"] == "Bearer " + secret
