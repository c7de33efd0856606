"""The documentation-proxy client over real httpx, against a loopback server."""

from __future__ import annotations

import inspect
import json
import threading
import types
from typing import Any

import httpx
import pytest
from loopback import Loopback, closed_port_url

from orvel.clients import docrelay as docrelay_module
from orvel.clients.docrelay import DocrelayClient

TOKEN = "docs-token"


@pytest.fixture
def clients(monkeypatch: pytest.MonkeyPatch) -> list[httpx.Client]:
    """Every `httpx.Client` the module opens, kept to check that each one was closed."""
    opened: list[httpx.Client] = []

    class RecordedClient(httpx.Client):
        def __init__(self, **kwargs: Any) -> None:
            super().__init__(**kwargs)
            opened.append(self)

    monkeypatch.setattr(docrelay_module, "httpx", types.SimpleNamespace(Client=RecordedClient))
    return opened


def relay(loopback: Loopback, **kwargs: Any) -> DocrelayClient:
    return DocrelayClient(loopback.base_url, TOKEN, **kwargs)


class TestShape:
    def test_signatures_and_class_documentation(self) -> None:
        assert str(inspect.signature(DocrelayClient)) == (
            "(base_url: 'str', access_token: 'str', timeout: 'float' = 30.0) -> 'None'")
        assert str(inspect.signature(DocrelayClient.search_docs)) == (
            "(self, query: 'str', collection: 'str' = 'airflow_docs', n_results: 'int' = 5) -> 'dict'")
        assert str(inspect.signature(DocrelayClient.list_collections)) == "(self) -> 'list[str]'"
        params = inspect.signature(DocrelayClient._make_request).parameters
        assert [(p.name, p.kind) for p in params.values()] == [
            ("self", inspect.Parameter.POSITIONAL_OR_KEYWORD),
            ("method", inspect.Parameter.POSITIONAL_OR_KEYWORD),
            ("endpoint", inspect.Parameter.POSITIONAL_OR_KEYWORD),
            ("kwargs", inspect.Parameter.VAR_KEYWORD),
        ]
        assert DocrelayClient.__doc__ == "HTTP client for calling Orvel Next.js ChromaDB search proxy endpoints."
        assert DocrelayClient.__bases__ == (object,)
        assert {k for k in vars(docrelay_module) if not k.startswith("__")} == {"httpx", "DocrelayClient"}

    @pytest.mark.parametrize(
        ("given", "stored"),
        [("https://orvel.test", "https://orvel.test"), ("https://orvel.test/", "https://orvel.test"),
         ("https://orvel.test///", "https://orvel.test"), ("https://orvel.test/app/", "https://orvel.test/app")],
    )
    def test_base_url_loses_every_trailing_slash(self, given: str, stored: str) -> None:
        assert DocrelayClient(base_url=given, access_token=TOKEN).base_url == stored

    def test_attributes(self) -> None:
        client = DocrelayClient("https://orvel.test", TOKEN)
        assert client.timeout == 30.0
        assert list(client.headers.items()) == [("Authorization", f"Bearer {TOKEN}"),
                                                ("Content-Type", "application/json")]
        assert DocrelayClient("https://orvel.test", TOKEN, timeout=60.0).timeout == 60.0

    @pytest.mark.parametrize("bad", ["\n", "\r\n", "\r", "\t", "\x00", "\x1b", "\x7f", "\x85"])
    def test_token_with_a_control_character_is_refused_without_showing_it(self, bad: str) -> None:
        secret = "secret-token-value"
        with pytest.raises(ValueError) as info:
            DocrelayClient("https://orvel.test", secret + bad)
        assert str(info.value) == "access_token contains a line break or another control character"
        assert secret not in str(info.value)


