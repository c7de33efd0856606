"""The direct Tavily client, with the real Tavily SDK sending to a loopback server."""

from __future__ import annotations

import inspect
import json
import os
import subprocess
import sys
import types
from typing import Any

import pytest
import tavily
from pytest_httpserver import HTTPServer

from orvel.clients import tavily as tavily_module
from orvel.clients.tavily import TavilyClient

from ..conftest import closed_port_url, only_request

KEY = "tvly-loopback-key"

ASCII_400 = "q" * 400
ASCII_401 = "q" * 401
# Two bytes each in UTF-8, and four (outside the basic plane): a cut counted in bytes shows.
WIDE_401 = "é" * 200 + "😀" * 201


@pytest.fixture
def client(tavily_sdk: type, monkeypatch: pytest.MonkeyPatch) -> TavilyClient:
    monkeypatch.setenv("TAVILY_API_KEY", KEY)
    return TavilyClient()


def search_reply(server: HTTPServer, **members: Any) -> None:
    server.expect_request("/search", "POST").respond_with_json({"query": "q", "results": [], **members})


def sent(server: HTTPServer) -> Any:
    """The JSON body of the one request the server received."""
    return json.loads(only_request(server).get_data())


# The three operations that cut their query, each with how the SDK call shows up, what the
# server answers (no results for the context call: with results the SDK fetches a tokenizer)
# and the deprecation warning the SDK gives for it.
CUTTING = {
    "web_search": (lambda c, q: c.web_search(q), None),
    "quick_answer": (lambda c, q: c.quick_answer(q), "qna_search is deprecated"),
    "get_search_context": (lambda c, q: c.get_search_context(q), "get_search_context is deprecated"),
}


def run(operation: str, client: TavilyClient, query: Any) -> Any:
    call, warning = CUTTING[operation]
    if warning is None:
        return call(client, query)
    with pytest.warns(DeprecationWarning, match=warning):
        return call(client, query)


class TestModule:
    def test_binds_the_sdk_os_and_the_class_only(self) -> None:
        assert tavily_module.TavilySDK is tavily.TavilyClient
        assert tavily_module.os is os
        public = {k for k in vars(tavily_module) if not k.startswith("__")}
        assert public == {"os", "TavilySDK", "TavilyClient"}
        assert TavilyClient.__bases__ == (object,)

    def test_signatures_and_documentation(self) -> None:
        assert str(inspect.signature(TavilyClient)) == "() -> 'None'"
        assert str(inspect.signature(TavilyClient.web_search)) == (
            "(self, query: 'str', max_results: 'int' = 5, include_raw_content: 'bool' = False) -> 'dict'")
        assert str(inspect.signature(TavilyClient.extract_content)) == "(self, urls: 'list[str]') -> 'dict'"
        assert str(inspect.signature(TavilyClient.quick_answer)) == "(self, query: 'str') -> 'str'"
        assert str(inspect.signature(TavilyClient.get_search_context)) == (
            "(self, query: 'str', max_results: 'int' = 5) -> 'str'")
        for name in CUTTING:
            assert "truncated to 400 chars max" in getattr(TavilyClient, name).__doc__
        assert "truncated" not in TavilyClient.extract_content.__doc__

    def test_cannot_load_without_the_sdk(self) -> None:
        code = (
            "import sys; sys.modules['tavily'] = None\n"
            "try:\n    import orvel.clients.tavily\n"
            "except ImportError as e:\n    print('refused', (e.__cause__ or e).name)\n")
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
        assert out.strip().splitlines()[-1] == "refused tavily"


