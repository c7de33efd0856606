"""Shared pieces for the conversation-aid tests: a memory home and a scripted chat model."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest
from pydantic import Field
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel

from orvel.middleware import mnemo


@pytest.fixture
def projects_dir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """Points the memory module at a fresh settings directory under a temporary home."""
    orvel_dir = tmp_path / "home" / ".orvel"
    monkeypatch.setattr(mnemo, "ORVEL_DIR", orvel_dir)
    monkeypatch.setattr(mnemo, "PROJECTS_DIR", orvel_dir / "projects")
    return orvel_dir / "projects"


class ScriptedModel(GenericFakeChatModel):
    """Replays scripted replies and records what each model call was given."""

    seen: list[list[Any]] = Field(default_factory=list)
    bound_tools: list[Any] = Field(default_factory=list)

    def bind_tools(self, tools: Any, **kwargs: Any) -> ScriptedModel:
        self.bound_tools[:] = list(tools)
        return self

    def _generate(self, messages: Any, *args: Any, **kwargs: Any) -> Any:
        self.seen.append(list(messages))
        return super()._generate(messages, *args, **kwargs)


def scripted(*replies: Any) -> ScriptedModel:
    return ScriptedModel(messages=iter(replies))
