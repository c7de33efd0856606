"""The Tavily proxy client against a loopback stand-in of the web application's proxy."""

from __future__ import annotations

import inspect
from typing import Any

import httpx
import pytest
from loopback import Loopback

from orvel.clients.tavily import TavilyClient
from orvel.clients.tavily_proxy import TavilyProxyClient

TOKEN = "proxy-token"


def proxy(loopback: Loopback) -> TavilyProxyClient:
    return TavilyProxyClient(base_url=loopback.base_url + "/", access_token=TOKEN)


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
    path: str, call: Any, reply: dict, body: Any, query: str, sent: str, loopback: Loopback
) -> None:
    loopback.reply("POST", path, reply)
    result = call(proxy(loopback), query)
    exchange = loopback.only()
    assert exchange.path == path
    assert exchange.json() == body(sent)
    assert exchange.header("Authorization") == f"Bearer {TOKEN}"
    assert exchange.header("Content-Type") == "application/json"
    assert result == {"/api/tavily/web": reply, "/api/tavily/qna": "42", "/api/tavily/context": "ctx"}[path]


def test_extract_posts_the_urls_unchanged(loopback: Loopback) -> None:
    urls = ["https://example.com/" + "a" * 1000, "https://example.org"]
    loopback.reply("POST", "/api/tavily/extract", {"results": [{"url": urls[1]}]})
    assert proxy(loopback).extract_content(urls) == {"results": [{"url": urls[1]}]}
    assert loopback.only().json() == {"urls": urls}


def test_missing_context_is_empty_text(loopback: Loopback) -> None:
    loopback.reply("POST", "/api/tavily/context", {"status": "none"})
    assert proxy(loopback).get_search_context("q") == ""


@pytest.mark.parametrize("status", [401, 500])
def test_error_status_raises_before_the_body_is_read(status: int, loopback: Loopback) -> None:
    loopback.reply("POST", "/api/tavily/qna", status=status)
    with pytest.raises(httpx.HTTPStatusError) as info:
        proxy(loopback).quick_answer("q")
    assert info.value.response.status_code == status


@pytest.mark.parametrize("bad", ["\n", "\r", "\x1b", "\x85"])
def test_token_with_a_control_character_is_refused_without_showing_it(bad: str) -> None:
    with pytest.raises(ValueError) as info:
        TavilyProxyClient(base_url="https://orvel.test", access_token="secret-token" + bad)
    assert str(info.value) == "access_token contains a line break or another control character"
    assert "secret-token" not in str(info.value)
