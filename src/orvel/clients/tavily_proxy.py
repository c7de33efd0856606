"""Web-search client over the Orvel web application's Tavily proxy (`/api/tavily/`).

The web application holds the Tavily key; this side sends the user's access token. Same
operations, in the same parameter order, as the direct `TavilyClient`.
"""

from __future__ import annotations

from typing import Any

import httpx

_MAX_QUERY_LENGTH = 400


def _cut_query(query: str) -> str:
    """Cut a query to 400 characters (code points), the last three becoming "..."."""
    if len(query) > _MAX_QUERY_LENGTH:
        return query[: _MAX_QUERY_LENGTH - 3] + "..."
    return query


def _has_control_character(text: str) -> bool:
    return any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in text)


class TavilyProxyClient:
    """HTTP client for calling Orvel Next.js Tavily search proxy endpoints."""

    def __init__(self, base_url: str, access_token: str, timeout: float = 30.0) -> None:
        """Initialize the client.

        Args:
            base_url: Base URL of the Orvel web application
            access_token: BetterAuth access token of the user
            timeout: Request timeout in seconds
        """
        authorization = f"Bearer {access_token}"
        # A stray line break (a token file's last newline) would make every request fail
        # with an error that quotes the whole token; refuse it here, without quoting it.
        if _has_control_character(authorization):
            raise ValueError("access_token contains a line break or another control character")
        self.base_url = base_url.rstrip("/")
        self.timeout = timeout
        self.headers = {"Authorization": authorization, "Content-Type": "application/json"}

    def _post(self, endpoint: str, body: dict[str, Any]) -> dict[str, Any]:
        """POST a JSON body to a proxy endpoint and return the reply (a JSON object) parsed."""
        with httpx.Client(timeout=self.timeout) as client:
            response = client.post(f"{self.base_url}{endpoint}", headers=self.headers, json=body)
            response.raise_for_status()
            reply: dict[str, Any] = response.json()
            return reply

    def web_search(self, query: str, max_results: int = 5, include_raw_content: bool = False) -> dict[str, Any]:
        """Search the web (query truncated to 400 chars max)."""
        return self._post(
            "/api/tavily/web",
            {"query": _cut_query(query), "max_results": max_results, "include_raw_content": bool(include_raw_content)},
        )

    def extract_content(self, urls: list[str]) -> dict[str, Any]:
        """Extract content from URLs; the list goes to the proxy unchanged."""
        return self._post("/api/tavily/extract", {"urls": urls})

    def quick_answer(self, query: str) -> str:
        """Get a short direct answer (query truncated to 400 chars max); "" when there is none."""
        answer: str = self._post("/api/tavily/qna", {"query": _cut_query(query)}).get("answer", "")
        return answer

    def get_search_context(self, query: str, max_results: int = 5) -> str:
        """Get search results joined into one context text (query truncated to 400 chars max)."""
        reply = self._post("/api/tavily/context", {"query": _cut_query(query), "max_results": max_results})
        context: str = reply.get("context", "")
        return context