class TestKey:
    @pytest.mark.parametrize("value", [None, ""], ids=["missing", "empty"])
    def test_missing_or_empty_key_raises_before_any_sdk_client(
        self, value: str | None, tavily_sdk: type, httpserver: HTTPServer, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        if value is None:
            monkeypatch.delenv("TAVILY_API_KEY", raising=False)
        else:
            monkeypatch.setenv("TAVILY_API_KEY", value)
        with pytest.raises(ValueError, match="^TAVILY_API_KEY not set$"):
            TavilyClient()
        # The SDK would otherwise fall back to its keyless mode.
        assert tavily_sdk.built == []
        assert httpserver.log == []

    def test_key_is_read_once_and_sent_as_bearer(
        self, client: TavilyClient, httpserver: HTTPServer, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        search_reply(httpserver)
        monkeypatch.setenv("TAVILY_API_KEY", "tvly-later")
        client.web_search("x")
        assert only_request(httpserver).headers.get("Authorization") == f"Bearer {KEY}"
        assert isinstance(client._client, tavily.TavilyClient)
        assert vars(client) == {"_client": client._client}

    def test_os_and_sdk_are_looked_up_when_constructing(
        self, tavily_sdk: type, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        monkeypatch.delenv("TAVILY_API_KEY", raising=False)
        monkeypatch.setattr(tavily_module, "os", types.SimpleNamespace(getenv=lambda name: f"from-patched-{name}"))
        client = TavilyClient()
        assert tavily_sdk.built == [client._client]
        assert client._client.api_key == "from-patched-TAVILY_API_KEY"

    def test_rejected_key_reaches_the_caller_as_the_sdk_error(
        self, client: TavilyClient, httpserver: HTTPServer
    ) -> None:
        httpserver.expect_request("/search", "POST").respond_with_json(
            {"detail": {"error": "Unauthorized: missing or invalid API key."}}, status=401)
        with pytest.raises(tavily.InvalidAPIKeyError, match="missing or invalid API key"):
            client.web_search("x")
        assert len(httpserver.log) == 1  # tried once


class TestQueryCut:
    @pytest.mark.parametrize("operation", CUTTING)
    @pytest.mark.parametrize(
        ("query", "cut"),
        [
            ("short query", "short query"),
            (ASCII_400, ASCII_400),
            (ASCII_401, "q" * 397 + "..."),
            (WIDE_401, WIDE_401[:397] + "..."),
        ],
        ids=["short", "400", "401", "401-multibyte"],
    )
    def test_query_is_cut_to_400_code_points(
        self, operation: str, query: str, cut: str, client: TavilyClient, httpserver: HTTPServer
    ) -> None:
        search_reply(httpserver, answer="42")
        run(operation, client, query)
        body = sent(httpserver)
        assert body["query"] == cut
        assert len(body["query"]) <= 400

    def test_extract_hands_long_urls_on_unchanged(self, client: TavilyClient, httpserver: HTTPServer) -> None:
        urls = [f"https://docs.example.com/{i}/" + "a" * 2000 for i in range(3)]
        reply = {"results": [{"url": urls[0], "raw_content": "text"}], "failed_results": [], "response_time": 0.1}
        httpserver.expect_request("/extract", "POST").respond_with_json(reply)
        assert client.extract_content(urls) == reply
        request = only_request(httpserver)
        assert request.path == "/extract"
        assert json.loads(request.get_data())["urls"] == urls


class TestCalls:
    def test_web_search_defaults(self, client: TavilyClient, httpserver: HTTPServer) -> None:
        search_reply(httpserver)
        client.web_search("x")
        body = sent(httpserver)
        assert (body["max_results"], body["include_raw_content"]) == (5, False)

    @pytest.mark.parametrize("flag", [True, 1, "yes"])
    def test_web_search_hands_the_flag_on_as_a_boolean(
        self, flag: Any, client: TavilyClient, httpserver: HTTPServer
    ) -> None:
        search_reply(httpserver)
        client.web_search("x", 3, flag)
        body = sent(httpserver)
        assert body["max_results"] == 3
        assert body["include_raw_content"] is True

    def test_web_search_returns_the_sdk_result_unchanged(self, client: TavilyClient, httpserver: HTTPServer) -> None:
        reply = {"query": "x", "results": [{"title": "T", "url": "https://example.com", "score": 0.5}],
                 "unknown_member": {"nested": [1, 2]}, "response_time": 1.2}
        httpserver.expect_request("/search", "POST").respond_with_json(reply)
        assert client.web_search("x") == reply

    def test_quick_answer_returns_the_answer(self, client: TavilyClient, httpserver: HTTPServer) -> None:
        search_reply(httpserver, answer="Forty-two.")
        with pytest.warns(DeprecationWarning, match="qna_search is deprecated"):
            assert client.quick_answer("meaning?") == "Forty-two."
        assert sent(httpserver)["include_answer"] is True

    def test_get_search_context_default_and_explicit_limit(
        self, client: TavilyClient, httpserver: HTTPServer
    ) -> None:
        search_reply(httpserver)
        with pytest.warns(DeprecationWarning, match="get_search_context is deprecated"):
            assert client.get_search_context("x") == "[]"
            client.get_search_context("y", 8)
        assert [json.loads(r.get_data())["max_results"] for r, _ in httpserver.log] == [5, 8]

    def test_network_failure_propagates(self, tavily_sdk: type, monkeypatch: pytest.MonkeyPatch) -> None:
        import requests

        monkeypatch.setenv("TAVILY_API_KEY", KEY)
        monkeypatch.setattr(tavily_module, "TavilySDK",
                            lambda api_key: tavily.TavilyClient(api_key=api_key, api_base_url=closed_port_url()))
        with pytest.raises(requests.ConnectionError):
            TavilyClient().web_search("x")
