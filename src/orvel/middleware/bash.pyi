import subprocess as subprocess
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
    tools: list[BaseTool]
    def __init__(self, backend: BackendProtocol | None = None) -> None: ...
    def wrap_model_call(
        self, request: ModelRequest, handler: Callable[[ModelRequest], ModelResponse]
    ) -> ModelResponse: ...
    async def awrap_model_call(  # type: ignore[override]
        self, request: ModelRequest, handler: Callable[[ModelRequest], ModelResponse]
    ) -> Any: ...
    def wrap_tool_call(
        self, request: ToolCallRequest, handler: Callable[[ToolCallRequest], ToolMessage | Command]
    ) -> ToolMessage | Command: ...
    async def awrap_tool_call(  # type: ignore[override]
        self, request: ToolCallRequest, handler: Callable[[ToolCallRequest], ToolMessage | Command]
    ) -> ToolMessage | Command: ...
