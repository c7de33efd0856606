from collections.abc import Awaitable, Callable, Sequence
from pathlib import Path
from typing import Annotated, Any, NotRequired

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
from langgraph.types import Command

ORVEL_DIR: Path
PROJECTS_DIR: Path
HIDDEN_MEMORY_TOOLS: set[str]
MEMORY_SYSTEM_PROMPT: str

class MnemoState(AgentState[Any]):
    """State for agent memory."""

    project_memory: NotRequired[Annotated[str, OmitFromInput]]

def _path_to_project_name(cwd: str) -> str: ...
def _get_memory_path(project_name: str) -> Path: ...
def _load_project_memory(project_name: str) -> str | None: ...
def _create_update_memory_tool(memory_path: Path) -> BaseTool: ...

class MnemoMiddleware(AgentMiddleware[MnemoState, Any]):
    cwd: str
    project_name: str
    memory_path: Path
    tools: Sequence[BaseTool]

    def __init__(self, cwd: str) -> None: ...
    def _build_system_prompt(self, base_prompt: Any, state: MnemoState) -> str: ...
    def before_agent(self, state: MnemoState, runtime: Any) -> dict[str, Any]: ...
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
