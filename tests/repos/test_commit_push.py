"""The commit and push tools, for GitHub and GitLab alike, on a real clone in the sandbox."""

from __future__ import annotations

import re
import shutil
from typing import Any

import pytest
from langchain_core.messages import ToolMessage
from langgraph.types import Command

from repo_harness import TOKEN, Provider, RepoSandbox, World, run_tool


@pytest.fixture
def repo(active: Provider, world: World, sandbox: RepoSandbox) -> dict[str, Any]:
    """A thread whose work branch is set up, with the tools of its middleware."""
    bare = world.remote(active.clone_url(TOKEN))
    middleware = active.middleware(sandbox)
    branch = middleware.before_agent({"target_repository": active.target}, None)["head_branch"]
    sandbox.calls.clear()
    tools = {t.name: t for t in middleware.tools}
    return {
        "bare": bare,
        "branch": branch,
        "clone": world.in_home(active.repo_path),
        "state": {"target_repository": active.target, "head_branch": branch},
        "commit": tools["git_commit"],
        "push": tools["git_push"],
    }


MESSAGE = "fix: handle 'quoted' \"double\" text\n\n  with   spaces, $HOME, `ticks` and ünïcode\n"


def test_commit_records_every_change_with_the_message_verbatim(
    active: Provider, repo: dict[str, Any], world: World, sandbox: RepoSandbox
) -> None:
    (repo["clone"] / "README.md").write_text("# widget\nchanged\n")
    (repo["clone"] / "new.txt").write_text("new\n")
    result = run_tool(repo["commit"], repo["state"], message=MESSAGE)

    short = world.git_host("-C", str(repo["clone"]), "rev-parse", "--short", "HEAD").strip()
    assert result == f"Successfully committed: {short} - {MESSAGE}"
    assert world.git_host("-C", str(repo["clone"]), "log", "-1", "--format=%B").rstrip("\n") == MESSAGE.rstrip("\n")
    assert world.git_host("-C", str(repo["clone"]), "status", "--porcelain") == ""
    assert world.git_host("-C", str(repo["clone"]), "log", "-1", "--format=%an <%ae>").strip() == (
        f"brinwork-ai <{active.module.GIT_BOT_EMAIL}>"
    )
    quoted = MESSAGE.replace("'", "'\"'\"'")
    assert sandbox.commands == [
        f"cd {active.repo_path} && git add -A",
        f"cd {active.repo_path} && git commit -m '{quoted}'",
        f"cd {active.repo_path} && git rev-parse --short HEAD",
    ]


def test_commit_and_push_send_exactly_these_commands(
    active: Provider, repo: dict[str, Any], sandbox: RepoSandbox
) -> None:
    (repo["clone"] / "fix.txt").write_text("fixed\n")
    state = {**repo["state"], "head_branch": repo["branch"]}
    run_tool(repo["commit"], state, message="fix: handle empty input")
    run_tool(repo["push"], state)
    assert sandbox.commands == [
        f"cd {active.repo_path} && git add -A",
        f"cd {active.repo_path} && git commit -m 'fix: handle empty input'",
        f"cd {active.repo_path} && git rev-parse --short HEAD",
        f"cd {active.repo_path} && git push -u origin {repo['branch']}",
    ]


def test_commit_with_nothing_to_commit(repo: dict[str, Any]) -> None:
    assert run_tool(repo["commit"], repo["state"], message="chore: nothing") == "No changes to commit"


def test_commit_refused_by_a_hook_reports_gits_output(repo: dict[str, Any]) -> None:
    hook = repo["clone"] / ".git" / "hooks" / "pre-commit"
    hook.write_text("#!/bin/sh\necho 'lint failed: NOTHING TO see' >&2\nexit 1\n")
    hook.chmod(0o755)
    (repo["clone"] / "bad.txt").write_text("bad\n")
    result = run_tool(repo["commit"], repo["state"], message="feat: bad")
    assert result == "Error committing: lint failed: NOTHING TO see\n"


def test_nothing_to_commit_is_recognised_in_any_letter_case(
    repo: dict[str, Any], monkeypatch: pytest.MonkeyPatch, sandbox: RepoSandbox
) -> None:
    hook = repo["clone"] / ".git" / "hooks" / "pre-commit"
    hook.write_text("#!/bin/sh\necho 'NOTHING TO COMMIT here' >&2\nexit 1\n")
    hook.chmod(0o755)
    (repo["clone"] / "x.txt").write_text("x\n")
    assert run_tool(repo["commit"], repo["state"], message="feat: x") == "No changes to commit"


def test_commit_when_the_clone_is_gone(active: Provider, repo: dict[str, Any]) -> None:
    shutil.rmtree(repo["clone"])
    result = run_tool(repo["commit"], repo["state"], message="feat: x")
    assert result.startswith("Error staging changes: ") and "can't cd" in result
    push = run_tool(repo["push"], repo["state"])
    assert push.startswith("Error pushing: ") and "can't cd" in push


def test_commit_shows_unknown_when_the_hash_lookup_fails(
    repo: dict[str, Any], sandbox: RepoSandbox, monkeypatch: pytest.MonkeyPatch
) -> None:
    real = sandbox.execute

    def execute(command: str) -> Any:
        response = real(command)
        if command.endswith("git rev-parse --short HEAD"):
            response.exit_code, response.output = 128, "fatal: lookup failed"
        return response

    monkeypatch.setattr(sandbox, "execute", execute)
    (repo["clone"] / "x.txt").write_text("x\n")
    assert run_tool(repo["commit"], repo["state"], message="feat: x") == "Successfully committed: unknown - feat: x"


