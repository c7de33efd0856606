"""What only GitLab does: nested project paths, the `oauth2` clone URL, and merge
requests over HTTP against a GitLab stand-in on loopback."""

from __future__ import annotations

import collections.abc
import inspect
import json
import shlex
import typing
import urllib.parse
from typing import Any

import httpx
import pytest
from langchain_core.messages import ToolMessage
from langgraph.types import Command

from orvel.middleware import github, gitlab
from repo_harness import TOKEN, GitLabStandIn, RepoSandbox, World, gitlab as gitlab_provider, run_tool

from ..conftest import closed_port_url

TARGET = "acme/platform/widget"
STATE = {"target_repository": TARGET, "head_branch": "brinwork/1", "base_branch": "develop"}


# --- module ------------------------------------------------------------------------


def test_module_defines_its_names_in_order() -> None:
    names = [n for n in vars(gitlab) if not n.startswith("__")]
    expected = ["asyncio", "logging", "quote", "uuid", "Awaitable", "Callable", "Any", "NotRequired", "cast",
                "urlquote", "httpx", "AgentMiddleware", "AgentState", "ModelRequest", "ModelResponse", "ToolRuntime",
                "ToolCallRequest", "ToolMessage", "BaseTool", "tool", "get_config", "Runtime", "Command",
                "SandboxBackendProtocol", "logger", "GITLAB_API_BASE", "GitLabState", "GITLAB_SYSTEM_PROMPT",
                "RepoPathGetter", "_git_commit_tool_generator", "_git_push_tool_generator",
                "_create_merge_request_tool_generator", "GitLabMiddleware"]
    assert [n for n in names if n in expected] == expected
    assert gitlab.quote is shlex.quote and gitlab.urlquote is urllib.parse.quote and gitlab.httpx is httpx
    assert gitlab.logger.name == "orvel.middleware.gitlab"
    assert gitlab.GITLAB_API_BASE == f"https://{gitlab.GITLAB_HOST}/api/v4" == "https://gitlab.com/api/v4"
    assert gitlab.RepoPathGetter == collections.abc.Callable[[str], tuple[str, str]]


def test_state_schema_matches_github() -> None:
    fields = ["target_repository", "base_branch", "head_branch", "pull_request_url", "code_pushed"]
    own = [k for k in gitlab.GitLabState.__annotations__ if k in fields]
    assert own == fields == [k for k in github.GitHubState.__annotations__ if k in fields]
    assert typing.get_type_hints(gitlab.GitLabState, include_extras=True) == typing.get_type_hints(
        github.GitHubState, include_extras=True)
    assert set(fields) <= gitlab.GitLabState.__optional_keys__
    assert "GitHubState" in gitlab.GitLabState.__doc__
    assert gitlab.GitLabMiddleware.state_schema is gitlab.GitLabState


def test_middleware_methods_and_tools() -> None:
    methods = [n for n, v in vars(gitlab.GitLabMiddleware).items() if callable(v) and not isinstance(v, type)]
    assert methods == ["__init__", "_generate_branch_name", "_get_repo_path", "_clone_repository",
                       "_setup_repository", "_restore_repository", "_get_gitlab_token", "_is_active_provider",
                       "_repo_exists_in_sandbox", "before_agent", "abefore_agent", "wrap_model_call",
                       "awrap_model_call", "wrap_tool_call", "awrap_tool_call"]
    doc = gitlab.GitLabMiddleware._get_repo_path.__doc__
    assert doc.startswith("Compute the local path for a repository.\n\nReturns (repo_path, repo_name).\n")
    assert '"group/subgroup/repo"' in doc
    middleware = gitlab.GitLabMiddleware(object())
    assert [t.name for t in middleware.tools] == ["git_commit", "git_push", "create_merge_request"]
    tool = middleware.tools[2]
    assert tool.description == (
        "Create a GitLab merge request with a custom title and description. Use this after pushing changes to "
        "create a merge request. Returns existing MR URL if one already exists for this thread."
    )
    assert list(tool.tool_call_schema.model_json_schema()["properties"]) == ["title", "description"]
    builder = gitlab._create_merge_request_tool_generator
    assert builder.__doc__ == "Generate the create_merge_request tool."
    assert str(inspect.signature(builder)) == "(get_gitlab_token: 'Callable[[], str]') -> 'BaseTool'"
    assert str(inspect.signature(tool.func)) == (
        "(title: 'str', description: 'str', runtime: 'ToolRuntime[None, GitLabState]') -> 'str | Command'"
    )


def test_merge_request_tool_gets_the_bound_token_getter(monkeypatch: pytest.MonkeyPatch) -> None:
    seen: list[Any] = []
    monkeypatch.setattr(gitlab, "_create_merge_request_tool_generator", lambda *args: seen.append(args) or "mr")
    middleware = gitlab.GitLabMiddleware(object())
    assert middleware.tools[2] == "mr" and seen == [(middleware._get_gitlab_token,)]


