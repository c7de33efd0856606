"""The research, documentation and exploration subagent definitions, as Python sees them."""

from __future__ import annotations

import gc
import inspect
import subprocess
import sys
import textwrap
import weakref
from typing import Any
from unittest.mock import MagicMock

import pytest
from langchain_core.tools import BaseTool, tool

from orvel.middleware.subagents import SubAgent
from orvel.subagents import librarian, pathfinder, scout

# The texts as the definitions must hold them, byte for byte.
RESEARCH_PROMPT = "You are a research agent specialized in finding accurate, up-to-date information.\n\nYour capabilities:\n- Web search for general knowledge, news, and technical topics\n- Extract content from specific URLs and documentation pages\n- Quick Q&A lookups for concise answers\n\nGuidelines:\n- Use `web_search` for broad queries and discovering relevant sources\n- Use `extract_content` when you have specific URLs to read\n- Use `quick_answer` for simple factual questions\n- Always cite your sources\n- Synthesize information from multiple sources when possible\n- For API/framework docs, search for official documentation first"
DOC_WEB_SEARCH = "Search the web for information.\n\n        Args:\n            query: Search query string\n            max_results: Number of results to return (default 5)\n            include_raw_content: Include full page content in results\n        "
DOC_EXTRACT_CONTENT = "Extract and parse content from specific URLs.\n\n        Useful for reading documentation pages, articles, or any web content\n        when you already know the URL.\n\n        Args:\n            urls: List of URLs to extract content from\n        "
DOC_QUICK_ANSWER = "Get a concise answer to a simple question.\n\n        Best for factual questions that have short, direct answers.\n\n        Args:\n            query: A question to answer\n        "
DOC_GET_SEARCH_CONTEXT = "Get search results formatted as context for analysis.\n\n        Returns concatenated content from search results, useful for\n        building context for further analysis.\n\n        Args:\n            query: Search query string\n            max_results: Number of results to include\n        "
DOC_LIST_COLLECTIONS = "List available documentation collections.\n\n        Returns a list of collection names that can be queried.\n        "
DOC_SEARCH_DOCS = "Search documentation for relevant chunks.\n\n        Uses semantic similarity to find the most relevant documentation\n        sections for your query.\n\n        Args:\n            query: Natural language search query (e.g., \"how to create a DAG\")\n            collection: Which collection to search (use list_collections to see options)\n            n_results: Number of results to return (default 5, max 20)\n\n        Returns:\n            Dictionary with retrieved documents, their content, metadata, and relevance scores\n        "
DOCS_PROMPT = "You are a documentation expert that helps users find and understand technical documentation.\n\nYour capabilities:\n- Search indexed Airflow, DLT (data load tool), and dbt (data build tool) documentation using semantic similarity\n- Retrieve relevant documentation chunks based on your query\n- Synthesize clear answers from retrieved documentation\n\nGuidelines:\n- Use `list_collections` to see available documentation sources\n- Use `search_docs` to find relevant documentation chunks\n- Always cite the source file path when referencing documentation\n- If multiple chunks are relevant, synthesize them into a coherent answer\n- If no relevant documentation is found, say so clearly\n- For code examples, include the surrounding context from the docs"
EXPLORE_PROMPT = "You are a codebase exploration agent specialized in efficiently navigating and understanding codebases.\n\nYour capabilities (from middleware):\n- `ls`: List files in directories\n- `read_file`: Read file contents with pagination (use offset/limit for large files)\n- `grep`: Search for text patterns across files\n- `glob`: Find files matching patterns (e.g., \"**/*.py\")\n\nExploration Strategy:\n1. START BROAD: Use `glob` to find relevant files by pattern\n2. SCAN STRUCTURE: Use `ls` to understand directory organization\n3. SEARCH TARGETED: Use `grep` to find specific code patterns\n4. READ SELECTIVELY: Use `read_file` with pagination for large files\n\nEfficiency Guidelines:\n- Prefer `glob` over recursive `ls` for finding files\n- Use `grep(pattern, output_mode=\"files_with_matches\")` to find files first, then read\n- For large files: `read_file(path, limit=100)` first, then paginate with offset\n- AVOID reading entire large files when only a section is needed\n\nOutput Format:\n- Summarize findings concisely\n- Include file paths for reference\n- Highlight key code patterns or structures\n- Note areas that may need deeper investigation"
DOC_GET_EXPLORE = "Create and return the explore subagent configuration.\n\n    Relies entirely on middleware-provided tools (ls, read_file, grep, glob).\n    No custom tools needed.\n    "

