"""Hostile settings, thread states and tokens at every place where they reach the shell,
git, `gh` or the GitLab API, run through real `sh` and real git against bare remotes:
nothing runs, no other branch moves and the token shows in no answer, error or log record."""

from __future__ import annotations

import logging
import os
import subprocess
import sys
from pathlib import Path
from typing import Any
from urllib.parse import quote

import httpx
import pytest

from orvel.middleware import github as github_module
from orvel.middleware import gitlab as gitlab_module
from repo_harness import TOKEN, GitLabStandIn, Provider, RepoSandbox, World, run_tool

CANARY = "pwned"


@pytest.fixture
def no_canary(world: World) -> Any:
    yield
    assert not list(world.root.rglob(CANARY)), "a hostile value was run by the shell"


def refs(world: World, bare: Path) -> str:
    return world.git_host("-C", str(bare), "for-each-ref", "--format=%(refname) %(objectname)")


# --- the bot e-mail setting ---------------------------------------------------------------

PLAIN_ADDRESSES = ["brinwork-ai@users.noreply.github.com", "12345+bot@users.noreply.github.com",
                   "bot_1.x%y@corp-mail.example.org", "b@localhost"]

HOSTILE_ADDRESSES = [
    'x"; touch pwned; echo "', "$(touch pwned)@x.org", "`touch pwned`@x.org", "bot@x.org$(touch${IFS}pwned)",
    "$HOME@x.org", "bot@x.org\\", 'bot@x.org"', "bot@x.org\ntouch pwned", "bot@x.org;touch${IFS}pwned",
    "-c@x.org", ".bot@x.org", "bot @x.org", "bot@-x.org", "bot@x..org", "bot@x.org.", "bot@", "@x.org", "bot",
    "", "bötö@x.org", "bot@x.org\x00", 42, None,
]


@pytest.mark.parametrize("address", PLAIN_ADDRESSES)
def test_plain_bot_address_keeps_its_command(
    active: Provider, world: World, sandbox: RepoSandbox, monkeypatch: pytest.MonkeyPatch, address: str
) -> None:
    monkeypatch.setattr(active.module, "GIT_BOT_EMAIL", address)
    world.remote(active.clone_url(TOKEN))
    active.middleware(sandbox).before_agent({"target_repository": active.target}, None)
    assert f'git config user.email "{address}"' in sandbox.commands
    clone = world.in_home(active.repo_path)
    assert world.git_host("-C", str(clone), "config", "user.email").strip() == address


@pytest.mark.parametrize("address", HOSTILE_ADDRESSES)
def test_bot_address_that_is_not_plain_is_refused_before_any_command(
    active: Provider, world: World, sandbox: RepoSandbox, monkeypatch: pytest.MonkeyPatch, no_canary: None,
    address: Any,
) -> None:
    monkeypatch.setattr(active.module, "GIT_BOT_EMAIL", address)
    with pytest.raises(ValueError, match=r"GIT_BOT_EMAIL \(ORVEL_GIT_BOT_EMAIL\) is not a plain e-mail address"):
        active.middleware(sandbox).before_agent({"target_repository": active.target}, None)
    assert sandbox.commands == []


def test_bot_address_comes_from_the_environment(tmp_path: Path) -> None:
    # Read when the module is imported; the same check then applies to it.
    hostile = "$(touch pwned)@x.org"
    code = "import sys\nfrom orvel.middleware import github, gitlab\n" \
           "print(github.GIT_BOT_EMAIL == gitlab.GIT_BOT_EMAIL == sys.argv[1])"
    done = subprocess.run([sys.executable, "-c", code, hostile], capture_output=True, text=True,
                          env={**os.environ, "ORVEL_GIT_BOT_EMAIL": hostile}, cwd=tmp_path)
    assert done.stdout.split()[-1:] == ["True"], done.stderr


# --- branch names from the thread state ----------------------------------------------------

