"""The subagents inside a real agent loop: the parent hands tasks to "research", "docs" and
"explore" through `task`; each subagent runs as an agent of its own whose scripted model calls
its tools, which reach the real clients (against a loopback server) and real files."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import httpx
import pytest
import tavily
from langchain.agents import create_agent
from langchain_core.messages import AIMessage, HumanMessage, ToolMessage
from pytest_httpserver import HTTPServer

from orvel.backends.filesystem import FilesystemBackend
from orvel.clients import tavily as tavily_module
from orvel.clients.docrelay import DocrelayClient
from orvel.clients.tavily import TavilyClient
from orvel.middleware.subagents import SubAgentMiddleware
from orvel.subagents.librarian import get_docs_subagent
from orvel.subagents.pathfinder import get_explore_subagent
from orvel.subagents.scout import get_research_subagent

from ..conftest import ScriptedModel, base_url, sdk_at, tool_call

TOKEN = "user-access-token"


@pytest.fixture
def workspace(tmp_path: Path) -> Path:
    root = tmp_path / "project"
    (root / "dags").mkdir(parents=True)
    (root / "dags" / "orders.py").write_text(
        "from airflow import DAG\n"
        "with DAG('orders', schedule='@daily') as dag:\n"
        "    load = load_orders()\n" + "".join(f"    step_{i} = noop()\n" for i in range(50))
    )
    (root / "dags" / "helpers.py").write_text("def noop():\n    return None\n")
    (root / "README.md").write_text("schedule= appears here too, but this is no Python file\n")
    return root


@pytest.fixture
def clients(httpserver: HTTPServer, monkeypatch: pytest.MonkeyPatch) -> tuple[TavilyClient, DocrelayClient]:
    monkeypatch.setattr(tavily_module, "TavilySDK", sdk_at(base_url(httpserver)))
    monkeypatch.setenv("TAVILY_API_KEY", "tvly-loopback-key")
    return TavilyClient(), DocrelayClient(base_url=base_url(httpserver) + "/", access_token=TOKEN)


def task(description: str, subagent_type: str, call_id: str) -> AIMessage:
    return tool_call("task", {"description": description, "subagent_type": subagent_type}, call_id)


def build(scripted_model, clients, workspace: Path, parent: list, inner: dict[str, list]) -> tuple[Any, dict]:
    """The parent agent with the subagent middleware; each subagent gets its own scripted model."""
    web, docs = clients
    specs = [get_research_subagent(web), get_docs_subagent(docs), get_explore_subagent()]
    models = {}
    for spec in specs:
        spec.model = models[spec.name] = scripted_model(inner.get(spec.name, []))
    middleware = SubAgentMiddleware(scripted_model([]), specs, backend=FilesystemBackend(root_dir=workspace))
    parent_model = scripted_model(parent)
    return create_agent(parent_model, middleware=[middleware], system_prompt="Delegate."), {
        "parent": parent_model,
        **models,
    }


def tool_results(messages: list) -> dict[str, str]:
    return {m.tool_call_id: m.content for m in messages if isinstance(m, ToolMessage)}


def test_parent_delegates_to_each_subagent_and_sees_its_answer(
    scripted_model, clients, workspace: Path, httpserver: HTTPServer
) -> None:
    httpserver.expect_request("/search", "POST").respond_with_json(
        {"query": "airflow 3", "results": [{"title": "Airflow 3.0 released", "url": "https://airflow.example/3"}]}
    )
    httpserver.expect_request("/api/chromadb/collections", "GET").respond_with_json(
        {"collections": ["airflow_docs", "dbt_docs"]})
    httpserver.expect_request("/api/chromadb", "POST").respond_with_json(
        {"documents": [["Use the DAG context manager."]], "distances": [[0.1]]})
    parent = [
        task("What is new in Airflow 3?", "research", "t1"),
        task("How do I create a DAG?", "docs", "t2"),
        task("Which DAGs run daily?", "explore", "t3"),
        AIMessage(content="All three answered."),
    ]
    inner = {
        "research": [tool_call("web_search", {"query": "airflow 3", "max_results": 2}, "r1"), "Airflow 3.0 is out."],
        "docs": [
            tool_call("list_collections", {}, "d1"),
            tool_call("search_docs", {"query": "how to create a DAG", "n_results": 3}, "d2"),
            "Use the DAG context manager.",
        ],
        "explore": [
            tool_call("glob", {"pattern": "**/*.py"}, "e1"),
            tool_call("grep", {"pattern": "schedule=", "output_mode": "files_with_matches"}, "e2"),
            tool_call("read_file", {"file_path": "/dags/orders.py", "limit": 2}, "e3"),
            "dags/orders.py runs daily.",
        ],
    }
    agent, models = build(scripted_model, clients, workspace, parent, inner)

    result = agent.invoke({"messages": [HumanMessage("Three questions")]})

    # The parent sees each subagent's final answer as the task's result.
    assert tool_results(result["messages"]) == {
        "t1": "Airflow 3.0 is out.",
        "t2": "Use the DAG context manager.",
        "t3": "dags/orders.py runs daily.",
    }
    assert result["messages"][-1].content == "All three answered."

    # Each subagent started from its task alone, under its own prompt, with its own tools.
    for name, question in [("research", "What is new in Airflow 3?"), ("docs", "How do I create a DAG?"),
                           ("explore", "Which DAGs run daily?")]:
        first = models[name].seen[0]
        assert [m.type for m in first] == ["system", "human"] and first[1].content == question
    assert models["research"].seen[0][0].content.startswith("You are a research agent")
    assert [t.name for t in models["research"].bound_tools] == [
        "web_search", "extract_content", "quick_answer", "get_search_context"]
    assert [t.name for t in models["docs"].bound_tools] == ["list_collections", "search_docs"]
    # A subagent without tools of its own explores: the file tools that only look, those its prompt names.
    assert [t.name for t in models["explore"].bound_tools] == ["ls", "read_file", "grep", "glob"]

    # The tools reached the real clients ...
    search, collections, docs_search = (request for request, _ in httpserver.log)
    assert (search.method, search.path) == ("POST", "/search")
    assert json.loads(search.get_data())["query"] == "airflow 3"
    assert json.loads(search.get_data())["max_results"] == 2
    assert (collections.method, collections.path) == ("GET", "/api/chromadb/collections")
    assert docs_search.headers.get("Authorization") == f"Bearer {TOKEN}"
    assert docs_search.get_data() == b'{"query":"how to create a DAG","collection":"airflow_docs","n_results":3}'

    # ... and the files, and their results went back to the subagents' models.
    research_results = tool_results(models["research"].seen[-1])
    assert "Airflow 3.0 released" in research_results["r1"]
    docs_results = tool_results(models["docs"].seen[-1])
    assert json.loads(docs_results["d1"]) == {
        "collections": ["airflow_docs", "dbt_docs"],
        "description": "Available documentation collections to search",
    }
    assert json.loads(docs_results["d2"])["documents"] == [["Use the DAG context manager."]]
    explore_results = tool_results(models["explore"].seen[-1])
    assert json.loads(explore_results["e1"]) == ["/dags/helpers.py", "/dags/orders.py"]
    assert explore_results["e2"] == "/README.md\n/dags/orders.py"
    assert explore_results["e3"] == "     1\tfrom airflow import DAG\n     2\twith DAG('orders', schedule='@daily') as dag:"


@pytest.mark.parametrize(
    ("subagent", "script", "reply", "error"),
    [
        ("docs", tool_call("search_docs", {"query": "dag"}, "d1"), ("POST", "/api/chromadb", 500), httpx.HTTPStatusError),
        ("docs", tool_call("list_collections", {}, "d1"), ("GET", "/api/chromadb/collections", 401), httpx.HTTPStatusError),
        ("research", tool_call("web_search", {"query": "q"}, "r1"), ("POST", "/search", 401), tavily.InvalidAPIKeyError),
    ],
    ids=["docs-500", "docs-401", "research-401"],
)
def test_a_client_error_inside_a_subagent_tool_reaches_the_caller(
    scripted_model, clients, workspace: Path, httpserver: HTTPServer, subagent, script, reply, error
) -> None:
    method, path, status = reply
    httpserver.expect_request(path, method).respond_with_json({"detail": "rejected"}, status=status)
    agent, models = build(
        scripted_model, clients, workspace, [task("Look it up", subagent, "t1"), "unreachable"],
        {subagent: [script, "unreachable"]},
    )
    with pytest.raises(error) as caught:
        agent.invoke({"messages": [HumanMessage("Go")]})
    if isinstance(caught.value, httpx.HTTPStatusError):
        assert caught.value.response.status_code == status
    assert len(models["parent"].seen) == 1  # nothing was caught and handed back to the parent


@pytest.mark.asyncio
async def test_async_run_and_an_unknown_subagent(scripted_model, clients, workspace: Path) -> None:
    parent = [
        task("List the DAG files", "explore", "t1"),
        task("Anything", "planner", "t2"),
        AIMessage(content="done"),
    ]
    inner = {"explore": [tool_call("ls", {"path": "/dags"}, "e1"), "two DAG files"]}
    agent, models = build(scripted_model, clients, workspace, parent, inner)

    result = await agent.ainvoke({"messages": [HumanMessage("Go")]})

    results = tool_results(result["messages"])
    assert results["t1"] == "two DAG files"
    assert results["t2"] == "Error: no subagent named 'planner'. Available: research, docs, explore"
    assert json.loads(tool_results(models["explore"].seen[-1])["e1"]) == ["/dags/helpers.py", "/dags/orders.py"]


def test_subagents_without_a_client_are_left_out(scripted_model, workspace: Path) -> None:
    specs = [get_research_subagent(None), get_docs_subagent(), get_explore_subagent()]
    middleware = SubAgentMiddleware(scripted_model([]), specs, backend=FilesystemBackend(root_dir=workspace))
    assert [spec.name for spec in middleware.subagents] == ["explore"]
    (task_tool,) = middleware.tools
    assert "- explore: Codebase exploration agent" in task_tool.description
    assert "research" not in task_tool.description
    assert SubAgentMiddleware(scripted_model([]), [None, None]).tools == []


def test_the_tool_less_subagent_cannot_write_or_edit(scripted_model, clients, workspace: Path) -> None:
    before = (workspace / "dags" / "orders.py").read_text()
    parent = [task("Tidy the DAG files", "explore", "t1"), AIMessage(content="done")]
    inner = {
        "explore": [
            tool_call("write_file", {"file_path": "/dags/new.py", "content": "x = 1\n"}, "e1"),
            tool_call("edit_file", {"file_path": "/dags/orders.py", "old_string": "load", "new_string": "drop"}, "e2"),
            "I can only look.",
        ]
    }
    agent, models = build(scripted_model, clients, workspace, parent, inner)

    result = agent.invoke({"messages": [HumanMessage("Go")]})

    assert tool_results(result["messages"])["t1"] == "I can only look."
    refused = tool_results(models["explore"].seen[-1])
    for call_id, name in [("e1", "write_file"), ("e2", "edit_file")]:
        assert refused[call_id].startswith(f"Error: {name} is not a valid tool")
    assert not (workspace / "dags" / "new.py").exists()
    assert (workspace / "dags" / "orders.py").read_text() == before


def test_a_tool_less_subagent_without_a_backend_is_refused(scripted_model) -> None:
    specs = [get_research_subagent(object()), get_explore_subagent()]
    with pytest.raises(ValueError, match="^Subagent 'explore' brings no tools and works with the file tools: "
                                         "give SubAgentMiddleware a backend$"):
        SubAgentMiddleware(scripted_model([]), specs)
    # Subagents that bring their own tools need none.
    assert [s.name for s in SubAgentMiddleware(scripted_model([]), specs[:1]).subagents] == ["research"]
