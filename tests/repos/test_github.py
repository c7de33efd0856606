"""What only GitHub does: owner/name repositories, the `gh` login and pull requests."""

from __future__ import annotations

import collections.abc
import inspect
import json
import re
import typing
from typing import Any

import pytest
from langchain.agents.middleware.types import OmitFromInput
from langchain_core.messages import ToolMessage
from langgraph.types import Command

from orvel.middleware import github
from repo_harness import TOKEN, Handler, RepoSandbox, World, github as github_provider, model_request, run_tool

TARGET = "acme/widget"


@pytest.fixture
def configured(run_config: Any) -> None:
    run_config(github, {"git_provider": "GITHUB", "github_token": TOKEN})


def tools(sandbox: Any) -> dict[str, Any]:
    return {t.name: t for t in github.GitHubMiddleware(sandbox).tools}


# --- module ------------------------------------------------------------------------


def test_module_defines_its_names_in_order() -> None:
    names = [n for n in vars(github) if not n.startswith("__")]
    expected = ["asyncio", "logging", "quote", "uuid", "Awaitable", "Callable", "Any", "NotRequired", "cast",
                "AgentMiddleware", "AgentState", "ModelRequest", "ModelResponse", "ToolRuntime", "ToolCallRequest",
                "ToolMessage", "BaseTool", "tool", "get_config", "Runtime", "Command", "SandboxBackendProtocol",
                "logger", "GitHubState", "GITHUB_SYSTEM_PROMPT", "RepoPathGetter", "_git_commit_tool_generator",
                "_git_push_tool_generator", "_create_pull_request_tool_generator", "GitHubMiddleware"]
    assert [n for n in names if n in expected] == expected
    assert github.quote is __import__("shlex").quote
    assert github.logger.name == "orvel.middleware.github"
    assert github.RepoPathGetter == collections.abc.Callable[[str], tuple[str, str, str]]
    assert github.GITHUB_HOST == "github.com" and "@" in github.GIT_BOT_EMAIL


def test_state_schema() -> None:
    hints = typing.get_type_hints(github.GitHubState, include_extras=True)
    fields = ["target_repository", "base_branch", "head_branch", "pull_request_url", "code_pushed"]
    assert [k for k in github.GitHubState.__annotations__ if k in fields] == fields
    assert hints["target_repository"] == hints["base_branch"] == typing.NotRequired[str]
    # What the middleware and its tools write cannot come from a run's input.
    assert hints["head_branch"] == typing.NotRequired[typing.Annotated[str, OmitFromInput]]
    assert hints["pull_request_url"] == typing.NotRequired[typing.Annotated[str | None, OmitFromInput]]
    assert hints["code_pushed"] == typing.NotRequired[typing.Annotated[bool, OmitFromInput]]
    assert set(fields) <= github.GitHubState.__optional_keys__
    assert github.GitHubMiddleware.state_schema is github.GitHubState
    assert github.GitHubMiddleware.__doc__ is None


def test_middleware_methods_and_tools(sandbox: RepoSandbox) -> None:
    methods = [n for n, v in vars(github.GitHubMiddleware).items() if callable(v) and not isinstance(v, type)]
    assert methods == ["__init__", "_generate_branch_name", "_get_repo_path", "_clone_repository",
                       "_setup_repository", "_restore_repository", "_get_github_token", "_is_active_provider",
                       "_repo_exists_in_sandbox", "before_agent", "abefore_agent", "wrap_model_call",
                       "awrap_model_call", "wrap_tool_call", "awrap_tool_call"]
    sig = inspect.signature(github.GitHubMiddleware._restore_repository)
    assert list(sig.parameters) == ["self", "target_repo", "head_branch", "github_token"]
    assert inspect.iscoroutinefunction(github.GitHubMiddleware.abefore_agent)
    middleware = github.GitHubMiddleware(sandbox)
    assert middleware.backend is sandbox
    assert [t.name for t in middleware.tools] == ["git_commit", "git_push", "create_pull_request"]
    assert middleware.tools[2].description == (
        "Create a pull request with a custom title and body. Use this if you need more control over PR content "
        "than git_push provides. Returns existing PR URL if one already exists for this thread."
    )
    schema = middleware.tools[2].tool_call_schema.model_json_schema()["properties"]
    assert list(schema) == ["title", "body"]
    assert sandbox.calls == []


def test_builders_are_looked_up_and_called_with_the_bound_path_getter(monkeypatch: pytest.MonkeyPatch) -> None:
    seen: list[tuple[Any, ...]] = []
    for name in ("_git_commit_tool_generator", "_git_push_tool_generator", "_create_pull_request_tool_generator"):
        monkeypatch.setattr(github, name, lambda *args, _n=name: seen.append((_n, *args)) or _n)
    backend = object()
    middleware = github.GitHubMiddleware(backend)
    assert middleware.tools == ["_git_commit_tool_generator", "_git_push_tool_generator",
                                "_create_pull_request_tool_generator"]
    for _, got_backend, getter in seen:
        assert got_backend is backend and getter == middleware._get_repo_path


