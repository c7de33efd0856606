"""Integration tests for the search-proxy clients."""

import pytest
import httpx

from orvel.clients.tavily_proxy import TavilyProxyClient
from orvel.clients.docrelay import DocrelayClient


class TestTavilyProxyClientInit:
    """Tests for TavilyProxyClient initialization."""

    def test_init_sets_base_url(self):
        """Base URL should be set without trailing slash."""
        client = TavilyProxyClient(base_url="https://orvel.test/", access_token="base-url-token")
        assert client.base_url == "https://orvel.test"

    def test_init_sets_headers_with_bearer_token(self):
        """Headers should include Bearer token."""
        client = TavilyProxyClient(base_url="https://orvel.test", access_token="header-token")
        assert client.headers["Authorization"] == "Bearer header-token"
        assert client.headers["Content-Type"] == "application/json"

    def test_init_sets_default_timeout(self):
        """Default timeout should be 30 seconds."""
        client = TavilyProxyClient(base_url="https://orvel.test", access_token="plaintoken")
        assert client.timeout == 30.0

    def test_init_custom_timeout(self):
        """Custom timeout should be set."""
        client = TavilyProxyClient(base_url="https://orvel.test", access_token="plaintoken", timeout=60.0)
        assert client.timeout == 60.0


class TestTavilyProxyClientWebSearch:
    """Tests for TavilyProxyClient.web_search method."""

    def test_web_search_makes_correct_request(self, httpx_mock):
        """web_search() should POST to /api/tavily/web with correct payload."""
        reply = {"results": [{"title": "Test", "url": "https://example.org"}]}
        httpx_mock.add_response(method="POST", url="https://orvel.test/api/tavily/web", json=reply)
        client = TavilyProxyClient(base_url="https://orvel.test", access_token="plaintoken")

        result = client.web_search("test query", max_results=3)

        assert result == reply
        request = httpx_mock.get_request()
        assert request.method == "POST"
        assert request.headers["Authorization"] == "Bearer plaintoken"

    def test_web_search_sends_correct_payload(self, httpx_mock):
        """web_search() should send query, max_results, and include_raw_content."""
        import json

        httpx_mock.add_response(method="POST", url="https://orvel.test/api/tavily/web", json={"results": []})
        client = TavilyProxyClient(base_url="https://orvel.test", access_token="plaintoken")

        client.web_search("my query", max_results=10, include_raw_content=True)

        body = json.loads(httpx_mock.get_request().content)
        assert body["query"] == "my query"
        assert body["max_results"] == 10
        assert body["include_raw_content"] is True


class TestTavilyProxyClientExtractContent:
    """Tests for TavilyProxyClient.extract_content method."""

    def test_extract_content_sends_urls_in_body(self, httpx_mock):
        """extract_content() should POST URLs to /api/tavily/extract."""
        import json

        httpx_mock.add_response(
            method="POST",
            url="https://orvel.test/api/tavily/extract",
            json={"contents": [{"url": "https://example.com", "content": "..."}]},
        )
        client = TavilyProxyClient(base_url="https://orvel.test", access_token="plaintoken")

        client.extract_content(["https://example.com", "https://example.org"])

        body = json.loads(httpx_mock.get_request().content)
        assert body["urls"] == ["https://example.com", "https://example.org"]


class TestTavilyProxyClientQuickAnswer:
    """Tests for TavilyProxyClient.quick_answer method."""

    def test_quick_answer_extracts_answer(self, httpx_mock):
        """quick_answer() should extract 'answer' from response."""
        httpx_mock.add_response(
            method="POST", url="https://orvel.test/api/tavily/qna", json={"answer": "The answer is 42"}
        )
        client = TavilyProxyClient(base_url="https://orvel.test", access_token="plaintoken")

        result = client.quick_answer("What is the meaning of life?")

        assert result == "The answer is 42"

    def test_quick_answer_returns_empty_string_if_no_answer(self, httpx_mock):
        """quick_answer() should return empty string if no answer in response."""
        httpx_mock.add_response(method="POST", url="https://orvel.test/api/tavily/qna", json={"status": "no_answer"})
        client = TavilyProxyClient(base_url="https://orvel.test", access_token="plaintoken")

        result = client.quick_answer("Unanswerable question")

        assert result == ""


class TestTavilyProxyClientGetSearchContext:
    """Tests for TavilyProxyClient.get_search_context method."""

    def test_get_search_context_returns_context(self, httpx_mock):
        """get_search_context() should return context from response."""
        httpx_mock.add_response(
            method="POST",
            url="https://orvel.test/api/tavily/context",
            json={"context": "Relevant context from search results..."},
        )
        client = TavilyProxyClient(base_url="https://orvel.test", access_token="plaintoken")

        result = client.get_search_context("query", max_results=3)

        assert result == "Relevant context from search results..."


