"""The documentation-proxy client over real httpx, against a loopback server."""

from __future__ import annotations

import inspect
import json
import threading
import time
import types
from typing import Any

import httpx
import pytest
from pytest_httpserver import HTTPServer
from werkzeug import Request, Response

from orvel.clients import docrelay as docrelay_module
from orvel.clients.docrelay import DocrelayClient

from ..conftest import base_url, closed_port_url, only_request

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


def relay(server: HTTPServer, **kwargs: Any) -> DocrelayClient:
    return DocrelayClient(base_url(server), TOKEN, **kwargs)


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


class TestRequests:
    def test_list_collections_gets_with_both_headers(self, httpserver: HTTPServer) -> None:
        httpserver.expect_request("/api/chromadb/collections", "GET").respond_with_json(
            {"collections": ["airflow_docs", "dbt_docs"]})
        assert relay(httpserver).list_collections() == ["airflow_docs", "dbt_docs"]
        request = only_request(httpserver)
        assert (request.method, request.path, request.get_data()) == ("GET", "/api/chromadb/collections", b"")
        assert request.headers.get("Authorization") == f"Bearer {TOKEN}"
        assert request.headers.get("Content-Type") == "application/json"

    def test_list_collections_without_member_is_empty(self, httpserver: HTTPServer) -> None:
        httpserver.expect_request("/api/chromadb/collections", "GET").respond_with_json({"count": 0})
        assert relay(httpserver).list_collections() == []

    def test_search_posts_members_in_order(self, httpserver: HTTPServer) -> None:
        reply = {"documents": [["chunk"]], "metadatas": [[{"source": "dags.md"}]], "distances": [[0.1]], "x": 1}
        httpserver.expect_request("/api/chromadb", "POST").respond_with_json(reply)
        assert relay(httpserver).search_docs("how to create a DAG") == reply
        request = only_request(httpserver)
        assert request.get_data() == b'{"query":"how to create a DAG","collection":"airflow_docs","n_results":5}'
        assert request.headers.get("Authorization") == f"Bearer {TOKEN}"
        assert request.headers.get("Content-Type") == "application/json"

    @pytest.mark.parametrize(
        "call",
        [lambda c: c.search_docs("q", "unknown_docs", 50),
         lambda c: c.search_docs(query="q", collection="unknown_docs", n_results=50)],
        ids=["positional", "keywords"],
    )
    def test_search_sends_collection_and_limit_unchanged(self, call: Any, httpserver: HTTPServer) -> None:
        httpserver.expect_request("/api/chromadb", "POST").respond_with_json({"documents": []})
        call(relay(httpserver))
        assert json.loads(only_request(httpserver).get_data()) == {
            "query": "q", "collection": "unknown_docs", "n_results": 50}

    def test_base_url_path_is_kept(self, httpserver: HTTPServer) -> None:
        httpserver.expect_request("/app/api/chromadb/collections", "GET").respond_with_json({"collections": []})
        DocrelayClient(base_url(httpserver) + "/app/", TOKEN).list_collections()
        assert only_request(httpserver).path == "/app/api/chromadb/collections"


class TestFailures:
    @pytest.mark.parametrize("status", [401, 500])
    @pytest.mark.parametrize(
        ("method", "path", "call"),
        [("GET", "/api/chromadb/collections", lambda c: c.list_collections()),
         ("POST", "/api/chromadb", lambda c: c.search_docs("q"))],
        ids=["list", "search"],
    )
    def test_error_status_without_body_raises_status_error(
        self, status: int, method: str, path: str, call: Any, httpserver: HTTPServer, clients: list[httpx.Client]
    ) -> None:
        httpserver.expect_request(path, method).respond_with_data(b"", status=status)
        with pytest.raises(httpx.HTTPStatusError) as info:
            call(relay(httpserver))
        assert info.value.response.status_code == status
        assert info.value.response.content == b""
        assert len(httpserver.log) == 1
        assert len(clients) == 1 and clients[0].is_closed

    def test_body_that_is_no_json_raises_decode_error(
        self, httpserver: HTTPServer, clients: list[httpx.Client]
    ) -> None:
        httpserver.expect_request("/api/chromadb/collections", "GET").respond_with_data(
            b"<html>proxy login</html>", content_type="text/html")
        with pytest.raises(json.JSONDecodeError):
            relay(httpserver).list_collections()
        assert clients[0].is_closed

    def test_closed_port_raises_connection_error(self, clients: list[httpx.Client]) -> None:
        with pytest.raises(httpx.ConnectError):
            DocrelayClient(closed_port_url(), TOKEN).search_docs("q")
        assert clients[0].is_closed

    def test_timeout_bounds_the_request(self, httpserver: HTTPServer, clients: list[httpx.Client]) -> None:
        def late(request: Request) -> Response:
            time.sleep(1.0)
            return Response('{"collections": []}', content_type="application/json")

        httpserver.expect_request("/api/chromadb/collections", "GET").respond_with_handler(late)
        with pytest.raises(httpx.ReadTimeout):
            relay(httpserver, timeout=0.2).list_collections()
        assert clients[0].timeout.read == 0.2
        assert clients[0].is_closed


class TestLifecycle:
    def test_one_client_per_request_closed_after_success(
        self, httpserver: HTTPServer, clients: list[httpx.Client]
    ) -> None:
        httpserver.expect_request("/api/chromadb/collections", "GET").respond_with_json({"collections": ["a"]})
        relay_client = relay(httpserver, timeout=12.5)
        relay_client.list_collections()
        relay_client.list_collections()
        assert len(clients) == 2 and clients[0] is not clients[1]
        assert all(c.is_closed for c in clients)
        assert clients[0].timeout.connect == 12.5

    def test_one_instance_serves_several_threads(self, httpserver: HTTPServer) -> None:
        httpserver.expect_request("/api/chromadb", "POST").respond_with_json({"documents": []})
        client = relay(httpserver)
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
        assert sorted(json.loads(r.get_data())["n_results"] for r, _ in httpserver.log) == list(range(8))
