"""Repository setup, probe and restore at the start of a run, for GitHub and GitLab alike,
against real git in the test sandbox."""

from __future__ import annotations

import logging
import re
import shutil
from typing import Any

import pytest

from repo_harness import TOKEN, Provider, RepoSandbox, World, run_hook

BRANCH = re.compile(r"^brinwork/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

both_forms = pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])


class Untouchable(dict):
    """A thread state that fails the test when it is read."""

    def get(self, *args: Any) -> Any:
        raise AssertionError("the state was read")

    def __contains__(self, key: object) -> bool:
        raise AssertionError("the state was read")


def expected_setup_calls(p: Provider, branch: str, base: str | None = None) -> list[tuple[str, str]]:
    calls = [("set_cwd", "/home/user")]
    if p.name == "github":
        calls.append(("execute", f"echo {TOKEN} | gh auth login --with-token"))
    calls += [
        ("execute", f"git clone {p.clone_url(TOKEN)} {p.repo_path}"),
        ("set_cwd", p.repo_path),
        ("execute", f'git config user.email "{p.module.GIT_BOT_EMAIL}"'),
        ("execute", 'git config user.name "brinwork-ai"'),
    ]
    if base:
        calls.append(("execute", f"git checkout {base}"))
    calls += [("execute", f"git checkout -b {branch}"), ("execute", f"git push -u origin {branch}")]
    return calls


@both_forms
def test_first_run_clones_and_pushes_a_fresh_work_branch(
    active: Provider, world: World, sandbox: RepoSandbox, asynchronous: bool
) -> None:
    bare = world.remote(active.clone_url(TOKEN))
    update = run_hook(active.middleware(sandbox), {"target_repository": active.target}, asynchronous)

    assert list(update) == ["head_branch"]
    branch = update["head_branch"]
    assert BRANCH.match(branch) and len(branch) == 45
    assert sandbox.calls == expected_setup_calls(active, branch)
    assert world.branches(bare) == sorted(["develop", "main", branch])
    clone = world.in_home(active.repo_path)
    assert world.git_host("-C", str(clone), "rev-parse", "--abbrev-ref", "HEAD").strip() == branch
    assert world.git_host("-C", str(clone), "config", "user.name").strip() == "brinwork-ai"
    assert world.git_host("-C", str(clone), "config", "user.email").strip() == active.module.GIT_BOT_EMAIL
    # The work branch starts from main and tracks the remote branch.
    assert world.log(bare, branch, "%H") == world.log(bare, "main", "%H")
    upstream = world.git_host("-C", str(clone), "rev-parse", "--abbrev-ref", "@{upstream}").strip()
    assert upstream == f"origin/{branch}"
    assert sandbox.get_cwd() == active.repo_path


@both_forms
def test_base_branch_is_checked_out_before_the_work_branch(
    active: Provider, world: World, sandbox: RepoSandbox, asynchronous: bool
) -> None:
    bare = world.remote(active.clone_url(TOKEN))
    state = {"target_repository": active.target, "base_branch": "develop"}
    branch = run_hook(active.middleware(sandbox), state, asynchronous)["head_branch"]

    assert sandbox.calls == expected_setup_calls(active, branch, base="develop")
    assert world.log(bare, branch, "%H") == world.log(bare, "develop", "%H")


@pytest.mark.parametrize("base", [None, ""])
def test_empty_base_branch_counts_as_absent(active: Provider, world: World, sandbox: RepoSandbox, base: Any) -> None:
    world.remote(active.clone_url(TOKEN))
    state = {"target_repository": active.target, "base_branch": base}
    branch = active.middleware(sandbox).before_agent(state, None)["head_branch"]
    assert not any(c.startswith("git checkout ") and "-b" not in c for c in sandbox.commands)
    assert sandbox.calls == expected_setup_calls(active, branch)


@both_forms
@pytest.mark.parametrize("git_provider", [None, "", "OTHER", "github", "gitlab"])
def test_inactive_provider_does_nothing(
    provider: Provider, sandbox: RepoSandbox, run_config: Any, caplog: pytest.LogCaptureFixture,
    git_provider: str | None, asynchronous: bool,
) -> None:
    other = "GITLAB" if provider.git_provider == "GITHUB" else "GITHUB"
    for value in (git_provider, other):
        run_config(provider.module, {"git_provider": value, provider.token_key: TOKEN})
        with caplog.at_level(logging.DEBUG):
            assert run_hook(provider.middleware(sandbox), Untouchable(), asynchronous) is None
    assert sandbox.calls == []
    assert [r for r in caplog.records if r.name == provider.module.__name__] == []