class TestTavilyProxyClientErrorHandling:
    """Tests for TavilyProxyClient error handling."""

    def test_http_401_raises_error(self, httpx_mock):
        """HTTP 401 should raise HTTPStatusError."""
        httpx_mock.add_response(
            method="POST", url="https://orvel.test/api/tavily/web", status_code=401, json={"error": "Unauthorized"}
        )
        client = TavilyProxyClient(base_url="https://orvel.test", access_token="expired-token")

        with pytest.raises(httpx.HTTPStatusError) as exc_info:
            client.web_search("test")

        assert exc_info.value.response.status_code == 401

    def test_http_500_raises_error(self, httpx_mock):
        """HTTP 500 should raise HTTPStatusError."""
        httpx_mock.add_response(
            method="POST",
            url="https://orvel.test/api/tavily/web",
            status_code=500,
            json={"error": "Internal server error"},
        )
        client = TavilyProxyClient(base_url="https://orvel.test", access_token="plaintoken")

        with pytest.raises(httpx.HTTPStatusError) as exc_info:
            client.web_search("test")

        assert exc_info.value.response.status_code == 500


class TestDocrelayClientInit:
    """Tests for DocrelayClient initialization."""

    def test_init_sets_base_url(self):
        """Base URL should be set without trailing slash."""
        client = DocrelayClient(base_url="https://orvel.test/", access_token="base-url-token")
        assert client.base_url == "https://orvel.test"

    def test_init_sets_headers_with_bearer_token(self):
        """Headers should include Bearer token."""
        client = DocrelayClient(base_url="https://orvel.test", access_token="header-token")
        assert client.headers["Authorization"] == "Bearer header-token"
        assert client.headers["Content-Type"] == "application/json"


class TestDocrelayClientListCollections:
    """Tests for DocrelayClient.list_collections method."""

    def test_list_collections_makes_get_request(self, httpx_mock):
        """list_collections() should GET /api/chromadb/collections."""
        httpx_mock.add_response(
            method="GET",
            url="https://orvel.test/api/chromadb/collections",
            json={"collections": ["airflow_docs", "spark_docs"]},
        )
        client = DocrelayClient(base_url="https://orvel.test", access_token="plaintoken")

        result = client.list_collections()

        assert result == ["airflow_docs", "spark_docs"]
        assert httpx_mock.get_request().method == "GET"

    def test_list_collections_returns_empty_list_if_no_collections(self, httpx_mock):
        """list_collections() should return empty list if no collections key."""
        httpx_mock.add_response(method="GET", url="https://orvel.test/api/chromadb/collections", json={})
        client = DocrelayClient(base_url="https://orvel.test", access_token="plaintoken")

        result = client.list_collections()

        assert result == []


class TestDocrelayClientSearchDocs:
    """Tests for DocrelayClient.search_docs method."""

    def test_search_docs_sends_correct_payload(self, httpx_mock):
        """search_docs() should POST correct payload to /api/chromadb."""
        import json

        httpx_mock.add_response(
            method="POST",
            url="https://orvel.test/api/chromadb",
            json={"documents": [], "metadatas": [], "distances": []},
        )
        client = DocrelayClient(base_url="https://orvel.test", access_token="plaintoken")

        client.search_docs(query="how to create a DAG", collection="airflow_docs", n_results=10)

        body = json.loads(httpx_mock.get_request().content)
        assert body["query"] == "how to create a DAG"
        assert body["collection"] == "airflow_docs"
        assert body["n_results"] == 10

    def test_search_docs_uses_default_collection(self, httpx_mock):
        """search_docs() should use 'airflow_docs' as default collection."""
        import json

        httpx_mock.add_response(method="POST", url="https://orvel.test/api/chromadb", json={"documents": []})
        client = DocrelayClient(base_url="https://orvel.test", access_token="plaintoken")

        client.search_docs(query="test query")

        body = json.loads(httpx_mock.get_request().content)
        assert body["collection"] == "airflow_docs"
        assert body["n_results"] == 5


class TestDocrelayClientErrorHandling:
    """Tests for DocrelayClient error handling."""

    def test_http_401_raises_error(self, httpx_mock):
        """HTTP 401 should raise HTTPStatusError."""
        httpx_mock.add_response(method="GET", url="https://orvel.test/api/chromadb/collections", status_code=401)
        client = DocrelayClient(base_url="https://orvel.test", access_token="expired-token")

        with pytest.raises(httpx.HTTPStatusError):
            client.list_collections()

    def test_http_500_raises_error(self, httpx_mock):
        """HTTP 500 should raise HTTPStatusError."""
        httpx_mock.add_response(method="POST", url="https://orvel.test/api/chromadb", status_code=500)
        client = DocrelayClient(base_url="https://orvel.test", access_token="plaintoken")

        with pytest.raises(httpx.HTTPStatusError):
            client.search_docs("test")
