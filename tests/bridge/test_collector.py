"""The garbage collector sees what C++ function bodies keep: every middleware is freed once
unreachable, also when its tools keep a bound method of the middleware itself."""

from __future__ import annotations

import gc
import importlib
import sys
import weakref
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from langchain.agents import create_agent

from orvel.backends.filesystem import FilesystemBackend
from orvel.backends.kubernetes import KubernetesBackend
from orvel.middleware.askbox import AskboxMiddleware
from orvel.middleware.bash import BashMiddleware
from orvel.middleware.filesystem import FilesystemMiddleware
from orvel.middleware.github import GitHubMiddleware
from orvel.middleware.gitlab import GitLabMiddleware
from orvel.middleware.kubernetes import KubernetesSandboxMiddleware
from orvel.middleware.mnemo import MnemoMiddleware
from orvel.middleware.reasoning import ReasoningMiddleware

MIDDLEWARE: dict[str, Callable[[Path], Any]] = {
    "github": lambda tmp: GitHubMiddleware(KubernetesBackend()),
    "gitlab": lambda tmp: GitLabMiddleware(KubernetesBackend()),
    "filesystem": lambda tmp: FilesystemMiddleware(FilesystemBackend(root_dir=str(tmp))),
    "bash-local": lambda tmp: BashMiddleware(),
    "bash-sandbox": lambda tmp: BashMiddleware(KubernetesBackend()),
    "kubernetes": lambda tmp: KubernetesSandboxMiddleware(KubernetesBackend()),
    "mnemo": lambda tmp: MnemoMiddleware(cwd=str(tmp)),
    "askbox": lambda tmp: AskboxMiddleware(),
    "reasoning": lambda tmp: ReasoningMiddleware(),
}


@pytest.mark.parametrize("built", [False, True], ids=["alone", "in-agent"])
@pytest.mark.parametrize("name", list(MIDDLEWARE))
def test_unreachable_middleware_is_freed(name: str, built: bool, tmp_path: Path, scripted_model: Any) -> None:
    middleware = MIDDLEWARE[name](tmp_path)
    alive = weakref.ref(middleware)
    if built:
        agent = create_agent(scripted_model(["done"]), tools=[], middleware=[middleware])
        if name != "kubernetes":  # its run would ask a cluster for a pod
            assert agent.invoke({"messages": [("user", "hi")]})["messages"][-1].content == "done"
        del agent
    del middleware
    gc.collect()
    assert alive() is None


def test_many_repository_middlewares_do_not_pile_up() -> None:
    refs = [weakref.ref(cls(KubernetesBackend())) for cls in (GitHubMiddleware, GitLabMiddleware) for _ in range(50)]
    gc.collect()
    assert sum(r() is not None for r in refs) == 0


@pytest.mark.parametrize("cls", [GitHubMiddleware, GitLabMiddleware])
def test_tool_functions_show_what_they_keep(cls: type) -> None:
    backend = KubernetesBackend()
    middleware = cls(backend)
    for tool in middleware.tools:
        kept = gc.get_referents(tool.func)
        # The bound method that leads back to the middleware is what closes the cycle.
        assert any(getattr(k, "__self__", None) is middleware for k in kept), tool.name
        if tool.name != "create_merge_request":
            assert sum(k is backend for k in kept) == 1, tool.name


# --- module namespaces ---------------------------------------------------------------------

# The modules whose body runs again when they are imported anew.
REIMPORTED = ["orvel.subagents.scout", "orvel.subagents.librarian", "orvel.subagents.pathfinder", "orvel.agents"]


class Canary:
    pass


class SearchClient:
    """Answers every web and documentation search call."""

    def __getattr__(self, name: str) -> Callable[..., Any]:
        return lambda *args: {"called": name, "args": list(args)}


def use(module: Any) -> list[Any]:
    """Calls the module's factory and every tool it gives; returns the tools."""
    if module.__name__.endswith("scout"):
        tools = module.get_research_subagent(SearchClient()).tools
        results = [tools[0]("q"), tools[1](["u"]), tools[2]("q"), tools[3]("q")]
    elif module.__name__.endswith("librarian"):
        tools = module.get_docs_subagent(SearchClient()).tools
        results = [tools[0](), tools[1]("q")]
    elif module.__name__.endswith("pathfinder"):
        tools, results = [], [module.get_explore_subagent()]
    else:
        tools = []
        results = [module.orvel_web_agent.invoke({"messages": [("user", "hi")]})["messages"][-1]]
    assert all(results)
    return tools


def load_with_canary(name: str) -> tuple[Any, weakref.ref[Canary]]:
    module = importlib.import_module(name)
    canary = Canary()
    module.__dict__["canary"] = canary
    return module, weakref.ref(canary)


def import_anew(name: str) -> Any:
    del sys.modules[name]
    return importlib.import_module(name)


@pytest.mark.parametrize("used", [False, True], ids=["loaded", "used"])
@pytest.mark.parametrize("name", REIMPORTED)
def test_a_replaced_module_namespace_is_freed(name: str, used: bool, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delitem(sys.modules, name, raising=False)  # a module other tests use comes back afterwards
    for setting in ("ORVEL_MODEL", "TAVILY_API_KEY", "ORVEL_WEB_URL", "ORVEL_ACCESS_TOKEN"):
        monkeypatch.delenv(setting, raising=False)  # the web agent builds offline
    old, canary = load_with_canary(name)
    if used:
        use(old)
    del old
    new = import_anew(name)
    gc.collect()
    assert canary() is None
    assert "canary" not in new.__dict__


@pytest.mark.parametrize("name", ["orvel.subagents.scout", "orvel.subagents.librarian"])
def test_tools_of_a_replaced_module_keep_its_namespace_and_work(name: str, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delitem(sys.modules, name, raising=False)
    old, canary = load_with_canary(name)
    tools = use(old)
    del old
    import_anew(name)
    gc.collect()
    assert canary() is not None
    assert all(tool.__globals__["canary"] is canary() for tool in tools)
    assert use(sys.modules[name])  # the new module works beside them
    assert tools[-1]("q") == {"called": tools[-1].__name__, "args": ["q", *tools[-1].__defaults__]}
    del tools
    gc.collect()
    assert canary() is None


MODULES = [
    "orvel.middleware.filesystem", "orvel.middleware.bash", "orvel.backends.e2b", "orvel.middleware.kubernetes",
    "orvel.middleware.github", "orvel.middleware.gitlab", "orvel.middleware.mnemo", "orvel.middleware.askbox",
    "orvel.middleware.reasoning", "orvel.clients.tavily", "orvel.clients.docrelay", "orvel.subagents.scout",
    "orvel.subagents.librarian", "orvel.subagents.pathfinder", "orvel.databases.connections",
    "orvel.databases.bigquery", "orvel.databases.snowflake", "orvel.databases.postgres",
]


def unseen_references(namespace: dict[str, Any]) -> int:
    """References to `namespace` held by nothing the collector can see, besides this call's own."""
    gc.collect()
    return sys.getrefcount(namespace) - 1 - len(gc.get_referrers(namespace))


@pytest.mark.parametrize("name", MODULES)
def test_every_reference_to_a_module_namespace_is_seen_by_the_collector(name: str) -> None:
    # Whether or not a module's body runs again on import: what keeps its namespace must be
    # visible, or a cycle through it could never be freed. A Python module is the yardstick.
    baseline = unseen_references(vars(importlib.import_module("orvel.backends.protocol")))
    unseen = unseen_references(vars(importlib.import_module(name)))
    assert unseen == baseline
