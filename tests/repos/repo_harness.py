"""The test harness of the GitHub and GitLab middleware: commands run in `sh` with
/home/user mapped to a temporary folder, real `git`, bare repositories as the remotes.

Every command runs in its own user and mount namespace (`unshare`), where a tmpfs hides
the machine's /home and the test's folder is bound at /home/user. The sandbox's git
configuration rewrites every "https://" URL to a folder of this test (`insteadOf`), so
the token clone URL `https://oauth2:TOKEN@host/group/project.git` reaches the bare
repository `<net>/oauth2:TOKEN@host/group/project.git`: the URL is checked to the letter
and nothing leaves the machine. A `gh` of our own records its arguments.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any
from urllib.parse import quote

import pytest
from langchain.agents.middleware.types import ModelRequest
from pytest_httpserver import HTTPServer
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage

from orvel.backends.protocol import ExecuteResponse
from orvel.backends.sandbox import BaseSandbox

HOME = "/home/user"

# $1: folder shown at /home/user, $2: working directory, $3: the command line.
_ENTER = r"""
mount -t tmpfs tmpfs /home && mkdir /home/user && mount --bind "$1" /home/user || {
  echo "sandbox: cannot map /home/user" >&2; exit 125; }
cd "$2" || exit 1
exec sh -c "$3"
"""

_GH = r"""#!{python}
import json, os, sys
record = {{"args": sys.argv[1:], "cwd": os.getcwd()}}
if sys.argv[1:3] == ["auth", "login"]:
    record["stdin"] = sys.stdin.read()
with open(os.environ["GH_LOG"], "a") as log:
    log.write(json.dumps(record) + "\n")
if sys.argv[1:3] == ["pr", "create"]:
    if os.path.exists(os.environ["GH_FAIL"]):
        sys.stderr.write("pull request create failed: GraphQL: No commits between main and work\n")
        sys.exit(1)
    if os.path.exists(os.environ["GH_SAYS"]):  # what to print in place of the address
        with open(os.environ["GH_SAYS"]) as says:
            said = json.load(says)
        sys.stdout.write(said["stdout"])
        sys.stderr.write(said["stderr"])
    else:
        print("https://github.example/acme/widget/pull/7")
