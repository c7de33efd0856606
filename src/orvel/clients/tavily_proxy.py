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


def _header_safe(text: str) -> bool:
    """Whether `text` can stand in an HTTP header as it is: printable ASCII, no blank at either end."""
    return all(" " <= c <= "~" for c in text) and text == text.strip(" ")


class TavilyProxyClient:
    """HTTP client for calling Orvel Next.js Tavily search proxy endpoints."""

    def __init__(self, base_url: str, access_token: str, timeout: float = 30.0) -> None:
        """Initialize the client.

        Args:
            base_url: Base URL of the Orvel web application
            access_token: BetterAuth access token of the user
            timeout: Request timeout in seconds
        """
        # A stray line break (a token file's last newline), a no-break space or a trailing blank
        # would make every request fail with an error that holds the whole token; refuse it
        # here, without quoting it.
        if not _header_safe(str(access_token)):
            raise ValueError("access_token holds a character other than printable ASCII, or a blank at either end")
        authorization = f"Bearer {access_token}"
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
