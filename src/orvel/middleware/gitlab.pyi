import asyncio as asyncio
import logging
import uuid as uuid
from collections.abc import Awaitable, Callable, Sequence
from shlex import quote as quote
from typing import Annotated, Any, NotRequired, TypeAlias
from urllib.parse import quote as _urlquote

import httpx as httpx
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
GITLAB_HOST: str
GIT_BOT_EMAIL: str
GITLAB_API_BASE: str
urlquote = _urlquote

class GitLabState(AgentState[Any]):
    """GitLab state uses the same field names as GitHubState for frontend compatibility."""

    target_repository: NotRequired[str]
    base_branch: NotRequired[str]
    head_branch: NotRequired[Annotated[str, OmitFromInput]]
    pull_request_url: NotRequired[Annotated[str | None, OmitFromInput]]
    code_pushed: NotRequired[Annotated[bool, OmitFromInput]]

GITLAB_SYSTEM_PROMPT: str
RepoPathGetter: TypeAlias = Callable[[str], tuple[str, str]]

def _git_commit_tool_generator(backend: SandboxBackendProtocol, get_repo_path: RepoPathGetter) -> BaseTool: ...
def _git_push_tool_generator(backend: SandboxBackendProtocol, get_repo_path: RepoPathGetter) -> BaseTool: ...
def _create_merge_request_tool_generator(get_gitlab_token: Callable[[], str]) -> BaseTool: ...

class GitLabMiddleware(AgentMiddleware[GitLabState, Any]):
    backend: SandboxBackendProtocol
    tools: Sequence[BaseTool]
    def __init__(self, backend: SandboxBackendProtocol) -> None: ...
    def _generate_branch_name(self) -> str: ...
    def _get_repo_path(self, target_repository: str) -> tuple[str, str]: ...
    def _clone_repository(self, target_repository: str, gitlab_token: str) -> str: ...
    def _setup_repository(self, target_repository: str, gitlab_token: str, base_branch: str | None = None) -> str: ...
    def _restore_repository(self, target_repository: str, head_branch: str, gitlab_token: str) -> None: ...
    def _get_gitlab_token(self) -> str: ...
    def _is_active_provider(self) -> bool: ...
    def _repo_exists_in_sandbox(self, target_repository: str) -> bool: ...
    def before_agent(self, state: GitLabState, runtime: Runtime[Any]) -> dict[str, Any] | None: ...
    async def abefore_agent(self, state: GitLabState, runtime: Runtime[Any]) -> dict[str, Any] | None: ...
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
