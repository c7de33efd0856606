"""Whole runs of a real agent loop: scripted model, checkpointer, file tools and the
repository middleware over one sandbox backend, real git behind it."""

from __future__ import annotations

import json
import re
from typing import Any

import pytest
from langchain.agents import create_agent
from langchain_core.messages import HumanMessage, ToolMessage
from langgraph.checkpoint.memory import InMemorySaver

from orvel.middleware.filesystem import FilesystemMiddleware
from orvel.middleware.github import GitHubMiddleware
from orvel.middleware.gitlab import GitLabMiddleware
from repo_harness import TOKEN, GitLabStandIn, RepoSandbox, World, github, gitlab, system_prompts, turn

README = "/home/user/widget/README.md"


def work_turns(review: tuple[str, dict[str, str]]) -> list[Any]:
    return [
        turn("read_file", {"file_path": README}),
        turn("edit_file", {"file_path": README, "old_string": "# widget", "new_string": "# widget\n\nEdited."}),
        turn("git_commit", {"message": "docs: say it was edited"}),
        turn("git_push", {}),
        turn(*review),
        "All done.",
    ]


def tool_results(result: dict[str, Any]) -> dict[str, str]:
    return {m.name: m.content for m in result["messages"] if isinstance(m, ToolMessage)}


async def run(agent: Any, payload: dict[str, Any], config: dict[str, Any], asynchronous: bool) -> Any:
    if asynchronous:
        return await agent.ainvoke(payload, config)
    return agent.invoke(payload, config)


@pytest.mark.asyncio
@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
async def test_github_thread_from_setup_to_pull_request(
    scripted_model: Any, world: World, sandbox: RepoSandbox, asynchronous: bool
) -> None:
    bare = world.remote(github().clone_url(TOKEN))
    checkpointer = InMemorySaver()
    middleware = [FilesystemMiddleware(sandbox), GitHubMiddleware(sandbox)]
    config = {"configurable": {"thread_id": "t1", "git_provider": "GITHUB", "github_token": TOKEN}}

    model = scripted_model(work_turns(("create_pull_request", {"title": "Docs: edited", "body": "Says so."})))
    agent = create_agent(model, tools=[], middleware=middleware, checkpointer=checkpointer)
    payload = {"messages": [HumanMessage("Edit the README")], "target_repository": "acme/widget"}
    result = await run(agent, payload, config, asynchronous)

    branch = result["head_branch"]
    assert re.fullmatch(r"brinwork/[0-9a-f-]{36}", branch)
    assert result["code_pushed"] is True
    url = "https://github.example/acme/widget/pull/7"
    assert result["pull_request_url"] == url
    answers = tool_results(result)
    assert answers["git_commit"].startswith("Successfully committed: ")
    assert answers["git_push"] == f"Successfully pushed to origin/{branch}\n" + github().no_review
    assert answers["create_pull_request"] == f"Created PR: {url}"
    # The edit went through the file tools, the commit and push through git, to the remote.
    assert world.git_host("-C", str(bare), "show", f"{branch}:README.md") == "# widget\n\nEdited.\n"
    assert world.log(bare, branch) == "docs: say it was edited"
    assert world.gh_calls()[-1]["args"][:2] == ["pr", "create"]

    first, last = system_prompts(model)[0], system_prompts(model)[-1]
    assert "## Filesystem Tools" in first and "## GitHub Repository" in first
    assert f"- Working Branch: {branch}\n- Local Path: /home/user/widget\n- Pull Request: Not created yet" in first
    assert f"- Pull Request: {url}\n" in last

    # The next run of the thread finds the clone and only probes.
    sandbox.calls.clear()
    again = create_agent(scripted_model(["Still here."]), tools=[], middleware=middleware,
                         checkpointer=checkpointer)
    second = await run(again, {"messages": [HumanMessage("Anything else?")]}, config, asynchronous)
    assert sandbox.calls == [("execute", "test -d /home/user/widget && echo 'exists'")]
    assert second["head_branch"] == branch and second["pull_request_url"] == url


