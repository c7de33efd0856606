"""An agent with every middleware, as a user would write it; the type checkers must pass it.

Not a test module: the stub test runs mypy --strict and pyright over this file.
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable
from typing import Any

from langchain.agents import create_agent
from langchain.agents.middleware import ModelCallLimitMiddleware, ModelRetryMiddleware
from langchain.agents.middleware.types import ModelRequest, ModelResponse
from langchain.tools.tool_node import ToolCallRequest
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage, ToolMessage
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.types import Command

from orvel.backends.e2b import E2BBackend
from orvel.backends.filesystem import FilesystemBackend
from orvel.backends.kubernetes import KubernetesBackend
from orvel.backends.protocol import BackendProtocol, SandboxBackendProtocol
from orvel.middleware.askbox import AskboxMiddleware
from orvel.middleware.bash import BashMiddleware
from orvel.middleware.filesystem import FilesystemMiddleware, FilesystemState, format_grep_matches
from orvel.middleware.github import GitHubMiddleware, GitHubState
from orvel.middleware.gitlab import GitLabMiddleware
from orvel.middleware.kubernetes import KubernetesSandboxMiddleware
from orvel.middleware.mnemo import HIDDEN_MEMORY_TOOLS, MnemoMiddleware
from orvel.middleware.reasoning import ReasoningMiddleware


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


def sandbox_agent(model: GenericFakeChatModel) -> Any:
    backend = KubernetesBackend()
    backend.set_cwd("/home/user")
    pod: str | None = backend.id
    return create_agent(
        model=model,
        tools=[],
        middleware=[
            ModelRetryMiddleware(max_retries=1),
            KubernetesSandboxMiddleware(backend, timeout_seconds=600),
            AuditedFilesystem(backend),
            FilesystemMiddleware(backend),
            BashMiddleware(backend),
            GitHubMiddleware(backend),
            GitLabMiddleware(backend),
            MnemoMiddleware(cwd=pod or "/home/user"),
            AskboxMiddleware(),
            ReasoningMiddleware(),
            ModelCallLimitMiddleware(run_limit=5),
        ],
        checkpointer=InMemorySaver(),
    )


def e2b_agent(model: GenericFakeChatModel) -> Any:
    backend = E2BBackend(timeout=60)
    backend.id = "sandbox-1"
    cwd: str | None = backend.get_cwd()
    backend.set_cwd(cwd or "/home/user")
    sandbox: SandboxBackendProtocol = backend
    return create_agent(
        model,
        middleware=[
            FilesystemMiddleware(backend=sandbox),
            BashMiddleware(backend),
            GitHubMiddleware(backend),
            GitLabMiddleware(sandbox),
        ],
    )


def local_agent(model: GenericFakeChatModel, root: str) -> Any:
    backend = FilesystemBackend(root_dir=root)
    state: FilesystemState = {"messages": []}
    github: GitHubState = {"messages": [], "target_repository": "acme/warehouse"}
    del state, github
    text = format_grep_matches([{"path": "/a.py", "line": 1, "text": "x"}], "content")
    assert "_orvel_update_memory" in HIDDEN_MEMORY_TOOLS and text
    return create_agent(
        model,
        middleware=[FilesystemMiddleware(backend=backend), BashMiddleware(backend), BashMiddleware()],
        system_prompt="You maintain a dbt project.",
    )


if __name__ == "__main__":
    scripted = GenericFakeChatModel(messages=iter([AIMessage(content="done")]))
    print(local_agent(scripted, ".").invoke({"messages": [("user", "hello")]})["messages"][-1].content)