"""


def namespaces_work() -> bool:
    if shutil.which("unshare") is None:
        return False
    probe = subprocess.run(
        ["unshare", "--user", "--mount", "--map-root-user", "sh", "-c", "mount -t tmpfs tmpfs /home"],
        capture_output=True,
    )
    return probe.returncode == 0


@dataclass
class World:
    """One test's sandbox machine and the remote repositories it reaches."""

    root: Path
    home: Path = field(init=False)
    net: Path = field(init=False)
    env: dict[str, str] = field(init=False)

    def __post_init__(self) -> None:
        self.home = self.root / "home"
        self.net = self.root / "net"
        bin_dir = self.root / "bin"
        for folder in (self.home, self.net, bin_dir):
            folder.mkdir(parents=True)
        python = os.path.realpath(sys.executable)
        (bin_dir / "python3").symlink_to(python)
        gh = bin_dir / "gh"
        gh.write_text(_GH.format(python=python))
        gh.chmod(0o755)
        config = self.root / "gitconfig"
        config.write_text(
            f'[url "{self.net}/"]\n\tinsteadOf = https://\n'
            "[init]\n\tdefaultBranch = main\n"
            "[advice]\n\tdetachedHead = false\n"
        )
        self.env = {
            "PATH": f"{bin_dir}:/usr/local/bin:/usr/bin:/bin",
            "HOME": HOME,
            "LANG": "C.UTF-8",
            "GIT_CONFIG_GLOBAL": str(config),
            "GIT_CONFIG_NOSYSTEM": "1",
            "GIT_TERMINAL_PROMPT": "0",
            "GH_LOG": str(self.root / "gh.jsonl"),
            "GH_FAIL": str(self.root / "gh-fails"),
            "GH_SAYS": str(self.root / "gh-says.json"),
        }

    # --- remotes ------------------------------------------------------------

    def remote(self, url: str) -> Path:
        """A bare repository answering `url` ("https://..."), with main and develop."""
        assert url.startswith("https://") and url.endswith(".git")
        bare = self.net / url.removeprefix("https://")
        bare.parent.mkdir(parents=True, exist_ok=True)
        self.git_host("init", "--bare", "-q", str(bare))
        seed = self.root / "seed"
        self.git_host("clone", "-q", str(bare), str(seed))
        (seed / "README.md").write_text("# widget\n")
        self.git_host("-C", str(seed), "add", "-A")
        self.git_host("-C", str(seed), "-c", "user.name=seed", "-c", "user.email=seed@example.org",
                      "commit", "-qm", "initial")
        self.git_host("-C", str(seed), "push", "-q", "origin", "main")
        (seed / "CHANGES.md").write_text("develop\n")
        self.git_host("-C", str(seed), "checkout", "-qb", "develop")
        self.git_host("-C", str(seed), "add", "-A")
        self.git_host("-C", str(seed), "-c", "user.name=seed", "-c", "user.email=seed@example.org",
                      "commit", "-qm", "develop work")
        self.git_host("-C", str(seed), "push", "-q", "origin", "develop")
        shutil.rmtree(seed)
        return bare

    def git_host(self, *args: str) -> str:
        done = subprocess.run(["git", *args], env={**os.environ, **self.env, "HOME": str(self.root)},
                              capture_output=True, text=True, check=True)
        return done.stdout

    def branches(self, bare: Path) -> list[str]:
        out = self.git_host("-C", str(bare), "for-each-ref", "--format=%(refname:short)", "refs/heads")
        return out.split()

    def log(self, bare: Path, ref: str, fmt: str = "%B") -> str:
        return self.git_host("-C", str(bare), "log", "-1", f"--format={fmt}", ref).rstrip("\n")

    def gh_calls(self) -> list[dict[str, Any]]:
        log = Path(self.env["GH_LOG"])
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]

    def in_home(self, path: str) -> Path:
        """The host path of a sandbox path under /home/user."""
        assert path.startswith(HOME)
        return self.home / path.removeprefix(HOME).lstrip("/")


class RepoSandbox(BaseSandbox):
    """Sandbox backend: each command under `sh -c` in the world's namespace."""

    def __init__(self, world: World) -> None:
        self.world = world
        self._cwd = HOME
        self._id: str | None = "sandbox-1"
        self.calls: list[tuple[str, str]] = []

    @property
    def commands(self) -> list[str]:
        return [arg for kind, arg in self.calls if kind == "execute"]

    @property
    def id(self) -> str | None:
        return self._id

    @id.setter
    def id(self, value: str) -> None:
        self._id = value

    def get_cwd(self) -> str:
        return self._cwd

    def set_cwd(self, path: str) -> None:
        self.calls.append(("set_cwd", path))
        self._cwd = path

    def execute(self, command: str) -> ExecuteResponse:
        self.calls.append(("execute", command))
        done = subprocess.run(
            ["unshare", "--user", "--mount", "--map-root-user", "sh", "-c", _ENTER, "sandbox",
             str(self.world.home), self._cwd, command],
            env=self.world.env, capture_output=True, text=True, timeout=120,
        )
        return ExecuteResponse(output=done.stdout + done.stderr, exit_code=done.returncode)


# --- run configuration and tool runtime ------------------------------------------


@dataclass
class Runtime:
    """What a tool's `runtime` offers: the thread state and the call's id."""

    state: dict[str, Any]
    tool_call_id: str = "call-1"


def run_tool(tool: Any, state: dict[str, Any], **args: Any) -> Any:
    """Calls the tool's function as the loop would, with `runtime` injected."""
    return tool.func(**args, runtime=Runtime(state))


# --- the agent loop --------------------------------------------------------------


def turn(name: str, args: dict[str, Any]) -> AIMessage:
    """A model reply that calls one tool."""
    return AIMessage(content="", tool_calls=[{"name": name, "args": args, "id": f"call-{name}"}])