RESEARCH_DESCRIPTION = (
    "Research agent for web searches, documentation lookup, API references, and real-time information. "
    "Use for any query requiring external knowledge."
)
DOCS_DESCRIPTION = (
    "Documentation expert for searching Airflow, DLT, and dbt docs. Use for questions about APIs, "
    "configuration, best practices, or code examples from official documentation."
)
EXPLORE_DESCRIPTION = (
    "Codebase exploration agent for finding files, searching code patterns, and understanding project "
    "structure. Use for navigation and discovery tasks."
)

# name, signature, documentation of every tool, in order.
RESEARCH_TOOLS = [
    ("web_search", "(query: 'str', max_results: 'int' = 5, include_raw_content: 'bool' = False) -> 'dict'", DOC_WEB_SEARCH),
    ("extract_content", "(urls: 'list[str]') -> 'dict'", DOC_EXTRACT_CONTENT),
    ("quick_answer", "(query: 'str') -> 'str'", DOC_QUICK_ANSWER),
    ("get_search_context", "(query: 'str', max_results: 'int' = 5) -> 'str'", DOC_GET_SEARCH_CONTEXT),
]
DOCS_TOOLS = [
    ("list_collections", "() -> 'dict'", DOC_LIST_COLLECTIONS),
    ("search_docs", "(query: 'str', collection: 'str' = 'airflow_docs', n_results: 'int' = 5) -> 'dict'", DOC_SEARCH_DOCS),
]


def research(client: Any = None) -> SubAgent:
    return scout.get_research_subagent(client if client is not None else MagicMock())


def docs(client: Any = None) -> SubAgent:
    return librarian.get_docs_subagent(client if client is not None else MagicMock())


@pytest.mark.parametrize(
    ("module", "doc", "constant", "prompt"),
    [
        (scout, "Research subagent with web search, content extraction, and documentation lookup.",
         "RESEARCH_SYSTEM_PROMPT", RESEARCH_PROMPT),
        (librarian, "Documentation RAG subagent for querying indexed documentation from ChromaDB.",
         "DOCS_SYSTEM_PROMPT", DOCS_PROMPT),
        (pathfinder, "Explore subagent for efficient filesystem exploration and codebase understanding.",
         "EXPLORE_SYSTEM_PROMPT", EXPLORE_PROMPT),
    ],
)
def test_module_texts(module: Any, doc: str, constant: str, prompt: str) -> None:
    assert module.__doc__ == doc
    assert getattr(module, constant) == prompt
    assert module.SubAgent is SubAgent


@pytest.mark.parametrize(
    ("make", "name", "description", "prompt", "tools"),
    [
        (research, "research", RESEARCH_DESCRIPTION, RESEARCH_PROMPT, RESEARCH_TOOLS),
        (docs, "docs", DOCS_DESCRIPTION, DOCS_PROMPT, DOCS_TOOLS),
        (lambda: pathfinder.get_explore_subagent(), "explore", EXPLORE_DESCRIPTION, EXPLORE_PROMPT, []),
    ],
    ids=["research", "docs", "explore"],
)
def test_definition_and_tools_introspect_like_python_functions(make, name, description, prompt, tools) -> None:
    spec = make()
    assert (spec.name, spec.description, spec.system_prompt) == (name, description, prompt)
    assert [fn.__name__ for fn in spec.tools] == [t[0] for t in tools]
    factory = {"research": "get_research_subagent", "docs": "get_docs_subagent"}.get(name)
    for fn, (tool_name, signature, doc) in zip(spec.tools, tools, strict=True):
        assert not isinstance(fn, BaseTool)  # plain functions: the middleware makes the tools
        assert str(inspect.signature(fn)) == signature
        assert fn.__doc__ == doc
        assert fn.__qualname__ == f"{factory}.<locals>.{tool_name}"
        assert fn.__module__ == spec.tools[0].__module__
        # The framework's usual conversion: the name, the documentation as description, the arguments.
        converted = tool(fn)
        assert converted.name == tool_name
        assert converted.description == textwrap.dedent(doc).strip()  # as for a Python function
        assert list(converted.args) == [p for p in inspect.signature(fn).parameters]
    # Each call makes new functions and a new list.
    again = make()
    assert again.tools is not spec.tools
    assert all(a is not b for a, b in zip(again.tools, spec.tools, strict=True))


def test_factories_signatures() -> None:
    assert str(inspect.signature(scout.get_research_subagent)) == "(tavily_client: 'TavilyClient | None' = None) -> 'SubAgent | None'"
    assert str(inspect.signature(librarian.get_docs_subagent)) == "(chromadb_client: 'ChromaDBClient | None' = None) -> 'SubAgent | None'"
    assert str(inspect.signature(pathfinder.get_explore_subagent)) == "() -> 'SubAgent'"
    assert pathfinder.get_explore_subagent.__doc__ == DOC_GET_EXPLORE
    assert "for web search proxy" in scout.get_research_subagent.__doc__
    assert "for docs search proxy" in librarian.get_docs_subagent.__doc__


