import asyncio as asyncio
import logging
import uuid as uuid
from collections.abc import Awaitable, Callable, Sequence
from shlex import quote as quote
from typing import Annotated, Any, NotRequired, TypeAlias

from langchain.agents.middleware.types import (
    AgentMiddleware,
    AgentState,
    ModelRequest,
    ModelResponse,
    OmitFromInput,
)
from langchain.tools import ToolRuntime as ToolRuntime
from langchain.tools.tool_node import ToolCallRequest
from langchain_core.messages import ToolMessage
from langchain_core.tools import BaseTool
from langchain_core.tools import tool as tool
from langgraph.config import get_config as get_config
from langgraph.runtime import Runtime
from langgraph.types import Command

from orvel.backends.protocol import SandboxBackendProtocol

logger: logging.Logger
GITHUB_HOST: str
GIT_BOT_EMAIL: str

class GitHubState(AgentState[Any]):
    target_repository: NotRequired[str]
    base_branch: NotRequired[str]
    head_branch: NotRequired[Annotated[str, OmitFromInput]]
    pull_request_url: NotRequired[Annotated[str | None, OmitFromInput]]
    code_pushed: NotRequired[Annotated[bool, OmitFromInput]]

GITHUB_SYSTEM_PROMPT: str
RepoPathGetter: TypeAlias = Callable[[str], tuple[str, str, str]]

def _git_commit_tool_generator(backend: SandboxBackendProtocol, get_repo_path: RepoPathGetter) -> BaseTool: ...
def _git_push_tool_generator(backend: SandboxBackendProtocol, get_repo_path: RepoPathGetter) -> BaseTool: ...
def _create_pull_request_tool_generator(
    backend: SandboxBackendProtocol, get_repo_path: RepoPathGetter
) -> BaseTool: ...

class GitHubMiddleware(AgentMiddleware[GitHubState, Any]):
    backend: SandboxBackendProtocol
    tools: Sequence[BaseTool]
    def __init__(self, backend: SandboxBackendProtocol) -> None: ...
    def _generate_branch_name(self) -> str: ...
    def _get_repo_path(self, target_repo: str) -> tuple[str, str, str]: ...
    def _clone_repository(self, target_repo: str, github_token: str) -> str: ...
    def _setup_repository(self, target_repo: str, github_token: str, base_branch: str | None = None) -> str: ...
    def _restore_repository(self, target_repo: str, head_branch: str, github_token: str) -> None: ...
    def _get_github_token(self) -> str: ...
    def _is_active_provider(self) -> bool: ...
    def _repo_exists_in_sandbox(self, target_repo: str) -> bool: ...
    def before_agent(self, state: GitHubState, runtime: Runtime[Any]) -> dict[str, Any] | None: ...
    async def abefore_agent(self, state: GitHubState, runtime: Runtime[Any]) -> dict[str, Any] | None: ...
    def wrap_model_call(
        self, request: ModelRequest[Any], handler: Callable[[ModelRequest[Any]], ModelResponse[Any]]
    ) -> ModelResponse[Any]: ...
    async def awrap_model_call(
        self, request: ModelRequest[Any], handler: Callable[[ModelRequest[Any]], Awaitable[ModelResponse[Any]]]
    ) -> ModelResponse[Any]: ...
    def wrap_tool_call(
        self, request: ToolCallRequest, handler: Callable[[ToolCallRequest], ToolMessage | Command[Any]]
    ) -> ToolMessage | Command[Any]: ...
    async def awrap_tool_call(
        self, request: ToolCallRequest, handler: Callable[[ToolCallRequest], Awaitable[ToolMessage | Command[Any]]]
    ) -> ToolMessage | Command[Any]: ...
