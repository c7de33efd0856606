"""Reasoning-display middleware: the empty tool reply and the prompt section."""

from __future__ import annotations

import inspect
from types import SimpleNamespace

import pytest
from langchain.agents.middleware.types import AgentMiddleware, ModelRequest
from langchain_core.messages import ToolMessage

from orvel.middleware.reasoning import REASONING_PROMPT, ReasoningMiddleware, _create_reasoning_tool


def test_tool_returns_empty_message_for_the_call() -> None:
    tool = _create_reasoning_tool()
    message = tool.func("Checking the warehouse schema first.", SimpleNamespace(tool_call_id="call-3"))
    assert isinstance(message, ToolMessage)
    assert (message.content, message.tool_call_id) == ("", "call-3")
    assert "warehouse" not in repr(message)


def test_shapes() -> None:
    mw = ReasoningMiddleware()
    [tool] = mw.tools
    assert tool.name == "reasoning"
    assert tool.description == "Display a brief thought or status update to the user. Keep it concise (1-2 sentences)."
    assert list(tool.tool_call_schema.model_json_schema()["properties"]) == ["thought"]
    assert str(inspect.signature(tool.func)) == "(thought: 'str', runtime: 'ToolRuntime') -> 'ToolMessage'"
    assert ReasoningMiddleware().tools[0] is not tool
    assert issubclass(ReasoningMiddleware, AgentMiddleware)
    assert ReasoningMiddleware.__doc__ == "Middleware that provides a reasoning tool for the agent."
    assert list(vars(mw)) == ["tools"]
    assert str(inspect.signature(ReasoningMiddleware.awrap_model_call)) == (
        "(self, request: 'ModelRequest', handler: 'Callable[[ModelRequest], Awaitable[ModelResponse]]')"
        " -> 'ModelResponse'"
    )
    assert ReasoningMiddleware.before_agent is AgentMiddleware.before_agent


def test_prompt_section_text() -> None:
    assert len(REASONING_PROMPT) == 391
    assert REASONING_PROMPT.startswith("## Reasoning Tool\n\n")
    assert REASONING_PROMPT.endswith("Keep thoughts concise (1-2 sentences).")


@pytest.mark.parametrize(
    ("prompt", "expected"),
    [(None, "\n\n" + REASONING_PROMPT), ("", "\n\n" + REASONING_PROMPT), ("Base.", "Base.\n\n" + REASONING_PROMPT)],
)
@pytest.mark.asyncio
async def test_wrap_model_call_appends_section(prompt: str | None, expected: str) -> None:
    mw = ReasoningMiddleware()
    request = ModelRequest(model=None, messages=[], system_prompt=prompt, state={"messages": []})  # type: ignore[arg-type]
    seen: list[ModelRequest] = []
    assert mw.wrap_model_call(request, lambda r: seen.append(r) or "sync") == "sync"

    async def handler(r: ModelRequest) -> str:
        seen.append(r)
        return "async"

    assert await mw.awrap_model_call(request, handler) == "async"
    assert [r.system_prompt for r in seen] == [expected, expected]
    assert request.system_prompt == prompt
