from collections.abc import Awaitable, Sequence
from typing import Any, Callable, Literal

from langchain.agents.middleware.types import AgentMiddleware, AgentState, ModelRequest, ModelResponse
from langchain.tools.tool_node import ToolCallRequest
from langchain_core.messages import ToolMessage
from langchain_core.tools import BaseTool
from langgraph.types import Command

from orvel.backends.filesystem import EditResult as EditResult
from orvel.backends.filesystem import FilesystemBackend as FilesystemBackend
from orvel.backends.filesystem import GrepMatch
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

class FilesystemState(AgentState[Any]): ...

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

# `state_schema` is typed by the base class. The runtime annotates `backend` with
# `FilesystemBackend`; any backend with the protocol's file operations serves.
class FilesystemMiddleware(AgentMiddleware[FilesystemState, Any]):
    system_prompt: str
    backend: BackendProtocol
    tools: Sequence[BaseTool]
    def __init__(self, backend: BackendProtocol) -> None: ...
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