@pytest.mark.parametrize("target, expected", [
    ("acme/platform/widget", ("/home/user/widget", "widget")),
    ("group/subgroup/team/repo", ("/home/user/repo", "repo")),
    ("widget", ("/home/user/widget", "widget")),
    ("acme/", ("/home/user/", "")),
])
def test_repo_path_takes_the_last_segment(target: str, expected: tuple[str, str]) -> None:
    assert gitlab.GitLabMiddleware(object())._get_repo_path(target) == expected


# --- lifecycle: what differs from GitHub -------------------------------------------------


def test_nested_project_is_cloned_through_its_oauth2_url_without_any_login(
    world: World, sandbox: RepoSandbox, run_config: Any
) -> None:
    token = "gl pat'x"
    run_config(gitlab, {"git_provider": "GITLAB", "gitlab_token": token})
    bare = world.remote(gitlab_provider().clone_url(token))
    branch = gitlab.GitLabMiddleware(sandbox).before_agent({"target_repository": TARGET}, None)["head_branch"]
    url = "https://oauth2:gl%20pat%27x@gitlab.com/acme/platform/widget.git"
    assert sandbox.commands[0] == f"git clone {shlex.quote(url)} /home/user/widget"
    assert not any("gh " in c for c in sandbox.commands) and world.gh_calls() == []
    assert branch in world.branches(bare)


def test_host_and_bot_address_are_settings(
    world: World, sandbox: RepoSandbox, run_config: Any, monkeypatch: pytest.MonkeyPatch
) -> None:
    run_config(gitlab, {"git_provider": "GITLAB", "gitlab_token": TOKEN})
    monkeypatch.setattr(gitlab, "GITLAB_HOST", "gitlab.corp.example")
    monkeypatch.setattr(gitlab, "GIT_BOT_EMAIL", "bot@corp.example")
    world.remote(f"https://oauth2:{TOKEN}@gitlab.corp.example/acme/platform/widget.git")
    gitlab.GitLabMiddleware(sandbox).before_agent({"target_repository": TARGET}, None)
    assert sandbox.commands[1] == 'git config user.email "bot@corp.example"'


def test_hostile_project_path_is_data_to_the_shell(
    world: World, sandbox: RepoSandbox, run_config: Any, hostile: tuple[str, str]
) -> None:
    text, _ = hostile
    run_config(gitlab, {"git_provider": "GITLAB", "gitlab_token": TOKEN})
    target = "acme/" + text
    middleware = gitlab.GitLabMiddleware(sandbox)
    with pytest.raises(Exception, match="^Clone failed: "):
        middleware.before_agent({"target_repository": target}, None)
    assert middleware._repo_exists_in_sandbox(target) is False
    commit = middleware.tools[0]
    assert run_tool(commit, {"target_repository": target}, message="m").startswith("Error staging changes: ")


# --- merge requests --------------------------------------------------------------------


class TokenGetter:
    def __init__(self, token: str | Exception = TOKEN) -> None:
        self.token, self.calls = token, 0

    def __call__(self) -> str:
        self.calls += 1
        if isinstance(self.token, Exception):
            raise self.token
        return self.token


def merge_request(state: dict[str, Any], getter: Any = None, **args: Any) -> Any:
    tool = gitlab._create_merge_request_tool_generator(getter or TokenGetter())
    return run_tool(tool, state, **{"title": "Add login form", "description": "Adds the form.", **args})


@pytest.mark.parametrize("status", [201, 200])
def test_merge_request_is_posted_and_recorded(server: GitLabStandIn, status: int) -> None:
    server.reply(status, {"iid": 7, "web_url": "https://gitlab.com/acme/platform/widget/-/merge_requests/7"})
    result = merge_request(STATE)

    [exchange] = server.requests
    assert exchange.method == "POST"
    assert exchange.path == "/api/v4/projects/acme%2Fplatform%2Fwidget/merge_requests"
    names = [k.lower() for k, _ in exchange.headers]
    headers = {k.lower(): v for k, v in exchange.headers}
    assert headers["authorization"] == f"Bearer {TOKEN}" and headers["content-type"] == "application/json"
    assert names.index("authorization") < names.index("content-type")
    body = json.loads(exchange.body, object_pairs_hook=list)
    assert body == [("source_branch", "brinwork/1"), ("target_branch", "develop"),
                    ("title", "Add login form"), ("description", "Adds the form.")]

    assert isinstance(result, Command)
    url = "https://gitlab.com/acme/platform/widget/-/merge_requests/7"
    assert list(result.update) == ["pull_request_url", "messages"]
    assert result.update["pull_request_url"] == url
    [message] = result.update["messages"]
    assert isinstance(message, ToolMessage) and message.tool_call_id == "call-1"
    assert message.content == f"Created merge request: {url}"


@pytest.mark.parametrize("base", [None, "", "absent"])
def test_target_branch_defaults_to_main(server: GitLabStandIn, base: str | None) -> None:
    state = {k: v for k, v in STATE.items() if k != "base_branch"}
    if base != "absent":
        state["base_branch"] = base
    merge_request(state)
    assert json.loads(server.requests[0].body)["target_branch"] == "main"


