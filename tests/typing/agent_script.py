"""An agent with every middleware, as a user would write it; the type checkers must pass it.

Not a test module: the stub test runs mypy --strict and pyright over this file, and runs it.
"""

from __future__ import annotations

import tempfile
from collections.abc import Awaitable, Callable, Sequence
from typing import Any, assert_type

# The framework's own `create_agent` is partially unknown to pyright (its checkpointer type
# names `BaseCheckpointSaver` without a type argument); nothing of ours is involved.
from langchain.agents import create_agent  # pyright: ignore[reportUnknownVariableType]
from langchain.agents.middleware import ModelCallLimitMiddleware, ModelRetryMiddleware
from langchain.agents.middleware.types import AgentMiddleware, ModelRequest, ModelResponse
from langchain.tools.tool_node import ToolCallRequest
from langchain_core.language_models import BaseChatModel
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage, ToolMessage
from langchain_core.tools import BaseTool
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.runtime import Runtime
from langgraph.types import Command

from orvel.backends.e2b import E2BBackend
from orvel.backends.filesystem import FilesystemBackend
from orvel.backends.kubernetes import KubernetesBackend
from orvel.backends.protocol import BackendProtocol, SandboxBackendProtocol
from orvel.clients.docrelay import DocrelayClient
from orvel.clients.tavily import TavilyClient
from orvel.clients.tavily_proxy import TavilyProxyClient
from orvel.middleware.askbox import AskboxMiddleware
from orvel.middleware.bash import BashMiddleware
from orvel.middleware.filesystem import FilesystemMiddleware, FilesystemState, format_grep_matches
from orvel.middleware.github import GitHubMiddleware, GitHubState
from orvel.middleware.gitlab import GitLabMiddleware
from orvel.middleware.kubernetes import KubernetesSandboxMiddleware
from orvel.middleware.mnemo import HIDDEN_MEMORY_TOOLS, MnemoMiddleware
from orvel.middleware.reasoning import ReasoningMiddleware
from orvel.middleware.subagents import SubAgent, SubAgentMiddleware
from orvel.subagents.librarian import get_docs_subagent
from orvel.subagents.pathfinder import get_explore_subagent
from orvel.subagents.scout import get_research_subagent


class AuditedFilesystem(FilesystemMiddleware):
    """Counts the tool calls it sees and hands them on through the base class."""

    def __init__(self, backend: BackendProtocol) -> None:
        super().__init__(backend)
        self.calls = 0

    def wrap_model_call(
        self, request: ModelRequest, handler: Callable[[ModelRequest], ModelResponse]
    ) -> ModelResponse:
        return super().wrap_model_call(request, handler)

    def wrap_tool_call(
        self,
        request: ToolCallRequest,
        handler: Callable[[ToolCallRequest], ToolMessage | Command[Any]],
    ) -> ToolMessage | Command[Any]:
        self.calls += 1
        return super().wrap_tool_call(request, handler)

    async def awrap_tool_call(
        self,
        request: ToolCallRequest,
        handler: Callable[[ToolCallRequest], Awaitable[ToolMessage | Command[Any]]],
    ) -> ToolMessage | Command[Any]:
        self.calls += 1
        return await super().awrap_tool_call(request, handler)


class QuietBash(BashMiddleware):
    """Hands the asynchronous hooks on through the base class."""

    async def awrap_model_call(
        self,
        request: ModelRequest[Any],
        handler: Callable[[ModelRequest[Any]], Awaitable[ModelResponse[Any]]],
    ) -> ModelResponse[Any]:
        return await super().awrap_model_call(request, handler)

    async def awrap_tool_call(
        self,
        request: ToolCallRequest,
        handler: Callable[[ToolCallRequest], Awaitable[ToolMessage | Command[Any]]],
    ) -> ToolMessage | Command[Any]:
        return await super().awrap_tool_call(request, handler)


class PinnedRepository(GitHubMiddleware):
    """Works on one repository whatever the thread names."""

    def before_agent(self, state: GitHubState, runtime: Runtime[Any]) -> dict[str, Any] | None:
        return super().before_agent({**state, "target_repository": "acme/warehouse"}, runtime)