def test_missing_configurable_mapping_means_inactive(
    provider: Provider, sandbox: RepoSandbox, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(provider.module, "get_config", lambda: {})
    assert provider.middleware(sandbox).before_agent(Untouchable(), None) is None
    assert sandbox.calls == []


@both_forms
@pytest.mark.parametrize("state", [{}, {"target_repository": ""}, {"head_branch": "brinwork/x"}])
def test_no_repository_logs_the_skip_and_needs_no_token(
    provider: Provider, sandbox: RepoSandbox, run_config: Any, caplog: pytest.LogCaptureFixture,
    state: dict[str, Any], asynchronous: bool,
) -> None:
    run_config(provider.module, {"git_provider": provider.git_provider})
    with caplog.at_level(logging.INFO, logger=provider.module.__name__):
        assert run_hook(provider.middleware(sandbox), state, asynchronous) is None
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (provider.module.__name__, logging.INFO, provider.skip_message)
    ]
    assert sandbox.calls == []


@both_forms
@pytest.mark.parametrize("token", [None, ""])
def test_first_run_without_token_raises_before_any_command(
    provider: Provider, sandbox: RepoSandbox, run_config: Any, token: str | None, asynchronous: bool
) -> None:
    run_config(provider.module, {"git_provider": provider.git_provider, provider.token_key: token})
    with pytest.raises(Exception, match=re.escape(provider.token_missing)) as err:
        run_hook(provider.middleware(sandbox), {"target_repository": provider.target}, asynchronous)
    assert type(err.value) is Exception and str(err.value) == provider.token_missing
    assert sandbox.calls == []


@both_forms
def test_later_run_with_the_clone_in_place_only_probes(
    active: Provider, world: World, sandbox: RepoSandbox, run_config: Any, asynchronous: bool
) -> None:
    world.remote(active.clone_url(TOKEN))
    middleware = active.middleware(sandbox)
    branch = middleware.before_agent({"target_repository": active.target}, None)["head_branch"]
    sandbox.calls.clear()
    # No token needed when nothing has to be cloned.
    run_config(active.module, {"git_provider": active.git_provider})
    state = {"target_repository": active.target, "head_branch": branch}
    assert run_hook(middleware, state, asynchronous) is None
    assert sandbox.calls == [("execute", f"test -d {active.repo_path} && echo 'exists'")]


@both_forms
def test_restore_after_the_clone_is_lost_checks_out_the_recorded_branch(
    active: Provider, world: World, sandbox: RepoSandbox, asynchronous: bool
) -> None:
    world.remote(active.clone_url(TOKEN))
    middleware = active.middleware(sandbox)
    branch = middleware.before_agent({"target_repository": active.target}, None)["head_branch"]
    clone = world.in_home(active.repo_path)
    shutil.rmtree(clone)
    sandbox.calls.clear()

    state = {"target_repository": active.target, "head_branch": branch}
    assert run_hook(middleware, state, asynchronous) is None

    setup = expected_setup_calls(active, branch)[:-2]
    assert sandbox.calls == [
        ("execute", f"test -d {active.repo_path} && echo 'exists'"),
        *setup,
        ("execute", f"git fetch origin {branch}"),
        ("execute", f"git checkout {branch}"),
    ]
    assert world.git_host("-C", str(clone), "rev-parse", "--abbrev-ref", "HEAD").strip() == branch
    assert world.git_host("-C", str(clone), "rev-parse", "--abbrev-ref", "@{upstream}").strip() == f"origin/{branch}"


@both_forms
def test_restore_without_token_raises_after_the_probe(
    provider: Provider, sandbox: RepoSandbox, run_config: Any, asynchronous: bool
) -> None:
    run_config(provider.module, {"git_provider": provider.git_provider})
    state = {"target_repository": provider.target, "head_branch": "brinwork/lost"}
    with pytest.raises(Exception, match=re.escape(provider.token_missing)):
        run_hook(provider.middleware(sandbox), state, asynchronous)
    assert sandbox.commands == [f"test -d {provider.repo_path} && echo 'exists'"]


def test_restore_of_a_branch_the_remote_lost_fails_at_the_checkout(
    active: Provider, world: World, sandbox: RepoSandbox
) -> None:
    world.remote(active.clone_url(TOKEN))
    state = {"target_repository": active.target, "head_branch": "brinwork/gone"}
    with pytest.raises(Exception) as err:
        active.middleware(sandbox).before_agent(state, None)
    assert str(err.value).startswith("Failed to checkout branch brinwork/gone: ")
    assert "did not match" in str(err.value)


@both_forms
def test_clone_failure_hides_the_token(
    active: Provider, world: World, sandbox: RepoSandbox, asynchronous: bool
) -> None:
    # No remote answers: git names the URL it tried, token included.
    with pytest.raises(Exception) as err:
        run_hook(active.middleware(sandbox), {"target_repository": active.target}, asynchronous)
    message = str(err.value)
    assert message.startswith("Clone failed: ") and "***" in message
    assert TOKEN not in message
    assert sandbox.get_cwd() == "/home/user"