def test_project_path_is_one_encoded_segment_and_texts_are_json(
    server: GitLabStandIn, hostile: tuple[str, str]
) -> None:
    text, _ = hostile
    merge_request({**STATE, "target_repository": "ächme group/sub/wïdget"}, title=text, description=text)
    assert server.requests[0].path == "/api/v4/projects/%C3%A4chme%20group%2Fsub%2Fw%C3%AFdget/merge_requests"
    body = json.loads(server.requests[0].body)
    assert body["title"] == text and body["description"] == text


def test_success_without_web_url_records_the_empty_text(server: GitLabStandIn) -> None:
    server.reply(201, {"iid": 7})
    result = merge_request(STATE)
    assert result.update["pull_request_url"] == ""
    assert result.update["messages"][0].content == "Created merge request: "


@pytest.mark.parametrize("status, body, expected", [
    (401, {"message": "401 Unauthorized"}, "401 Unauthorized"),
    (409, {"message": ["Another open merge request already exists for this source branch: !6"]},
     "['Another open merge request already exists for this source branch: !6']"),
    (500, b'{"error": "boom"}', '{"error": "boom"}'),
])
def test_refused_merge_request_reports_the_message(
    server: GitLabStandIn, status: int, body: Any, expected: str
) -> None:
    server.reply(status, body)
    assert merge_request(STATE) == f"Failed to create merge request: {expected}"


@pytest.mark.parametrize("status, body, content_type, expected", [
    (502, b"<html><body>502 Bad Gateway</body></html>", "text/html", "<html><body>502 Bad Gateway</body></html>"),
    (401, b"401 Unauthorized", "text/plain", "401 Unauthorized"),
    (500, b"[1]", "application/json", "[1]"),
    (500, b"null", "application/json", "null"),
    (502, f"<p>Bearer {TOKEN}</p>".encode(), "text/html", "<p>Bearer ***</p>"),
    # A success status with a body that is no JSON object is no merge request either.
    (201, b"<html>Welcome</html>", "text/html", "<html>Welcome</html>"),
    (201, b"[1]", "application/json", "[1]"),
    (200, b"null", "application/json", "null"),
    (201, b"", "application/json", ""),
])
def test_reply_that_is_no_json_object_is_reported_as_its_text(
    server: GitLabStandIn, status: int, body: bytes, content_type: str, expected: str
) -> None:
    server.reply(status, body, content_type)
    # Text alone, no Command: nothing is recorded.
    assert merge_request(STATE) == f"Failed to create merge request: {expected}"


def test_refused_connection_is_reported(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(gitlab, "GITLAB_API_BASE", closed_port_url() + "/api/v4")
    result = merge_request(STATE)
    assert result.startswith("Failed to create merge request: ")
    assert "refused" in result.lower()


def test_post_is_looked_up_through_the_module_with_its_call_form(monkeypatch: pytest.MonkeyPatch) -> None:
    calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []

    class Reply:
        status_code = 201
        text = ""

        def json(self) -> dict[str, str]:
            return {"web_url": "u"}

    class FakeHttpx:
        RequestError = httpx.RequestError

        @staticmethod
        def post(*args: Any, **kwargs: Any) -> Reply:
            calls.append((args, kwargs))
            return Reply()

    monkeypatch.setattr(gitlab, "httpx", FakeHttpx)
    monkeypatch.setattr(gitlab, "GITLAB_API_BASE", "https://gl.example/api/v4")
    merge_request(STATE)
    [(args, kwargs)] = calls
    assert args == ("https://gl.example/api/v4/projects/acme%2Fplatform%2Fwidget/merge_requests",)
    assert list(kwargs) == ["headers", "json", "timeout"] and kwargs["timeout"] == 30


def test_missing_token_answers_without_a_request(server: GitLabStandIn, run_config: Any) -> None:
    run_config(gitlab, {"git_provider": "GITLAB"})
    tool = gitlab.GitLabMiddleware(object()).tools[2]
    assert run_tool(tool, STATE, title="t", description="d") == "Error: GitLab token not configured."
    assert merge_request(STATE, TokenGetter(ValueError("vault sealed"))) == "Error: vault sealed"
    assert server.requests == []


def test_existing_merge_request_is_answered_without_token_or_request(server: GitLabStandIn) -> None:
    getter = TokenGetter()
    result = merge_request({**STATE, "pull_request_url": "https://gl/mr/1"}, getter)
    assert result == "Merge request already exists: https://gl/mr/1"
    assert getter.calls == 0 and server.requests == []


@pytest.mark.parametrize("state", [{"target_repository": TARGET, "pull_request_url": "https://gl/mr/1"},
                                   {"head_branch": "b"}, {"target_repository": TARGET, "head_branch": ""}])
def test_merge_request_needs_repository_and_branch_first(server: GitLabStandIn, state: dict[str, Any]) -> None:
    getter = TokenGetter()
    assert merge_request(state, getter) == "Error: Repository or head_branch not configured"
    assert getter.calls == 0 and server.requests == []
