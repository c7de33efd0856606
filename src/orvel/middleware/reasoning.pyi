from collections.abc import Awaitable, Callable, Sequence
from typing import Any

from langchain.agents.middleware.types import AgentMiddleware, ModelRequest, ModelResponse
from langchain_core.tools import BaseTool

REASONING_PROMPT: str

def _create_reasoning_tool() -> BaseTool: ...

class ReasoningMiddleware(AgentMiddleware[Any, Any]):
    """Middleware that provides a reasoning tool for the agent."""

    tools: Sequence[BaseTool]

    def __init__(self) -> None: ...
    def wrap_model_call(self, request: ModelRequest[Any], handler: Callable[[ModelRequest[Any]], ModelResponse[Any]]) -> ModelResponse[Any]: ...
    async def awrap_model_call(
        self, request: ModelRequest[Any], handler: Callable[[ModelRequest[Any]], Awaitable[ModelResponse[Any]]]
    ) -> ModelResponse[Any]: ...