# What `git check-ref-format --branch` refuses: refspecs, options, and every other rule.
NOT_BRANCHES = [
    "HEAD:main", ":develop", "+HEAD:main", "main:develop", "refs/heads/w:refs/heads/main", "-f", "--delete",
    "--mirror", "--force-with-lease", "-x'; touch pwned; '", "HEAD:$(touch pwned)", "a..b", "w@{0}", "@{-1}",
    "a b", "a\tb", "a\nb", "a\rb", "a\x7fb", "a\x01b", "a~1", "a^", "a?", "a*", "a[b", "a\\b", ".hidden", "a/.x",
    "x.lock", "a/b.lock", "a/", "a.", "a//b", "/a", "HEAD", "a\udcffb",
]


# A few of each kind, for the sites where every case clones; the whole table goes through
# the pull and merge requests, which check with the same code.
SOME_NOT_BRANCHES = ["HEAD:main", ":develop", "--mirror", "-x'; touch pwned; '", "HEAD:$(touch pwned)", "a..b",
                     "a b", "a\nb", "x.lock", "a/", "HEAD"]


def test_the_table_holds_only_names_git_refuses(tmp_path: Path) -> None:
    # Outside any repository: inside one, git resolves "@{-1}" to the branch checked out before.
    for name in NOT_BRANCHES:
        if "\udcff" not in name:  # no argument can carry a lone surrogate
            done = subprocess.run(["git", "check-ref-format", "--branch", name], capture_output=True, cwd=tmp_path)
            assert done.returncode != 0, name


# Names git accepts, though they mean something to a shell: they must go through as data.
ODD_BRANCHES = ["brinwork/x'$(touch${IFS}pwned)`touch${IFS}pwned`\"", "wörk/ü", "a@b", "x;touch${IFS}pwned"]


@pytest.fixture
def pushed(active: Provider, world: World, sandbox: RepoSandbox) -> dict[str, Any]:
    """A thread with its work branch set up and one commit ahead of the remote."""
    bare = world.remote(active.clone_url(TOKEN))
    middleware = active.middleware(sandbox)
    branch = middleware.before_agent({"target_repository": active.target}, None)["head_branch"]
    tools = {t.name: t for t in middleware.tools}
    state = {"target_repository": active.target, "head_branch": branch}
    (world.in_home(active.repo_path) / "work.txt").write_text("work\n")
    assert run_tool(tools["git_commit"], state, message="feat: work").startswith("Successfully committed: ")
    sandbox.calls.clear()
    return {"bare": bare, "state": state, "push": tools["git_push"]}


# Names git accepts, though a push reads the leading "+" as "force": `git push origin +main`
# would replace the remote's main with the clone's.
FORCING = ["+main", "+refs/heads/main"]


@pytest.mark.parametrize("branch", [*SOME_NOT_BRANCHES, ":refs/heads/main", "+HEAD:develop", 42, *FORCING])
def test_push_refuses_what_is_not_a_branch_name(
    world: World, sandbox: RepoSandbox, pushed: dict[str, Any], no_canary: None, branch: Any
) -> None:
    before = refs(world, pushed["bare"])
    result = run_tool(pushed["push"], {**pushed["state"], "head_branch": branch})
    assert result == f"Error pushing: not a valid branch name: {branch}"
    assert sandbox.calls == []
    assert refs(world, pushed["bare"]) == before


@pytest.mark.parametrize("branch", ODD_BRANCHES)
def test_push_of_an_odd_but_valid_name_creates_just_that_branch(
    world: World, sandbox: RepoSandbox, pushed: dict[str, Any], no_canary: None, branch: str
) -> None:
    before = refs(world, pushed["bare"])
    result = run_tool(pushed["push"], {**pushed["state"], "head_branch": branch})
    # The work branch has no local branch of that name: git refuses the refspec, nothing moves.
    assert isinstance(result, str) and result.startswith("Error pushing: ")
    assert refs(world, pushed["bare"]) == before


@pytest.mark.parametrize("branch", SOME_NOT_BRANCHES)
def test_setup_refuses_a_base_that_is_not_a_branch_name_before_any_command(
    active: Provider, world: World, sandbox: RepoSandbox, no_canary: None, branch: str
) -> None:
    bare = world.remote(active.clone_url(TOKEN))
    before = refs(world, bare)
    state = {"target_repository": active.target, "base_branch": branch}
    with pytest.raises(Exception) as err:
        active.middleware(sandbox).before_agent(state, None)
    assert str(err.value) == f"Failed to checkout base branch {branch}: not a valid branch name"
    assert sandbox.calls == []
    assert refs(world, bare) == before