def system_prompts(model: Any) -> list[str]:
    """The system prompt of every call the shared scripted model received."""
    return [m[0].content if m and m[0].type == "system" else "" for m in model.seen]


def model_request(state: dict[str, Any], system_prompt: str | None = "You are helpful.") -> ModelRequest:
    model = GenericFakeChatModel(messages=iter([]))
    return ModelRequest(model=model, messages=[], system_prompt=system_prompt, state=state)


class Handler:
    """Records what it was handed and answers with a fixed object."""

    def __init__(self) -> None:
        self.seen: list[Any] = []
        self.answer = object()

    def __call__(self, req: Any) -> Any:
        self.seen.append(req)
        return self.answer

    async def async_(self, req: Any) -> Any:
        return self(req)


# --- a GitLab stand-in on loopback ------------------------------------------------


@dataclass
class Exchange:
    method: str
    path: str  # as sent, percent-encoding kept
    headers: list[tuple[str, str]]
    body: bytes


@dataclass
class GitLabStandIn:
    """The plugin's loopback server answering every POST with the scripted reply (201 and an
    empty object until `reply` says otherwise); `requests` lists what it received."""

    server: HTTPServer
    base: str = ""

    def __post_init__(self) -> None:
        self.reply(201, {})

    def reply(self, status: int, body: Any, content_type: str = "application/json") -> None:
        raw = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.server.clear_all_handlers()
        self.server.expect_request("", "POST").respond_with_data(raw, status, content_type=content_type)

    @property
    def requests(self) -> list[Exchange]:
        return [
            Exchange(r.method, r.environ["RAW_URI"], list(r.headers.items()), r.get_data())
            for r, _ in self.server.log
        ]


# --- the two providers, for what they do alike ------------------------------------


@dataclass
class Provider:
    """What a test needs to know of one provider's middleware."""

    name: str
    module: Any
    middleware: type
    git_provider: str
    token_key: str
    target: str
    repo_path: str
    clone_url: Callable[[str], str]
    token_missing: str
    skip_message: str
    status_prefix: str
    review_exists: str
    no_review: str


def github() -> Provider:
    from orvel.middleware import github

    return Provider(
        name="github",
        module=github,
        middleware=github.GitHubMiddleware,
        git_provider="GITHUB",
        token_key="github_token",
        target="acme/widget",
        repo_path="/home/user/widget",
        clone_url=lambda token: f"https://x-access-token:{quote(token, safe='')}@{github.GITHUB_HOST}/acme/widget.git",
        token_missing="GitHub token not configured.",
        skip_message="Skipping GitHub, operating in data analysis mode only",
        status_prefix="- Pull Request: ",
        review_exists="PR exists: ",
        no_review="No PR exists yet. Use create_pull_request(title, body) to create one.",
    )


def gitlab() -> Provider:
    from orvel.middleware import gitlab

    return Provider(
        name="gitlab",
        module=gitlab,
        middleware=gitlab.GitLabMiddleware,
        git_provider="GITLAB",
        token_key="gitlab_token",
        target="acme/platform/widget",
        repo_path="/home/user/widget",
        clone_url=lambda token: f"https://oauth2:{quote(token, safe='')}@{gitlab.GITLAB_HOST}/acme/platform/widget.git",
        token_missing="GitLab token not configured.",
        skip_message="Skipping GitLab, operating in data analysis mode only",
        status_prefix="- Merge Request: ",
        review_exists="Merge request exists: ",
        no_review="No merge request exists yet. Use create_merge_request(title, description) to create one.",
    )


TOKEN = "tok3n"


def run_hook(middleware: Any, state: dict[str, Any], asynchronous: bool) -> Any:
    """`before_agent`, or `abefore_agent` driven on an event loop of its own."""
    if asynchronous:
        import asyncio

        return asyncio.run(middleware.abefore_agent(state, None))
    return middleware.before_agent(state, None)
