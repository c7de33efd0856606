"""The Tavily proxy client against a loopback stand-in of the web application's proxy."""

from __future__ import annotations

import inspect
import json
from typing import Any

import httpx
import pytest
from pytest_httpserver import HTTPServer

from orvel.clients.tavily import TavilyClient
from orvel.clients.tavily_proxy import TavilyProxyClient

from ..conftest import base_url, only_request

TOKEN = "proxy-token"


def proxy(server: HTTPServer) -> TavilyProxyClient:
    return TavilyProxyClient(base_url=base_url(server) + "/", access_token=TOKEN)


def test_same_operations_in_the_same_order_as_the_direct_client() -> None:
    for name in ("web_search", "extract_content", "quick_answer", "get_search_context"):
        proxy_params = list(inspect.signature(getattr(TavilyProxyClient, name)).parameters.values())
        direct_params = list(inspect.signature(getattr(TavilyClient, name)).parameters.values())
        assert [(p.name, p.default) for p in proxy_params] == [(p.name, p.default) for p in direct_params]


# Every operation called positionally with every argument, as the research tools call it.
CALLS = [
    ("/api/tavily/web", lambda c, q: c.web_search(q, 3, True), {"results": [], "extra": 1},
     lambda q: {"query": q, "max_results": 3, "include_raw_content": True}),
    ("/api/tavily/qna", lambda c, q: c.quick_answer(q), {"answer": "42"}, lambda q: {"query": q}),
    ("/api/tavily/context", lambda c, q: c.get_search_context(q, 4), {"context": "ctx"},
     lambda q: {"query": q, "max_results": 4}),
]


@pytest.mark.parametrize(("path", "call", "reply", "body"), CALLS, ids=["web", "qna", "context"])
@pytest.mark.parametrize(
    ("query", "sent"),
    [("short", "short"), ("ü" * 400, "ü" * 400), ("ü" * 401, "ü" * 397 + "...")],
    ids=["short", "400", "401-multibyte"],
)
def test_posts_to_the_proxy_path_with_the_cut_query(
    path: str, call: Any, reply: dict, body: Any, query: str, sent: str, httpserver: HTTPServer
) -> None:
    httpserver.expect_request(path, "POST").respond_with_json(reply)
    result = call(proxy(httpserver), query)
    request = only_request(httpserver)
    assert request.path == path
    assert json.loads(request.get_data()) == body(sent)
    assert request.headers.get("Authorization") == f"Bearer {TOKEN}"
    assert request.headers.get("Content-Type") == "application/json"
    assert result == {"/api/tavily/web": reply, "/api/tavily/qna": "42", "/api/tavily/context": "ctx"}[path]


def test_extract_posts_the_urls_unchanged(httpserver: HTTPServer) -> None:
    urls = ["https://example.com/" + "a" * 1000, "https://example.org"]
    httpserver.expect_request("/api/tavily/extract", "POST").respond_with_json({"results": [{"url": urls[1]}]})
    assert proxy(httpserver).extract_content(urls) == {"results": [{"url": urls[1]}]}
    assert json.loads(only_request(httpserver).get_data()) == {"urls": urls}


def test_missing_context_is_empty_text(httpserver: HTTPServer) -> None:
    httpserver.expect_request("/api/tavily/context", "POST").respond_with_json({"status": "none"})
    assert proxy(httpserver).get_search_context("q") == ""


@pytest.mark.parametrize("status", [401, 500])
def test_error_status_raises_before_the_body_is_read(status: int, httpserver: HTTPServer) -> None:
    httpserver.expect_request("/api/tavily/qna", "POST").respond_with_data(b"", status=status)
    with pytest.raises(httpx.HTTPStatusError) as info:
        proxy(httpserver).quick_answer("q")
    assert info.value.response.status_code == status
