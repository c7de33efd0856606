import subprocess as subprocess
from collections.abc import Awaitable, Sequence
from pathlib import Path
from typing import Any, Callable

from langchain.agents.middleware.types import AgentMiddleware, ModelRequest, ModelResponse
from langchain.tools.tool_node import ToolCallRequest
from langchain_core.messages import ToolMessage
from langchain_core.tools import BaseTool, tool as tool
from langgraph.types import Command

from orvel.backends.protocol import BackendProtocol, SandboxBackendProtocol

BASH_TOOL_DESCRIPTION: str
BASH_SYSTEM_PROMPT: str
_COMMAND_TIMEOUT_SECONDS: int

def _sandbox_bash_tool(backend: SandboxBackendProtocol) -> BaseTool: ...
def _local_bash_tool(working_dir: Path | None = None) -> BaseTool: ...

class BashMiddleware(AgentMiddleware[Any, Any]):
    system_prompt: str
    tools: Sequence[BaseTool]
    def __init__(self, backend: BackendProtocol | None = None) -> None: ...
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
