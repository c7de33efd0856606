"""Helpers shared by the test modules: a scripted chat model for real agent loops, and the
loopback HTTP server (the pytest-httpserver plugin's) that stands in for web services."""

from __future__ import annotations

import socket
from collections.abc import Callable, Iterable
from typing import Any

import pytest
from pytest_httpserver import HTTPServer
from werkzeug import Request
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage, BaseMessage


class ScriptedModel(GenericFakeChatModel):
    """Replays scripted replies and records the messages each model call received
    and the tools it was last bound to."""

    seen: list[list[BaseMessage]] = []
    bound_tools: list[Any] = []

    def bind_tools(self, tools: Any, **kwargs: Any) -> ScriptedModel:
        self.bound_tools[:] = list(tools)
        return self

    def _generate(self, messages: list[BaseMessage], *args: Any, **kwargs: Any) -> Any:
        self.seen.append(list(messages))
        return super()._generate(messages, *args, **kwargs)


def tool_call(name: str, args: dict[str, Any], call_id: str | None = None) -> AIMessage:
    """A model reply that calls one tool."""
    return AIMessage(content="", tool_calls=[{"name": name, "args": args, "id": call_id or f"call-{name}"}])


@pytest.fixture
def scripted_model() -> Callable[[Iterable[AIMessage | str]], ScriptedModel]:
    """Builds a model that answers with the given replies, in order."""

    def make(replies: Iterable[AIMessage | str]) -> ScriptedModel:
        return ScriptedModel(messages=iter(list(replies)), seen=[])

    return make


@pytest.fixture(scope="session")
def httpserver_listen_address() -> tuple[str, int]:
    """The plugin's server listens on the IPv4 loopback address, on a free port."""
    return ("127.0.0.1", 0)


@pytest.fixture
def httpserver(make_httpserver: HTTPServer, monkeypatch: pytest.MonkeyPatch) -> HTTPServer:
    """The plugin's server, cleared for this test; proxies from the environment never apply to it."""
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")
    make_httpserver.clear()
    return make_httpserver


def base_url(server: HTTPServer) -> str:
    """The server's address with no trailing "/"."""
    return server.url_for("/").rstrip("/")


def closed_port_url() -> str:
    """A loopback URL on which nothing listens (no server can stand for that)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


def only_request(server: HTTPServer) -> Request:
    """The one request the server received; fails when there were none or several."""
    assert len(server.log) == 1, [(r.method, r.path) for r, _ in server.log]
    return server.log[0][0]


def sdk_at(url: str) -> type[Any]:
    """The real Tavily SDK client class, sending to `url` instead of the Tavily API.

    Built as `TavilySDK(api_key=...)` like the SDK itself; `built` lists every instance made.
    """
    import tavily

    class LoopbackTavilySDK(tavily.TavilyClient):
        built: list[tavily.TavilyClient] = []

        def __init__(self, api_key: str | None = None, **kwargs: Any) -> None:
            kwargs.setdefault("api_base_url", url)
            super().__init__(api_key=api_key, **kwargs)
            LoopbackTavilySDK.built.append(self)

    return LoopbackTavilySDK