@pytest.mark.parametrize("branch", [*SOME_NOT_BRANCHES, *FORCING])
def test_restore_refuses_a_head_that_is_not_a_branch_name_before_the_clone(
    active: Provider, world: World, sandbox: RepoSandbox, no_canary: None, branch: str
) -> None:
    bare = world.remote(active.clone_url(TOKEN))
    before = refs(world, bare)
    state = {"target_repository": active.target, "head_branch": branch}
    with pytest.raises(Exception) as err:
        active.middleware(sandbox).before_agent(state, None)
    assert str(err.value) == f"Failed to checkout branch {branch}: not a valid branch name"
    assert sandbox.commands == [f"test -d {active.repo_path} && echo 'exists'"]
    assert refs(world, bare) == before


@pytest.mark.parametrize("field", ["head_branch", "base_branch"])
@pytest.mark.parametrize("branch", NOT_BRANCHES)
def test_pull_request_refuses_what_is_not_a_branch_name(
    world: World, sandbox: RepoSandbox, no_canary: None, field: str, branch: str
) -> None:
    tool = {t.name: t for t in github_module.GitHubMiddleware(sandbox).tools}["create_pull_request"]
    state = {"target_repository": "acme/widget", "head_branch": "brinwork/1", "base_branch": "main", field: branch}
    result = run_tool(tool, state, title="t", body="b")
    assert result == f"Failed to create PR: not a valid branch name: {branch}"
    assert sandbox.calls == [] and world.gh_calls() == []


class Getter:
    def __init__(self, token: str = TOKEN) -> None:
        self.token, self.calls = token, 0

    def __call__(self) -> str:
        self.calls += 1
        return self.token


def merge_request(state: dict[str, Any], getter: Any = None) -> Any:
    tool = gitlab_module._create_merge_request_tool_generator(getter or Getter())
    return run_tool(tool, state, title="t", description="d")


@pytest.mark.parametrize("field", ["head_branch", "base_branch"])
@pytest.mark.parametrize("branch", NOT_BRANCHES)
def test_merge_request_refuses_what_is_not_a_branch_name(
    monkeypatch: pytest.MonkeyPatch, field: str, branch: str
) -> None:
    sent: list[Any] = []
    monkeypatch.setattr(gitlab_module.httpx, "post", lambda *args, **kwargs: sent.append(args))
    getter = Getter()
    state = {"target_repository": "acme/widget", "head_branch": "brinwork/1", field: branch}
    assert merge_request(state, getter) == f"Failed to create merge request: not a valid branch name: {branch}"
    assert sent == [] and getter.calls == 0


# --- the token -------------------------------------------------------------------------------

SECRET = "Zq8sECr3tPart"
MALFORMED_TOKENS = [f"glpat-{SECRET}\n", f"glpat-{SECRET} ", f" glpat-{SECRET}", f"glpat-{SECRET}\r\n",
                    f"glpat-ä{SECRET}", f"glpat-\t{SECRET}", f"glpat-{SECRET}\x00", f"glpat-{SECRET}\x7f"]
STATE = {"target_repository": "acme/widget", "head_branch": "brinwork/1"}


def assert_hidden(texts: list[str], caplog: pytest.LogCaptureFixture) -> None:
    for text in [*texts, caplog.text, *(r.getMessage() for r in caplog.records)]:
        assert SECRET not in text and quote(SECRET) not in text


@pytest.mark.parametrize("token", MALFORMED_TOKENS)
def test_malformed_token_is_refused_before_any_request(
    server: GitLabStandIn, caplog: pytest.LogCaptureFixture, token: str
) -> None:
    caplog.set_level(logging.DEBUG)
    result = merge_request(STATE, Getter(token))
    assert result == ("Error: GitLab token is malformed (control or non-ASCII characters, or blanks around it)")
    assert server.requests == []
    assert_hidden([result], caplog)


