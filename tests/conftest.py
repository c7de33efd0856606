"""Helpers shared by the test modules: a scripted chat model for real agent loops."""

from __future__ import annotations

from collections.abc import Callable, Iterable
from typing import Any

import pytest
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage, BaseMessage


class ScriptedModel(GenericFakeChatModel):
    """Replays scripted replies and records the messages each model call received
    and the tools it was last bound to."""

    seen: list[list[BaseMessage]] = []
    bound_tools: list[Any] = []

    def bind_tools(self, tools: Any, **kwargs: Any) -> ScriptedModel:
        self.bound_tools[:] = list(tools)
        return self

    def _generate(self, messages: list[BaseMessage], *args: Any, **kwargs: Any) -> Any:
        self.seen.append(list(messages))
        return super()._generate(messages, *args, **kwargs)


def tool_call(name: str, args: dict[str, Any], call_id: str | None = None) -> AIMessage:
    """A model reply that calls one tool."""
    return AIMessage(content="", tool_calls=[{"name": name, "args": args, "id": call_id or f"call-{name}"}])


@pytest.fixture
def scripted_model() -> Callable[[Iterable[AIMessage | str]], ScriptedModel]:
    """Builds a model that answers with the given replies, in order."""

    def make(replies: Iterable[AIMessage | str]) -> ScriptedModel:
        return ScriptedModel(messages=iter(list(replies)), seen=[])

    return make
