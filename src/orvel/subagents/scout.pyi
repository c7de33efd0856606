from typing import TYPE_CHECKING as TYPE_CHECKING
from typing import Any, Protocol

from orvel.middleware.subagents import SubAgent as SubAgent

# The client the tools call: TavilyClient, TavilyProxyClient or any object of this shape.
# (At run time the parameter's annotation text is "TavilyClient | None".)
class _WebSearchClient(Protocol):
    def web_search(self, query: str, max_results: int = ..., include_raw_content: bool = ...) -> dict[str, Any]: ...
    def extract_content(self, urls: list[str]) -> dict[str, Any]: ...
    def quick_answer(self, query: str) -> str: ...
    def get_search_context(self, query: str, max_results: int = ...) -> str: ...

RESEARCH_SYSTEM_PROMPT: str

def get_research_subagent(tavily_client: _WebSearchClient | None = None) -> SubAgent | None:
    """Create and return the research subagent configuration."""