@pytest.mark.parametrize("target, expected", [("octo/widget", ("/home/user/widget", "octo", "widget")),
                                              ("/widget", ("/home/user/widget", "", "widget"))])
def test_repo_path(target: str, expected: tuple[str, str, str]) -> None:
    assert github.GitHubMiddleware(object())._get_repo_path(target) == expected


# --- malformed repositories ----------------------------------------------------------


@pytest.mark.parametrize("target", ["widget", "a/b/c", "acme/widget/"])
def test_malformed_repository_raises_before_any_command(
    sandbox: RepoSandbox, configured: None, target: str
) -> None:
    message = f"Invalid repository format: {target}"
    middleware = github.GitHubMiddleware(sandbox)
    by_name = {t.name: t for t in middleware.tools}
    full = {"target_repository": target, "head_branch": "b"}
    calls = [
        lambda: middleware.before_agent({"target_repository": target}, None),
        lambda: middleware.before_agent(full, None),
        lambda: run_tool(by_name["git_commit"], full, message="m"),
        lambda: run_tool(by_name["git_push"], full),
        lambda: run_tool(by_name["create_pull_request"], full, title="t", body="b"),
        lambda: middleware.wrap_model_call(model_request(full), Handler()),
    ]
    for call in calls:
        with pytest.raises(Exception) as err:
            call()
        assert type(err.value) is Exception and str(err.value) == message
    assert sandbox.calls == []


# --- the gh login ------------------------------------------------------------------------


def test_gh_login_gets_the_token_on_stdin_in_the_sandbox_home(
    world: World, sandbox: RepoSandbox, run_config: Any
) -> None:
    token = "to ken'with\"quotes"
    run_config(github, {"git_provider": "GITHUB", "github_token": token})
    world.remote(github_provider().clone_url(token))
    github.GitHubMiddleware(sandbox).before_agent({"target_repository": TARGET}, None)
    assert sandbox.commands[0] == "echo 'to ken'\"'\"'with\"quotes' | gh auth login --with-token"
    # Percent-encoded inside the URL, which then needs no shell quoting of its own.
    url = "https://x-access-token:to%20ken%27with%22quotes@github.com/acme/widget.git"
    assert sandbox.commands[1] == f"git clone {url} /home/user/widget"
    assert world.gh_calls() == [{"args": ["auth", "login", "--with-token"], "cwd": "/home/user", "stdin": token + "\n"}]