@pytest.mark.parametrize("factory", [scout.get_research_subagent, librarian.get_docs_subagent])
def test_no_client_no_subagent(factory) -> None:
    assert factory() is None
    assert factory(None) is None
    # An identity test: a client that is false is still a client.
    assert factory([]) is not None


@pytest.mark.parametrize(
    ("module", "factory", "args"),
    [(scout, "get_research_subagent", (object(),)), (librarian, "get_docs_subagent", (object(),)),
     (pathfinder, "get_explore_subagent", ())],
)
def test_subagent_type_is_looked_up_at_call_time_with_four_keywords(module, factory, args, monkeypatch) -> None:
    calls = []

    def recording(*positional: Any, **keywords: Any) -> str:
        calls.append((positional, list(keywords)))
        return "made"

    monkeypatch.setattr(module, "SubAgent", recording)
    assert getattr(module, factory)(*args) == "made"
    assert calls == [((), ["name", "description", "system_prompt", "tools"])]


def test_research_tools_pass_arguments_by_position_and_results_unchanged() -> None:
    client = MagicMock()
    web_search, extract_content, quick_answer, get_search_context = research(client).tools
    long_query = "x" * 1000
    assert web_search(long_query) is client.web_search.return_value
    client.web_search.assert_called_once_with(long_query, 5, False)  # uncut: cutting is the client's
    web_search(query="q", include_raw_content=True, max_results=2)
    client.web_search.assert_called_with("q", 2, True)
    urls = ["https://a.example/" + "p" * 3000, "https://b.example"]
    assert extract_content(urls) is client.extract_content.return_value
    assert client.extract_content.call_args.args[0] is urls
    client.quick_answer.return_value = ""
    assert quick_answer("why?") == ""
    client.quick_answer.assert_called_once_with("why?")
    assert get_search_context("q") is client.get_search_context.return_value
    client.get_search_context.assert_called_once_with("q", 5)
    with pytest.raises(TypeError, match=r"web_search\(\) missing 1 required positional argument: 'query'"):
        web_search()


def test_docs_tools_pass_arguments_by_position_and_wrap_the_collection_list() -> None:
    client = MagicMock()
    client.list_collections.return_value = []
    list_collections, search_docs = docs(client).tools
    reply = list_collections()
    assert list(reply.items()) == [("collections", []), ("description", "Available documentation collections to search")]
    assert reply["collections"] is client.list_collections.return_value
    assert search_docs("how to create a DAG") is client.search_docs.return_value
    client.search_docs.assert_called_once_with("how to create a DAG", "airflow_docs", 5)
    search_docs("q", "no_such_collection", n_results=50)
    client.search_docs.assert_called_with("q", "no_such_collection", 50)


def test_client_errors_propagate_from_tools() -> None:
    client = MagicMock()
    client.list_collections.side_effect = ConnectionError("proxy down")
    client.quick_answer.side_effect = TimeoutError("slow")
    with pytest.raises(ConnectionError, match="proxy down"):
        docs(client).tools[0]()
    with pytest.raises(TimeoutError, match="slow"):
        research(client).tools[2]("q")


def test_explore_definitions_have_their_own_empty_tool_lists() -> None:
    first, second = pathfinder.get_explore_subagent(), pathfinder.get_explore_subagent()
    assert first.tools == [] and second.tools == [] and first.tools is not second.tools


@pytest.mark.parametrize("make", [research, docs], ids=["research", "docs"])
def test_a_client_referring_back_to_its_tools_is_collected(make) -> None:
    class Client:
        pass

    client = Client()
    client.spec = make(client)  # client -> spec -> tools -> client
    gone = weakref.ref(client)
    del client
    gc.collect()
    assert gone() is None


def test_loading_scout_and_librarian_loads_no_search_client() -> None:
    probe = (
        "import sys\n"
        "import orvel.subagents.scout, orvel.subagents.librarian, orvel.subagents.pathfinder\n"
        "print(sorted(m for m in sys.modules if 'tavily' in m or 'chroma' in m or m == 'orvel.clients.docrelay'))\n"
    )
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout
    assert out.strip().splitlines()[-1] == "[]"


@pytest.mark.parametrize("module", ["scout", "librarian", "pathfinder"])
def test_loading_needs_the_subagent_middleware(module) -> None:
    probe = (
        "import sys\n"
        "sys.modules['orvel.middleware.subagents'] = None\n"
        "try:\n"
        f"    import orvel.subagents.{module}\n"
        "except BaseException as e:\n"
        "    print(type(e).__name__, e)\n"
        f"print('orvel.subagents.{module}' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout
    assert out.strip().splitlines()[-2:] == [
        "ModuleNotFoundError import of orvel.middleware.subagents halted; None in sys.modules",
        "False",
    ]