class TestRequests:
    def test_list_collections_gets_with_both_headers(self, loopback: Loopback) -> None:
        loopback.reply("GET", "/api/chromadb/collections", {"collections": ["airflow_docs", "dbt_docs"]})
        assert relay(loopback).list_collections() == ["airflow_docs", "dbt_docs"]
        exchange = loopback.only()
        assert (exchange.method, exchange.path, exchange.body) == ("GET", "/api/chromadb/collections", b"")
        assert exchange.header("Authorization") == f"Bearer {TOKEN}"
        assert exchange.header("Content-Type") == "application/json"

    def test_list_collections_without_member_is_empty(self, loopback: Loopback) -> None:
        loopback.reply("GET", "/api/chromadb/collections", {"count": 0})
        assert relay(loopback).list_collections() == []

    def test_search_posts_members_in_order(self, loopback: Loopback) -> None:
        reply = {"documents": [["chunk"]], "metadatas": [[{"source": "dags.md"}]], "distances": [[0.1]], "x": 1}
        loopback.reply("POST", "/api/chromadb", reply)
        assert relay(loopback).search_docs("how to create a DAG") == reply
        exchange = loopback.only()
        assert exchange.body == b'{"query":"how to create a DAG","collection":"airflow_docs","n_results":5}'
        assert exchange.header("Authorization") == f"Bearer {TOKEN}"
        assert exchange.header("Content-Type") == "application/json"

    @pytest.mark.parametrize(
        "call",
        [lambda c: c.search_docs("q", "unknown_docs", 50),
         lambda c: c.search_docs(query="q", collection="unknown_docs", n_results=50)],
        ids=["positional", "keywords"],
    )
    def test_search_sends_collection_and_limit_unchanged(self, call: Any, loopback: Loopback) -> None:
        loopback.reply("POST", "/api/chromadb", {"documents": []})
        call(relay(loopback))
        assert loopback.only().json() == {"query": "q", "collection": "unknown_docs", "n_results": 50}

    def test_base_url_path_is_kept(self, loopback: Loopback) -> None:
        loopback.reply("GET", "/app/api/chromadb/collections", {"collections": []})
        DocrelayClient(loopback.base_url + "/app/", TOKEN).list_collections()
        assert loopback.only().path == "/app/api/chromadb/collections"


class TestFailures:
    @pytest.mark.parametrize("status", [401, 500])
    @pytest.mark.parametrize(
        ("method", "path", "call"),
        [("GET", "/api/chromadb/collections", lambda c: c.list_collections()),
         ("POST", "/api/chromadb", lambda c: c.search_docs("q"))],
        ids=["list", "search"],
    )
    def test_error_status_without_body_raises_status_error(
        self, status: int, method: str, path: str, call: Any, loopback: Loopback, clients: list[httpx.Client]
    ) -> None:
        loopback.reply(method, path, status=status)
        with pytest.raises(httpx.HTTPStatusError) as info:
            call(relay(loopback))
        assert info.value.response.status_code == status
        assert len(loopback.requests) == 1
        assert len(clients) == 1 and clients[0].is_closed

    def test_body_that_is_no_json_raises_decode_error(self, loopback: Loopback, clients: list[httpx.Client]) -> None:
        loopback.reply("GET", "/api/chromadb/collections", body=b"<html>proxy login</html>", content_type="text/html")
        with pytest.raises(json.JSONDecodeError):
            relay(loopback).list_collections()
        assert clients[0].is_closed

    def test_closed_port_raises_connection_error(self, clients: list[httpx.Client]) -> None:
        with pytest.raises(httpx.ConnectError):
            DocrelayClient(closed_port_url(), TOKEN).search_docs("q")
        assert clients[0].is_closed

    def test_timeout_bounds_the_request(self, loopback: Loopback, clients: list[httpx.Client]) -> None:
        loopback.reply("GET", "/api/chromadb/collections", {"collections": []}, delay=1.0)
        with pytest.raises(httpx.ReadTimeout):
            relay(loopback, timeout=0.2).list_collections()
        assert clients[0].timeout.read == 0.2
        assert clients[0].is_closed


class TestLifecycle:
    def test_one_client_per_request_closed_after_success(
        self, loopback: Loopback, clients: list[httpx.Client]
    ) -> None:
        loopback.reply("GET", "/api/chromadb/collections", {"collections": ["a"]})
        relay_client = relay(loopback, timeout=12.5)
        relay_client.list_collections()
        relay_client.list_collections()
        assert len(clients) == 2 and clients[0] is not clients[1]
        assert all(c.is_closed for c in clients)
        assert clients[0].timeout.connect == 12.5

    def test_one_instance_serves_several_threads(self, loopback: Loopback) -> None:
        loopback.reply("POST", "/api/chromadb", {"documents": []})
        client = relay(loopback)
        errors: list[BaseException] = []

        def search(i: int) -> None:
            try:
                client.search_docs(f"q{i}", "airflow_docs", i)
            except BaseException as e:  # noqa: BLE001
                errors.append(e)

        threads = [threading.Thread(target=search, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert sorted(r.json()["n_results"] for r in loopback.requests) == list(range(8))