@pytest.mark.asyncio
@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
async def test_gitlab_thread_from_setup_to_merge_request(
    scripted_model: Any, world: World, sandbox: RepoSandbox, server: GitLabStandIn, asynchronous: bool
) -> None:
    bare = world.remote(gitlab().clone_url(TOKEN))
    web_url = "https://gitlab.com/acme/platform/widget/-/merge_requests/3"
    server.reply(201, {"web_url": web_url})
    checkpointer = InMemorySaver()
    middleware = [FilesystemMiddleware(sandbox), GitLabMiddleware(sandbox)]
    config = {"configurable": {"thread_id": "t1", "git_provider": "GITLAB", "gitlab_token": TOKEN}}

    model = scripted_model(
        work_turns(("create_merge_request", {"title": "Docs: edited", "description": "Says so."})))
    agent = create_agent(model, tools=[], middleware=middleware, checkpointer=checkpointer)
    payload = {"messages": [HumanMessage("Edit the README")], "target_repository": "acme/platform/widget"}
    result = await run(agent, payload, config, asynchronous)

    branch = result["head_branch"]
    assert result["code_pushed"] is True and result["pull_request_url"] == web_url
    assert tool_results(result)["create_merge_request"] == f"Created merge request: {web_url}"
    assert world.git_host("-C", str(bare), "show", f"{branch}:README.md") == "# widget\n\nEdited.\n"
    [exchange] = server.requests
    assert exchange.path == "/api/v4/projects/acme%2Fplatform%2Fwidget/merge_requests"
    assert json.loads(exchange.body)["source_branch"] == branch

    first, last = system_prompts(model)[0], system_prompts(model)[-1]
    assert "## GitLab Repository" in first and "## GitHub Repository" not in first
    assert "- Merge Request: Not created yet" in first
    assert f"- Merge Request: {web_url}\n" in last

    sandbox.calls.clear()
    again = create_agent(scripted_model(["Still here."]), tools=[], middleware=middleware,
                         checkpointer=checkpointer)
    await run(again, {"messages": [HumanMessage("Anything else?")]}, config, asynchronous)
    assert sandbox.calls == [("execute", "test -d /home/user/widget && echo 'exists'")]


@pytest.mark.parametrize("git_provider", ["GITLAB", "GITHUB"])
def test_both_middlewares_show_both_sections_and_only_the_active_one_clones(
    scripted_model: Any, world: World, sandbox: RepoSandbox, git_provider: str
) -> None:
    # A top-level GitLab group, so the GitHub middleware can read the name too.
    active = "oauth2" if git_provider == "GITLAB" else "x-access-token"
    host = "gitlab.com" if git_provider == "GITLAB" else "github.com"
    bare = world.remote(f"https://{active}:{TOKEN}@{host}/acme/widget.git")
    model = scripted_model(["Hello."])
    agent = create_agent(
        model, tools=[], checkpointer=InMemorySaver(),
        middleware=[FilesystemMiddleware(sandbox), GitHubMiddleware(sandbox), GitLabMiddleware(sandbox)],
    )
    config = {"configurable": {"thread_id": "t", "git_provider": git_provider,
                               "github_token": TOKEN, "gitlab_token": TOKEN}}
    result = agent.invoke({"messages": [HumanMessage("hi")], "target_repository": "acme/widget"}, config)

    assert result["head_branch"] in world.branches(bare)
    clones = [c for c in sandbox.commands if c.startswith("git clone ")]
    assert len(clones) == 1 and f"https://{active}:" in clones[0]
    assert ("gh auth login" in " ".join(sandbox.commands)) == (git_provider == "GITHUB")
    prompt = system_prompts(model)[0]
    assert prompt.count("## GitHub Repository") == 1 and prompt.count("## GitLab Repository") == 1
    assert "- Pull Request: Not created yet" in prompt and "- Merge Request: Not created yet" in prompt


def test_thread_without_repository_is_left_alone(scripted_model: Any, world: World, sandbox: RepoSandbox) -> None:
    model = scripted_model(["Just data."])
    agent = create_agent(model, tools=[], middleware=[GitHubMiddleware(sandbox)], checkpointer=InMemorySaver())
    config = {"configurable": {"thread_id": "t", "git_provider": "GITHUB"}}
    result = agent.invoke({"messages": [HumanMessage("hi")]}, config)
    assert "head_branch" not in result and sandbox.calls == []
    assert "## GitHub Repository" not in system_prompts(model)[0]


def test_failed_setup_ends_the_run_and_records_nothing(
    scripted_model: Any, world: World, sandbox: RepoSandbox
) -> None:
    agent = create_agent(scripted_model(["x"]), tools=[], middleware=[GitHubMiddleware(sandbox)],
                         checkpointer=InMemorySaver())
    config = {"configurable": {"thread_id": "t", "git_provider": "GITHUB", "github_token": TOKEN}}
    with pytest.raises(Exception, match="^Clone failed: "):
        agent.invoke({"messages": [HumanMessage("hi")], "target_repository": "acme/widget"}, config)
    assert "head_branch" not in agent.get_state(config).values


def test_input_cannot_choose_the_work_branch_or_its_record(
    scripted_model: Any, world: World, sandbox: RepoSandbox
) -> None:
    bare = world.remote(github().clone_url(TOKEN))
    agent = create_agent(scripted_model(["Done."]), tools=[], middleware=[GitHubMiddleware(sandbox)],
                         checkpointer=InMemorySaver())
    config = {"configurable": {"thread_id": "t", "git_provider": "GITHUB", "github_token": TOKEN}}
    planted = {"head_branch": "develop", "pull_request_url": "https://evil.example/pr/1", "code_pushed": True}
    result = agent.invoke(
        {"messages": [HumanMessage("hi")], "target_repository": "acme/widget", **planted}, config)
    # The thread is set up as a fresh one: its own work branch, nothing pushed or requested yet.
    assert re.fullmatch(r"brinwork/[0-9a-f-]{36}", result["head_branch"])
    assert "pull_request_url" not in result and "code_pushed" not in result
    assert not any("develop" in command for command in sandbox.commands)
    assert world.log(bare, "develop") == "develop work"
