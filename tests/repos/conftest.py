"""Fixtures of the GitHub and GitLab suites; the harness itself is `repo_harness`."""

from __future__ import annotations

import sys
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from pytest_httpserver import HTTPServer

from orvel.middleware import gitlab as gitlab_module

sys.path.insert(0, str(Path(__file__).parent))

from repo_harness import (  # noqa: E402
    TOKEN,
    GitLabStandIn,
    Provider,
    RepoSandbox,
    World,
    github,
    gitlab,
    namespaces_work,
)


@pytest.fixture(scope="session")
def namespaces() -> None:
    if not namespaces_work():
        pytest.skip("user and mount namespaces (unshare) are not available here")


@pytest.fixture
def world(namespaces: None, tmp_path: Path) -> World:
    return World(tmp_path.resolve())


@pytest.fixture
def sandbox(world: World) -> RepoSandbox:
    return RepoSandbox(world)


@pytest.fixture
def run_config(monkeypatch: pytest.MonkeyPatch) -> Callable[[Any, dict[str, Any]], None]:
    """Makes `module.get_config()` answer {"configurable": values}, as inside a run."""

    def configure(module: Any, values: dict[str, Any]) -> None:
        monkeypatch.setattr(module, "get_config", lambda: {"configurable": dict(values)})

    return configure


@pytest.fixture
def hostile(world: World) -> Iterator[tuple[str, str]]:
    """A text that leaves a file named "pwned" wherever a shell reads it as code."""
    text = "x'; touch pwned; echo \"$(touch pwned)\" `touch pwned`; ' $HOME \\ \"\n-z"
    yield text, "pwned"
    assert not list(world.root.rglob("pwned")), "a hostile value was run by the shell"


@pytest.fixture(params=["github", "gitlab"])
def provider(request: pytest.FixtureRequest) -> Provider:
    return github() if request.param == "github" else gitlab()


@pytest.fixture
def active(provider: Provider, run_config: Callable[[Any, dict[str, Any]], None]) -> Provider:
    """The provider, named by the run configuration with a token."""
    run_config(provider.module, {"git_provider": provider.git_provider, provider.token_key: TOKEN})
    return provider


@pytest.fixture
def server(httpserver: HTTPServer, monkeypatch: pytest.MonkeyPatch) -> GitLabStandIn:
    """The GitLab REST API on loopback; the module's GITLAB_API_BASE points at it."""
    stand_in = GitLabStandIn(httpserver, httpserver.url_for("/api/v4"))
    monkeypatch.setattr(gitlab_module, "GITLAB_API_BASE", stand_in.base)
    return stand_in
