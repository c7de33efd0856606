from typing import TYPE_CHECKING as TYPE_CHECKING
from typing import Any, Protocol

from orvel.middleware.subagents import SubAgent as SubAgent

# The client the tools call: DocrelayClient, a ChromaDB client or any object of this shape.
# (At run time the parameter's annotation text is "ChromaDBClient | None".)
class _DocsSearchClient(Protocol):
    def list_collections(self) -> list[str]: ...
    def search_docs(self, query: str, collection: str = ..., n_results: int = ...) -> dict[str, Any]: ...

DOCS_SYSTEM_PROMPT: str

def get_docs_subagent(chromadb_client: _DocsSearchClient | None = None) -> SubAgent | None:
    """Create and return the docs subagent configuration."""
