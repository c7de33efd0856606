"""Fixtures shared by the shell and sandbox tests."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import pytest
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage, BaseMessage


class ScriptedModel(GenericFakeChatModel):
    """Replays scripted replies and keeps every prompt it was given."""

    prompts: list[list[BaseMessage]] = []

    def bind_tools(self, tools: Sequence[Any], **kwargs: Any) -> ScriptedModel:
        return self

    def _generate(self, messages: list[BaseMessage], *args: Any, **kwargs: Any) -> Any:
        self.prompts.append(list(messages))
        return super()._generate(messages, *args, **kwargs)


def tool_call(name: str, call_id: str, **args: Any) -> AIMessage:
    return AIMessage(content="", tool_calls=[{"name": name, "args": args, "id": call_id}])


@pytest.fixture
def scripted_model() -> Callable[..., ScriptedModel]:
    """Builds a model that answers with the given messages in turn."""

    def build(*replies: AIMessage | str) -> ScriptedModel:
        return ScriptedModel(messages=iter(replies), prompts=[])

    return build


@pytest.fixture
def call() -> Callable[..., AIMessage]:
    """Builds a reply that calls one tool."""
    return tool_call
