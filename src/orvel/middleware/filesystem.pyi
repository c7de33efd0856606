from collections.abc import Awaitable
from typing import Callable, Literal

from langchain.agents.middleware.types import AgentMiddleware, AgentState, ModelRequest, ModelResponse
from langchain.tools.tool_node import ToolCallRequest
from langchain_core.messages import ToolMessage
from langchain_core.tools import BaseTool
from langgraph.types import Command

from orvel.backends.filesystem import EditResult as EditResult
from orvel.backends.filesystem import FilesystemBackend, GrepMatch
from orvel.backends.filesystem import WriteResult as WriteResult
from orvel.backends.protocol import BackendProtocol

DEFAULT_READ_OFFSET: int
DEFAULT_READ_LIMIT: int
TOOL_RESULT_TOKEN_LIMIT: int
TRUNCATION_GUIDANCE: str
LIST_FILES_TOOL_DESCRIPTION: str
READ_FILE_TOOL_DESCRIPTION: str
FILESYSTEM_SYSTEM_PROMPT: str
WRITE_FILE_TOOL_DESCRIPTION: str
EDIT_FILE_TOOL_DESCRIPTION: str
GREP_TOOL_DESCRIPTION: str
GLOB_TOOL_DESCRIPTION: str

class FilesystemState(AgentState): ...

def _ls_tool_generator(backend: BackendProtocol) -> BaseTool: ...
def _read_file_tool_generator(backend: BackendProtocol) -> BaseTool: ...
def _write_file_tool_generator(backend: BackendProtocol) -> BaseTool: ...
def _format_grep_results(
    results: dict[str, list[tuple[int, str]]],
    output_mode: Literal["files_with_matches", "content", "count"],
) -> str: ...
def format_grep_matches(
    matches: list[GrepMatch], output_mode: Literal["files_with_matches", "content", "count"]
) -> str: ...
def truncate_if_too_long(result: list[str] | str) -> list[str] | str: ...
def _edit_file_tool_generator(backend: BackendProtocol) -> BaseTool: ...
def _grep_tool_generator(backend: BackendProtocol) -> BaseTool: ...
def _glob_tool_generator(backend: BackendProtocol) -> BaseTool: ...

class FilesystemMiddleware(AgentMiddleware):
    state_schema: type[FilesystemState]
    system_prompt: str
    backend: FilesystemBackend
    tools: list[BaseTool]
    def __init__(self, backend: FilesystemBackend) -> None: ...
    def wrap_model_call(
        self, request: ModelRequest, handler: Callable[[ModelRequest], ModelResponse]
    ) -> ModelResponse: ...
    async def awrap_model_call(
        self, request: ModelRequest, handler: Callable[[ModelRequest], Awaitable[ModelResponse]]
    ) -> ModelResponse: ...
    def wrap_tool_call(
        self, request: ToolCallRequest, handler: Callable[[ToolCallRequest], ToolMessage | Command]
    ) -> ToolMessage | Command: ...
    async def awrap_tool_call(
        self, request: ToolCallRequest, handler: Callable[[ToolCallRequest], Awaitable[ToolMessage | Command]]
    ) -> ToolMessage | Command: ...
