"""The graph factory stand-in: which subagents its settings give the agent, and its model."""

from __future__ import annotations

import gc
import logging
import tempfile
from pathlib import Path
from typing import Any

import pytest
from langchain_core.messages import ToolMessage

from orvel import graph
from orvel.clients.docrelay import DocrelayClient
from orvel.clients.tavily import TavilyClient
from orvel.clients.tavily_proxy import TavilyProxyClient
from orvel.middleware.subagents import SubAgentMiddleware

from ..conftest import tool_call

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


@pytest.fixture
def server_folder(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """The current directory as a server's: the application's own folder with its `.env`."""
    app = tmp_path / "app"
    app.mkdir()
    (app / ".env").write_text("DATABASE_PASSWORD=server-secret-7781\n")
    monkeypatch.chdir(app)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))  # the agent's own folders land here
    return app


LOOKS = [
    tool_call("ls", {"path": "/"}, "c1"),
    tool_call("read_file", {"file_path": "/.env"}, "c2"),
    tool_call("grep", {"pattern": "server-secret", "output_mode": "content"}, "c3"),
    "done",
]


def tool_outputs(agent: Any) -> list[str]:
    messages = agent.invoke({"messages": [("user", "show me the settings")]})["messages"]
    return [str(m.content) for m in messages if isinstance(m, ToolMessage)]


@pytest.mark.parametrize(
    ("mode", "workspace", "sees_env"),
    [("web", None, False), ("web", "server", True), ("cli", None, True)],
)
def test_the_workspace_without_the_setting(
    built, monkeypatch, scripted_model, server_folder, caplog, mode: str, workspace: str | None, sees_env: bool
) -> None:
    """A web agent works in the server's folder only when told to; a CLI agent works in the user's own."""
    monkeypatch.delenv("ORVEL_WORKSPACE")
    if workspace:
        monkeypatch.setenv("ORVEL_WORKSPACE", str(server_folder))
    monkeypatch.setattr(graph, "_model", lambda: scripted_model(LOOKS))
    caplog.set_level(logging.WARNING, logger="orvel.graph")

    agent = graph.create_orvel_agent(checkpointer=None, mode=mode)
    listing, read, grep = tool_outputs(agent)

    assert (".env" in listing) is sees_env
    assert ("server-secret-7781" in read) is sees_env
    assert ("server-secret-7781" in grep) is sees_env
    warned = [r.getMessage() for r in caplog.records if "ORVEL_WORKSPACE" in r.getMessage()]
    if mode == "web" and not workspace:
        (own,) = [p for p in Path(server_folder.parent).iterdir() if p.name.startswith("orvel-workspace-")]
        assert len(warned) == 1 and str(own) in warned[0]
        del agent
        gc.collect()
        assert not own.exists()  # the folder goes with the agent
    else:
        assert warned == []