@pytest.mark.parametrize("token", [f"glpat-{SECRET}", f"glpat@{SECRET}", f"gl:pat/{SECRET}", f"gl pat{SECRET}"])
@pytest.mark.parametrize("failure", ["reply", "transport"])
def test_token_quoted_by_a_failure_is_masked(
    server: GitLabStandIn, monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture, token: str,
    failure: str,
) -> None:
    caplog.set_level(logging.DEBUG)
    said = f"bad token {token} (sent as {quote(token, safe='')})"
    if failure == "reply":
        server.reply(401, {"message": said})
    else:
        def post(*args: Any, **kwargs: Any) -> Any:
            raise httpx.ConnectError(said)

        monkeypatch.setattr(gitlab_module.httpx, "post", post)
    result = merge_request(STATE, Getter(token))
    assert result == "Failed to create merge request: bad token *** (sent as ***)"
    assert_hidden([result], caplog)


@pytest.fixture
def unreachable(world: World, monkeypatch: pytest.MonkeyPatch) -> None:
    """No rewriting of https:// URLs, and both hosts on a loopback port nobody serves: git
    parses the real token URL and names it in its error."""
    (world.root / "gitconfig").write_text("[init]\n\tdefaultBranch = main\n")
    monkeypatch.setattr(github_module, "GITHUB_HOST", "127.0.0.1:1")
    monkeypatch.setattr(gitlab_module, "GITLAB_HOST", "127.0.0.1:1")


@pytest.mark.parametrize("token", [f"gl@{SECRET}", f"a@b@{SECRET}", f"gl:x@{SECRET}", *MALFORMED_TOKENS[:2]])
def test_failed_clone_never_shows_the_token(
    provider: Provider, sandbox: RepoSandbox, run_config: Any, unreachable: None,
    caplog: pytest.LogCaptureFixture, token: str,
) -> None:
    caplog.set_level(logging.DEBUG)
    run_config(provider.module, {"git_provider": provider.git_provider, provider.token_key: token})
    with pytest.raises(Exception) as err:
        provider.middleware(sandbox).before_agent({"target_repository": provider.target}, None)
    assert str(err.value).startswith("Clone failed: ")
    assert_hidden([str(err.value), repr(err.value)], caplog)


@pytest.mark.parametrize("token", [f"gl@{SECRET}", f"a@b@{SECRET}", f"x:y/{SECRET} "])
def test_token_with_url_characters_clones_and_pushes(
    active: Provider, world: World, sandbox: RepoSandbox, run_config: Any, token: str
) -> None:
    run_config(active.module, {"git_provider": active.git_provider, active.token_key: token})
    bare = world.remote(active.clone_url(token))  # the URL with the token percent-encoded
    branch = active.middleware(sandbox).before_agent({"target_repository": active.target}, None)["head_branch"]
    assert branch in world.branches(bare)


def test_failed_push_never_shows_a_token(
    active: Provider, world: World, sandbox: RepoSandbox, run_config: Any, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.DEBUG)
    token, other = f"gl:x@{SECRET}", f"other/{SECRET}0"  # the run's token, and the other provider's
    other_key = "gitlab_token" if active.token_key == "github_token" else "github_token"
    run_config(active.module, {"git_provider": active.git_provider, active.token_key: token, other_key: other})
    world.remote(active.clone_url(token))
    middleware = active.middleware(sandbox)
    branch = middleware.before_agent({"target_repository": active.target}, None)["head_branch"]
    # The push is refused with a text that quotes both tokens and the remote's address.
    hook = world.in_home(active.repo_path) / ".git" / "hooks" / "pre-push"
    hook.write_text(f"#!/bin/sh\necho \"refused {token} {other} at $2\" >&2\nexit 1\n")
    hook.chmod(0o755)
    push = {t.name: t for t in middleware.tools}["git_push"]
    result = run_tool(push, {"target_repository": active.target, "head_branch": branch})
    assert result.startswith("Error pushing: refused *** *** at ")
    assert "***@" in result  # the address, its token percent-encoded
    assert_hidden([result], caplog)
