"""The garbage collector sees what C++ function bodies keep: every middleware is freed once
unreachable, also when its tools keep a bound method of the middleware itself."""

from __future__ import annotations

import gc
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