def sandbox_agent(model: BaseChatModel) -> Any:
    backend = KubernetesBackend()
    backend.set_cwd("/home/user")
    pod: str | None = backend.id
    # mypy finds no common type for a list literal mixing middleware whose state schemas
    # differ (the framework's own stateful middleware alike), so the list is typed.
    middleware: list[AgentMiddleware[Any, Any]] = [
        ModelRetryMiddleware(max_retries=1),
        KubernetesSandboxMiddleware(backend, timeout_seconds=600),
        AuditedFilesystem(backend),
        QuietBash(backend),
        PinnedRepository(backend),
        GitLabMiddleware(backend),
        MnemoMiddleware(cwd=pod or "/home/user"),
        AskboxMiddleware(),
        ReasoningMiddleware(),
        ModelCallLimitMiddleware(run_limit=5),
    ]
    return create_agent(model=model, tools=[], middleware=middleware, checkpointer=InMemorySaver())


def e2b_agent(model: BaseChatModel) -> Any:
    backend = E2BBackend(timeout=60)
    backend.id = "sandbox-1"
    assert_type(backend.get_cwd(), str | None)  # None until set_cwd
    backend.set_cwd("/home/user")
    sandbox: SandboxBackendProtocol = backend
    assert_type(GitHubMiddleware(sandbox).state_schema, type[GitHubState])
    assert_type(FilesystemMiddleware(sandbox).state_schema, type[FilesystemState])
    return create_agent(
        model,
        middleware=[
            FilesystemMiddleware(backend=sandbox),
            BashMiddleware(backend),
            GitHubMiddleware(backend),
            GitLabMiddleware(sandbox),
        ],
    )


def local_agent(model: BaseChatModel, root: str) -> Any:
    backend = FilesystemBackend(root_dir=root)
    state: FilesystemState = {"messages": []}
    github: GitHubState = {"messages": [], "target_repository": "acme/warehouse"}
    del state, github
    assert_type(BashMiddleware().tools, Sequence[BaseTool])  # commands run here, in this directory
    text = format_grep_matches([{"path": "/a.py", "line": 1, "text": "x"}], "content")
    assert "_orvel_update_memory" in HIDDEN_MEMORY_TOOLS and text
    return create_agent(
        model,
        middleware=[FilesystemMiddleware(backend=backend), BashMiddleware(backend)],
        system_prompt="You maintain a dbt project.",
    )


def subagents(web: TavilyClient | TavilyProxyClient, docs: DocrelayClient) -> list[SubAgent | None]:
    """Either web-search client and the docs client fit the subagent factories."""
    search: Callable[[str], dict[str, Any]] = web.web_search  # JSON objects, keyed by text
    del search
    return [get_research_subagent(web), get_docs_subagent(docs), get_explore_subagent()]


def delegating_agent(model: BaseChatModel, root: str) -> Any:
    web = TavilyProxyClient(base_url="http://127.0.0.1:3000", access_token="token")
    docs = DocrelayClient(base_url="http://127.0.0.1:3000", access_token="token")
    backend = FilesystemBackend(root_dir=root)
    middleware: list[AgentMiddleware[Any, Any]] = [
        SubAgentMiddleware(model, subagents(web, docs), backend=backend),
        MnemoMiddleware(cwd=root),
    ]
    return create_agent(model, middleware=middleware)


class ScriptedModel(GenericFakeChatModel):
    """Replays its replies; the replies need no tools bound."""

    def bind_tools(
        self,
        tools: Sequence[dict[str, Any] | type | Callable[..., Any] | BaseTool],
        *,
        tool_choice: str | None = None,
        **kwargs: Any,
    ) -> ScriptedModel:
        return self


def main() -> None:
    model = ScriptedModel(messages=iter([AIMessage(content="done")]))
    for build in (sandbox_agent, e2b_agent):  # built, not run: they need a cluster and E2B
        build(model)
    with tempfile.TemporaryDirectory() as root:
        delegating_agent(model, root)  # built, not run: its clients need the web application
        result = local_agent(model, root).invoke({"messages": [("user", "hello")]})
    print(result["messages"][-1].content)


if __name__ == "__main__":
    main()