def test_clone_failure_masks_every_occurrence_of_the_token(
    active: Provider, world: World, sandbox: RepoSandbox, run_config: Any
) -> None:
    # A token that is also a word of git's own message shows how every occurrence goes.
    token = "repository"
    run_config(active.module, {"git_provider": active.git_provider, active.token_key: token})
    with pytest.raises(Exception) as err:
        active.middleware(sandbox).before_agent({"target_repository": active.target}, None)
    message = str(err.value)
    assert message.startswith("Clone failed: ")
    assert token not in message and message.count("***") >= 2


def test_clone_into_a_leftover_folder_fails(active: Provider, world: World, sandbox: RepoSandbox) -> None:
    world.remote(active.clone_url(TOKEN))
    leftover = world.in_home(active.repo_path)
    leftover.mkdir()
    (leftover / "half.txt").write_text("left from an earlier setup\n")
    with pytest.raises(Exception, match=r"^Clone failed: .*already exists"):
        active.middleware(sandbox).before_agent({"target_repository": active.target}, None)


def test_missing_base_branch_fails_setup(active: Provider, world: World, sandbox: RepoSandbox) -> None:
    world.remote(active.clone_url(TOKEN))
    state = {"target_repository": active.target, "base_branch": "release"}
    with pytest.raises(Exception) as err:
        active.middleware(sandbox).before_agent(state, None)
    assert str(err.value).startswith("Failed to checkout base branch release: ")
    assert "did not match" in str(err.value)


def reject_pushes(world: World, bare: Any) -> None:
    hook = bare / "hooks" / "pre-receive"
    hook.write_text("#!/bin/sh\necho 'pushes are closed' >&2\nexit 1\n")
    hook.chmod(0o755)


def test_rejected_push_of_the_work_branch_fails_setup_without_the_token(
    active: Provider, world: World, sandbox: RepoSandbox
) -> None:
    reject_pushes(world, world.remote(active.clone_url(TOKEN)))
    with pytest.raises(Exception) as err:
        active.middleware(sandbox).before_agent({"target_repository": active.target}, None)
    message = str(err.value)
    assert message.startswith("Branch creation failed: ")
    assert "pushes are closed" in message
    # git names the remote it pushed to, whose address carries the token.
    assert "***" in message and TOKEN not in message


@pytest.mark.parametrize("field", ["base_branch", "head_branch"])
def test_branch_that_reads_as_an_option_is_refused(
    active: Provider, world: World, sandbox: RepoSandbox, field: str
) -> None:
    bare = world.remote(active.clone_url(TOKEN))
    state = {"target_repository": active.target, field: "--orphan=evil"}
    step = "base branch" if field == "base_branch" else "branch"
    with pytest.raises(Exception, match=f"^Failed to checkout {step} --orphan=evil: not a valid branch name$"):
        active.middleware(sandbox).before_agent(state, None)
    assert not any("evil" in c for c in sandbox.commands)
    assert world.branches(bare) == ["develop", "main"]


def test_hostile_branch_names_are_data_to_the_shell(
    active: Provider, world: World, sandbox: RepoSandbox, hostile: tuple[str, Any]
) -> None:
    # Names git accepts, yet full of what a shell would run unquoted.
    text = "x'$(touch${IFS}pwned)`touch${IFS}pwned`\"'"
    world.remote(active.clone_url(TOKEN))
    with pytest.raises(Exception, match="^Failed to checkout base branch .*did not match"):
        active.middleware(sandbox).before_agent({"target_repository": active.target, "base_branch": text}, None)
    shutil.rmtree(world.in_home(active.repo_path))
    with pytest.raises(Exception, match="^Failed to checkout branch .*did not match"):
        active.middleware(sandbox).before_agent({"target_repository": active.target, "head_branch": text}, None)


def test_hostile_token_is_quoted_where_it_is_spliced(
    active: Provider, world: World, sandbox: RepoSandbox, run_config: Any, hostile: tuple[str, Any]
) -> None:
    text, _ = hostile
    run_config(active.module, {"git_provider": active.git_provider, active.token_key: text})
    with pytest.raises(Exception, match="^Clone failed: "):
        active.middleware(sandbox).before_agent({"target_repository": active.target}, None)
    if active.name == "github":
        assert world.gh_calls()[0]["stdin"] == text + "\n"


def test_a_failed_first_run_records_nothing_and_the_next_run_sets_up_again(
    active: Provider, world: World, sandbox: RepoSandbox
) -> None:
    middleware = active.middleware(sandbox)
    with pytest.raises(Exception, match="^Clone failed: "):
        middleware.before_agent({"target_repository": active.target}, None)
    bare = world.remote(active.clone_url(TOKEN))
    branch = middleware.before_agent({"target_repository": active.target}, None)["head_branch"]
    assert branch in world.branches(bare)