def test_push_reaches_the_remote_and_marks_the_thread(
    active: Provider, repo: dict[str, Any], world: World
) -> None:
    (repo["clone"] / "x.txt").write_text("x\n")
    run_tool(repo["commit"], repo["state"], message="feat: x")
    result = run_tool(repo["push"], repo["state"])

    assert isinstance(result, Command)
    assert list(result.update) == ["code_pushed", "messages"]
    assert result.update["code_pushed"] is True
    [message] = result.update["messages"]
    assert isinstance(message, ToolMessage) and message.tool_call_id == "call-1"
    assert message.content == f"Successfully pushed to origin/{repo['branch']}\n{active.no_review}"
    head = world.git_host("-C", str(repo["clone"]), "rev-parse", "HEAD")
    assert world.log(repo["bare"], repo["branch"], "%H") == head.strip()
    assert world.log(repo["bare"], repo["branch"]).strip() == "feat: x"


def test_push_names_the_recorded_review_request(active: Provider, repo: dict[str, Any]) -> None:
    state = {**repo["state"], "pull_request_url": "https://review.example/7"}
    result = run_tool(repo["push"], state)
    assert result.update["messages"][0].content == (
        f"Successfully pushed to origin/{repo['branch']}\n{active.review_exists}https://review.example/7"
    )


def test_rejected_push_is_reported_as_text(repo: dict[str, Any]) -> None:
    hook = repo["bare"] / "hooks" / "pre-receive"
    hook.write_text("#!/bin/sh\necho 'protected branch' >&2\nexit 1\n")
    hook.chmod(0o755)
    (repo["clone"] / "x.txt").write_text("x\n")
    run_tool(repo["commit"], repo["state"], message="feat: x")
    result = run_tool(repo["push"], repo["state"])
    assert isinstance(result, str)
    assert result.startswith("Error pushing: ") and "protected branch" in result


@pytest.mark.parametrize(
    "state",
    [{}, {"target_repository": "acme/widget"}, {"head_branch": "brinwork/x"},
     {"target_repository": "acme/widget", "head_branch": ""},
     {"target_repository": "", "head_branch": "brinwork/x", "pull_request_url": "https://r/1"}],
)
def test_push_without_repository_or_branch(active: Provider, sandbox: RepoSandbox, state: dict[str, Any]) -> None:
    push = {t.name: t for t in active.middleware(sandbox).tools}["git_push"]
    assert run_tool(push, state) == "Error: Repository or head_branch not configured"
    assert sandbox.calls == []


@pytest.mark.parametrize("state", [{}, {"target_repository": ""}, {"target_repository": None, "head_branch": "b"}])
def test_commit_without_repository(active: Provider, sandbox: RepoSandbox, state: dict[str, Any]) -> None:
    commit = {t.name: t for t in active.middleware(sandbox).tools}["git_commit"]
    assert run_tool(commit, state, message="x") == "Error: No repository configured"
    assert sandbox.calls == []


def test_commit_runs_without_a_work_branch(active: Provider, repo: dict[str, Any]) -> None:
    (repo["clone"] / "x.txt").write_text("x\n")
    result = run_tool(repo["commit"], {"target_repository": active.target}, message="feat: x")
    assert result.startswith("Successfully committed: ")


@pytest.mark.parametrize("branch", ["--mirror", "-f", "--delete main"])
def test_push_refuses_a_branch_that_reads_as_an_option(
    repo: dict[str, Any], world: World, sandbox: RepoSandbox, branch: str
) -> None:
    result = run_tool(repo["push"], {**repo["state"], "head_branch": branch})
    assert result == f"Error pushing: not a valid branch name: {branch}"
    assert sandbox.calls == []
    assert world.branches(repo["bare"]) == sorted(["develop", "main", repo["branch"]])


def test_hostile_message_and_branch_are_data_to_the_shell(
    repo: dict[str, Any], world: World, hostile: tuple[str, str]
) -> None:
    text, _ = hostile
    (repo["clone"] / "x.txt").write_text("x\n")
    result = run_tool(repo["commit"], repo["state"], message=text)
    assert result.endswith(" - " + text)
    assert world.git_host("-C", str(repo["clone"]), "log", "-1", "--format=%B").rstrip("\n") == text
    pushed = run_tool(repo["push"], {**repo["state"], "head_branch": text})
    assert isinstance(pushed, str) and pushed.startswith("Error pushing: ")


def test_tool_surface(active: Provider, sandbox: RepoSandbox) -> None:
    tools = active.middleware(sandbox).tools
    commit, push = tools[0], tools[1]
    assert commit.name == "git_commit" and push.name == "git_push"
    assert commit.description == (
        "Create a git commit with all staged and unstaged changes. The message should follow semantic commit "
        "conventions (e.g., 'feat: add user auth', 'fix: resolve null pointer'). Returns the commit hash on success."
    )
    review = "create_pull_request() after pushing to create a PR" if active.name == "github" else (
        "create_merge_request() after pushing to create a merge request")
    assert push.description == f"Push commits to the remote branch. Use {review}."
    # The model gives the message; the runtime is the loop's.
    assert list(commit.tool_call_schema.model_json_schema()["properties"]) == ["message"]
    assert push.tool_call_schema.model_json_schema().get("properties", {}) == {}
    builder = active.module._git_commit_tool_generator
    assert builder.__doc__ == "Generate the git_commit tool."
    assert active.module._git_push_tool_generator.__doc__ == "Generate the git_push tool."
    assert re.fullmatch(r"\(backend: 'SandboxBackendProtocol', get_repo_path: 'RepoPathGetter'\) -> 'BaseTool'",
                        str(__import__("inspect").signature(builder)))
