from collections.abc import Awaitable, Callable, Sequence
from typing import Any

from langchain.agents.middleware.types import AgentMiddleware, ModelRequest, ModelResponse
from langchain_core.tools import BaseTool
from pydantic import BaseModel

ASKBOX_PROMPT: str

class QuestionOption(BaseModel):
    """A single option for a question."""

    label: str
    description: str

class Question(BaseModel):
    """A question to ask the user."""

    question: str
    header: str
    options: list[QuestionOption]
    multi_select: bool = False

def _create_ask_user_tool() -> BaseTool: ...

class AskboxMiddleware(AgentMiddleware[Any, Any]):
    """Middleware for asking user clarifying questions."""

    tools: Sequence[BaseTool]

    def __init__(self) -> None: ...
    def wrap_model_call(self, request: ModelRequest[Any], handler: Callable[[ModelRequest[Any]], ModelResponse[Any]]) -> ModelResponse[Any]: ...
    async def awrap_model_call(
        self, request: ModelRequest[Any], handler: Callable[[ModelRequest[Any]], Awaitable[ModelResponse[Any]]]
    ) -> ModelResponse[Any]: ...