def test_host_and_bot_address_are_settings(
    world: World, sandbox: RepoSandbox, configured: None, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(github, "GITHUB_HOST", "git.corp.example")
    monkeypatch.setattr(github, "GIT_BOT_EMAIL", "bot@corp.example")
    world.remote(f"https://x-access-token:{TOKEN}@git.corp.example/acme/widget.git")
    github.GitHubMiddleware(sandbox).before_agent({"target_repository": TARGET}, None)
    clone = world.in_home("/home/user/widget")
    assert world.git_host("-C", str(clone), "config", "user.email").strip() == "bot@corp.example"


def test_hostile_repository_name_is_data_to_the_shell(
    world: World, sandbox: RepoSandbox, configured: None, hostile: tuple[str, str]
) -> None:
    text, _ = hostile
    with pytest.raises(Exception, match="^Clone failed: "):
        github.GitHubMiddleware(sandbox).before_agent({"target_repository": "acme/" + text}, None)
    middleware = github.GitHubMiddleware(sandbox)
    assert middleware._repo_exists_in_sandbox("acme/" + text) is False


# --- pull requests ----------------------------------------------------------------------


@pytest.fixture
def thread(world: World, sandbox: RepoSandbox, configured: None) -> dict[str, Any]:
    world.remote(github_provider().clone_url(TOKEN))
    branch = github.GitHubMiddleware(sandbox).before_agent({"target_repository": TARGET}, None)["head_branch"]
    sandbox.calls.clear()
    return {"target_repository": TARGET, "head_branch": branch}


@pytest.mark.parametrize("base", [None, "", "develop"])
def test_pull_request_is_created_with_gh_and_recorded(
    world: World, sandbox: RepoSandbox, thread: dict[str, Any], base: str | None
) -> None:
    state = {**thread, "base_branch": base}
    result = run_tool(tools(sandbox)["create_pull_request"], state, title="Add login form", body="Adds the form.")

    branch = thread["head_branch"]
    flag = "--base develop " if base else ""
    assert sandbox.commands == [
        f"cd /home/user/widget && gh pr create --title 'Add login form' --body 'Adds the form.' {flag}--head {branch}"
    ]
    args = ["pr", "create", "--title", "Add login form", "--body", "Adds the form."]
    args += ["--base", "develop"] if base else []
    assert world.gh_calls()[-1] == {"args": [*args, "--head", branch], "cwd": "/home/user/widget"}
    assert isinstance(result, Command)
    url = "https://github.example/acme/widget/pull/7"
    assert list(result.update) == ["pull_request_url", "messages"]
    assert result.update["pull_request_url"] == url
    [message] = result.update["messages"]
    assert isinstance(message, ToolMessage)
    assert message.content == f"Created PR: {url}" and message.tool_call_id == "call-1"


URL = "https://github.example/acme/widget/pull/7"


@pytest.mark.parametrize("stdout, stderr, recorded", [
    (f"{URL}\n", "Warning: 1 uncommitted change\n", URL),
    ("", f"Warning: 2 uncommitted changes\nCreating pull request for work into main\n\n{URL}\n", URL),
    (f"  {URL}\r\n", "", URL),
    ("http://ghe.internal/acme/widget/pull/7\n", "Warning: 1 uncommitted change\n",
     "http://ghe.internal/acme/widget/pull/7"),
    (f"https://github.example/acme/widget/pull/6\n{URL}\n", "", URL),
    # No line is an address: the whole output, as it came.
    ("created pull request 7\n", "", "created pull request 7"),
])
def test_pull_request_address_is_the_last_url_line(
    world: World, sandbox: RepoSandbox, thread: dict[str, Any], stdout: str, stderr: str, recorded: str
) -> None:
    (world.root / "gh-says.json").write_text(json.dumps({"stdout": stdout, "stderr": stderr}))
    result = run_tool(tools(sandbox)["create_pull_request"], thread, title="t", body="b")
    assert result.update["pull_request_url"] == recorded
    assert result.update["messages"][0].content == f"Created PR: {recorded}"


def test_hostile_title_body_and_branch_reach_gh_as_single_words(
    world: World, sandbox: RepoSandbox, thread: dict[str, Any], hostile: tuple[str, str]
) -> None:
    text, _ = hostile
    branch = "x'$(touch${IFS}pwned)`touch${IFS}pwned`\"'"  # a name git accepts
    state = {**thread, "head_branch": branch, "base_branch": branch}
    run_tool(tools(sandbox)["create_pull_request"], state, title=text, body=text + "\nmore")
    assert world.gh_calls()[-1]["args"] == ["pr", "create", "--title", text, "--body", text + "\nmore",
                                            "--base", branch, "--head", branch]


def test_existing_pull_request_is_answered_without_a_command(sandbox: RepoSandbox, thread: dict[str, Any]) -> None:
    state = {**thread, "pull_request_url": "https://github.example/acme/widget/pull/3"}
    result = run_tool(tools(sandbox)["create_pull_request"], state, title="t", body="b")
    assert result == "PR already exists: https://github.example/acme/widget/pull/3"
    assert sandbox.calls == []


@pytest.mark.parametrize("state", [{"target_repository": TARGET, "pull_request_url": "https://x/1"},
                                   {"head_branch": "b"}, {"target_repository": "", "head_branch": "b"}])
def test_pull_request_needs_repository_and_branch_first(sandbox: RepoSandbox, state: dict[str, Any]) -> None:
    result = run_tool(tools(sandbox)["create_pull_request"], state, title="t", body="b")
    assert result == "Error: Repository or head_branch not configured"
    assert sandbox.calls == []


def test_failed_pull_request_is_text_and_records_nothing(
    world: World, sandbox: RepoSandbox, thread: dict[str, Any]
) -> None:
    (world.root / "gh-fails").touch()
    tool = tools(sandbox)["create_pull_request"]
    result = run_tool(tool, thread, title="t", body="b")
    assert result == "Failed to create PR: pull request create failed: GraphQL: No commits between main and work\n"
    (world.root / "gh-fails").unlink()
    assert isinstance(run_tool(tool, thread, title="t", body="b"), Command)


def test_pull_request_tool_surface() -> None:
    builder = github._create_pull_request_tool_generator
    assert builder.__doc__ == "Generate the create_pull_request tool."
    assert str(inspect.signature(builder)) == (
        "(backend: 'SandboxBackendProtocol', get_repo_path: 'RepoPathGetter') -> 'BaseTool'"
    )
    tool = builder(object(), lambda t: ("/p", "o", "n"))
    assert str(inspect.signature(tool.func)) == (
        "(title: 'str', body: 'str', runtime: 'ToolRuntime[None, GitHubState]') -> 'str | Command'"
    )
    assert re.fullmatch(r"_create_pull_request_tool_generator\.<locals>\.create_pull_request", tool.func.__qualname__)
