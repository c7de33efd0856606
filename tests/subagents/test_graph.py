"""The graph factory stand-in: which subagents its settings give the agent, and its model."""

from __future__ import annotations

import gc
from pathlib import Path
from typing import Any

import pytest

from orvel import graph
from orvel.clients.docrelay import DocrelayClient
from orvel.clients.tavily import TavilyClient
from orvel.clients.tavily_proxy import TavilyProxyClient
from orvel.middleware.subagents import SubAgentMiddleware

SETTINGS = ("ORVEL_MODEL", "ORVEL_WORKSPACE", "ORVEL_WEB_URL", "ORVEL_ACCESS_TOKEN", "TAVILY_API_KEY")


@pytest.fixture
def built(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> list[SubAgentMiddleware]:
    """Settings cleared, the workspace a temporary folder; collects the subagent middleware built."""
    for name in SETTINGS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("ORVEL_WORKSPACE", str(tmp_path))
    made: list[SubAgentMiddleware] = []

    class Recording(SubAgentMiddleware):
        def __init__(self, *args: Any, **kwargs: Any) -> None:
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(graph, "SubAgentMiddleware", Recording)
    return made


def clients_of(middleware: SubAgentMiddleware) -> dict[str, type | None]:
    """Each subagent with the type of the client its first tool is bound to."""
    found: dict[str, type | None] = {}
    for spec in middleware.subagents:
        found[spec.name] = None
        if spec.tools:
            # The tools show what they close over to the collector, as Python closures do.
            held = [o for o in gc.get_referents(spec.tools[0]) if isinstance(o, (TavilyClient, TavilyProxyClient, DocrelayClient))]
            found[spec.name] = type(held[0]) if held else None
    return found


@pytest.mark.parametrize(
    ("mode", "settings", "expected"),
    [
        ("web", {}, {"explore": None}),
        ("cli", {}, {"explore": None}),
        ("web", {"TAVILY_API_KEY": "tvly-key"}, {"research": TavilyClient, "explore": None}),
        ("cli", {"TAVILY_API_KEY": "tvly-key"}, {"explore": None}),
        ("web", {"ORVEL_WEB_URL": "https://app.example", "ORVEL_ACCESS_TOKEN": "tok"},
         {"docs": DocrelayClient, "explore": None}),
        ("cli", {"ORVEL_WEB_URL": "https://app.example", "ORVEL_ACCESS_TOKEN": "tok"},
         {"research": TavilyProxyClient, "docs": DocrelayClient, "explore": None}),
        ("cli", {"ORVEL_WEB_URL": "https://app.example"}, {"explore": None}),
    ],
)
def test_subagents_follow_the_settings(built, monkeypatch, mode: str, settings: dict[str, str], expected) -> None:
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    agent = graph.create_orvel_agent(checkpointer=None, mode=mode)
    (middleware,) = built
    assert clients_of(middleware) == expected
    assert sorted(agent.nodes["tools"].bound.tools_by_name) == [
        "_orvel_update_memory", "ask_user", "edit_file", "glob", "grep", "ls", "read_file", "reasoning", "task",
        "write_file",
    ]


def test_offline_model_without_a_setting_and_unknown_modes(built) -> None:
    agent = graph.create_orvel_agent(checkpointer=None, mode="web")
    reply = agent.invoke({"messages": [("user", "hi")]})["messages"][-1]
    assert reply.content == graph.OFFLINE_MODEL_REPLY and not reply.tool_calls
    with pytest.raises(ValueError, match="Unsupported mode: 'desktop'"):
        graph.create_orvel_agent(checkpointer=None, mode="desktop")


def test_model_setting_goes_to_init_chat_model(built, monkeypatch) -> None:
    names: list[str] = []

    def init_chat_model(name: str) -> Any:
        names.append(name)
        return graph.OfflineChatModel(reply="configured")

    monkeypatch.setattr(graph, "init_chat_model", init_chat_model)
    monkeypatch.setenv("ORVEL_MODEL", " openai:gpt-5 ")
    agent = graph.create_orvel_agent(checkpointer=None, mode="cli")
    assert names == ["openai:gpt-5"]
    assert agent.invoke({"messages": [("user", "hi")]})["messages"][-1].content == "configured"
