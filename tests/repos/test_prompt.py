"""The repository section of the system prompt and the pass-through tool hooks."""

from __future__ import annotations

import asyncio
from typing import Any

import pytest
from langchain_core.messages import ToolMessage
from langgraph.types import Command

from repo_harness import Handler, Provider, model_request

GITHUB_PROMPT = """## GitHub Repository

This session is connected to a GitHub repository. The repository has been cloned
and a unique branch has been created for your work.

- Repository: {target_repository}
- Working Branch: {head_branch}
- Local Path: {repo_path}
{pr_status}

All file operations will affect this cloned repository.

## Git Workflow

After making code changes:
1. Use `git_commit(message)` with a semantic commit message
2. Use `git_push()` to push changes to the remote branch
Always commit AND push after making changes

OPTIONAL: Use `create_pull_request(title, body)` to create a PR"""

GITLAB_PROMPT = """## GitLab Repository

This session is connected to a GitLab project. The repository has been cloned
and a unique branch has been created for your work.

- Project: {target_repository}
- Working Branch: {head_branch}
- Local Path: {repo_path}
{mr_status}

All file operations will affect this cloned repository.

## Git Workflow

After making code changes:
1. Use `git_commit(message)` with a semantic commit message
2. Use `git_push()` to push changes to the remote branch
Always commit AND push after making changes

OPTIONAL: Use `create_merge_request(title, description)` to create a merge request"""


def call_model_hook(middleware: Any, req: Any, handler: Handler, asynchronous: bool) -> Any:
    if asynchronous:
        return asyncio.run(middleware.awrap_model_call(req, handler.async_))
    return middleware.wrap_model_call(req, handler)


both_forms = pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])


def test_prompt_constants_are_exact(provider: Provider) -> None:
    if provider.name == "github":
        assert provider.module.GITHUB_SYSTEM_PROMPT == GITHUB_PROMPT
    else:
        assert provider.module.GITLAB_SYSTEM_PROMPT == GITLAB_PROMPT


@both_forms
def test_section_is_appended_to_a_copy_once_the_branch_is_recorded(
    provider: Provider, asynchronous: bool
) -> None:
    middleware = provider.middleware(object())
    state = {"target_repository": provider.target, "head_branch": "feature/login"}
    req, handler = model_request(state), Handler()
    assert call_model_hook(middleware, req, handler, asynchronous) is handler.answer

    [sent] = handler.seen
    assert sent is not req and req.system_prompt == "You are helpful."
    label = "Repository" if provider.name == "github" else "Project"
    review = "Pull Request" if provider.name == "github" else "Merge Request"
    head = "## GitHub Repository" if provider.name == "github" else "## GitLab Repository"
    assert sent.system_prompt.startswith("You are helpful.\n\n" + head + "\n")
    assert (
        f"- {label}: {provider.target}\n- Working Branch: feature/login\n- Local Path: /home/user/widget\n"
        f"- {review}: Not created yet\n"
    ) in sent.system_prompt


@both_forms
@pytest.mark.parametrize(
    "state",
    [{}, {"head_branch": "feature/login"}, {"target_repository": "acme/widget"},
     {"head_branch": "feature/login", "target_repository": ""}, {"head_branch": "", "target_repository": "a/b"}],
)
def test_without_branch_and_repository_the_request_goes_on_untouched(
    provider: Provider, state: dict[str, Any], asynchronous: bool
) -> None:
    req, handler = model_request(state), Handler()
    call_model_hook(provider.middleware(object()), req, handler, asynchronous)
    assert handler.seen == [req] and handler.seen[0] is req


@pytest.mark.parametrize("prompt", [None, ""])
def test_empty_prompt_still_gets_the_separator(provider: Provider, prompt: str | None) -> None:
    state = {"target_repository": provider.target, "head_branch": "b"}
    handler = Handler()
    provider.middleware(object()).wrap_model_call(model_request(state, prompt), handler)
    assert handler.seen[0].system_prompt.startswith("\n\n## Git")


@pytest.mark.parametrize("url, line", [("", "Not created yet"), (None, "Not created yet"),
                                       ("https://review.example/7", "https://review.example/7")])
def test_status_line(provider: Provider, url: str | None, line: str) -> None:
    state = {"target_repository": provider.target, "head_branch": "b", "pull_request_url": url}
    handler = Handler()
    provider.middleware(object()).wrap_model_call(model_request(state), handler)
    assert f"\n{provider.status_prefix}{line}\n" in handler.seen[0].system_prompt


def test_section_ignores_the_run_configuration(provider: Provider, run_config: Any) -> None:
    run_config(provider.module, {})
    handler = Handler()
    req = model_request({"target_repository": "x/y", "head_branch": "b"})
    provider.middleware(object()).wrap_model_call(req, handler)
    assert "- Local Path: /home/user/y\n" in handler.seen[0].system_prompt


@both_forms
def test_tool_hooks_pass_the_call_through(provider: Provider, asynchronous: bool) -> None:
    middleware = provider.middleware(object())
    for answer in (ToolMessage(content="x", tool_call_id="1"), Command(update={})):
        seen: list[Any] = []

        def handler(req: Any) -> Any:
            seen.append(req)
            return answer

        async def ahandler(req: Any) -> Any:
            return handler(req)

        call = object()
        if asynchronous:
            result = asyncio.run(middleware.awrap_tool_call(call, ahandler))
        else:
            result = middleware.wrap_tool_call(call, handler)
        assert result is answer and seen == [call]
