"""E2BBackend over the real E2B SDK, with only `Sandbox.connect` replaced (no network here)."""

from __future__ import annotations

import inspect
import os
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest
from e2b import CommandExitException, Sandbox, TimeoutException
from e2b.sandbox.commands.command_handle import CommandResult

from orvel.backends import e2b as e2b_module
from orvel.backends.e2b import SANDBOX_TIMEOUT_SECONDS, E2BBackend
from orvel.backends.protocol import ExecuteResponse, SandboxBackendProtocol
from orvel.backends.sandbox import BaseSandbox
from orvel.middleware.bash import BashMiddleware


@dataclass
class FakeCommands:
    outcome: CommandResult | Exception
    runs: list[tuple[tuple[Any, ...], dict[str, Any]]] = field(default_factory=list)

    def run(self, *args: Any, **kwargs: Any) -> CommandResult:
        self.runs.append((args, kwargs))
        if isinstance(self.outcome, Exception):
            raise self.outcome
        return self.outcome


@dataclass
class Cloud:
    """What the replaced `Sandbox.connect` saw, and the commands of the sandbox it hands out."""

    commands: FakeCommands
    connects: list[tuple[tuple[Any, ...], dict[str, Any]]] = field(default_factory=list)


@pytest.fixture
def cloud(monkeypatch: pytest.MonkeyPatch) -> Cloud:
    state = Cloud(FakeCommands(CommandResult(stdout="", stderr="", exit_code=0, error=None)))

    def connect(*args: Any, **kwargs: Any) -> Any:
        state.connects.append((args, kwargs))
        return type("ConnectedSandbox", (), {"commands": state.commands})()

    monkeypatch.setattr(Sandbox, "connect", connect)
    return state


def result(stdout: str, stderr: str, exit_code: int = 0) -> CommandResult:
    return CommandResult(stdout=stdout, stderr=stderr, exit_code=exit_code, error=None)


def exit_error(stdout: str | None, stderr: str | None, exit_code: int) -> CommandExitException:
    return CommandExitException(stdout=stdout, stderr=stderr, exit_code=exit_code, error="exit status")


def ready_backend(**kwargs: Any) -> E2BBackend:
    backend = E2BBackend(**kwargs)
    backend.id = "sbx-1"
    return backend


def test_module_shape() -> None:
    assert e2b_module.Sandbox is Sandbox
    assert SANDBOX_TIMEOUT_SECONDS == 300
    assert E2BBackend.__doc__ == "E2B sandbox backend that lazily connects using id from state."
    assert issubclass(E2BBackend, BaseSandbox)
    assert str(inspect.signature(E2BBackend)) == "(timeout: 'int' = 300) -> 'None'"
    assert str(inspect.signature(E2BBackend.execute)) == (
        "(self, command: 'str', envs: 'dict[str, str] | None' = None) -> 'ExecuteResponse'"
    )
    assert E2BBackend.set_cwd.__doc__ == "Set the working directory for all commands."
    assert E2BBackend.get_cwd.__doc__ == "Return the current working directory."
    assert isinstance(E2BBackend.id, property)
    assert [n for n in vars(E2BBackend) if not n.startswith("__") or n == "__init__"][:5] == [
        "__init__", "set_cwd", "get_cwd", "id", "execute"
    ]
    backend = E2BBackend()
    assert isinstance(backend, SandboxBackendProtocol)
    assert (backend._id, backend._cwd, backend._timeout) == (None, None, 300)


@pytest.mark.parametrize(
    ("stdout", "stderr", "output"),
    [("a", "b", "a\nb"), ("", "b", "b"), ("a", "", "a"), ("", "", ""), ("a\n", "b\n", "a\n\nb\n")],
)
def test_output_composition(cloud: Cloud, stdout: str, stderr: str, output: str) -> None:
    cloud.commands.outcome = result(stdout, stderr, exit_code=0)
    assert ready_backend().execute("cmd") == ExecuteResponse(output=output, exit_code=0, truncated=False)


def test_every_call_connects_with_the_current_id_and_directory(cloud: Cloud) -> None:
    cloud.commands.outcome = result("ok", "", exit_code=0)
    backend = ready_backend(timeout=60)
    backend.execute("first")
    backend.id = "sbx-2"
    backend.set_cwd("/home/user/repo")
    assert backend.get_cwd() == "/home/user/repo"
    backend.execute("second 'quoted' $X", envs={"X": "1"})
    assert cloud.connects == [(("sbx-1",), {"timeout": 60}), (("sbx-2",), {"timeout": 60})]
    assert cloud.commands.runs == [
        (("first",), {"cwd": None, "envs": None}),
        (("second 'quoted' $X",), {"cwd": "/home/user/repo", "envs": {"X": "1"}}),
    ]
    ready_backend().execute("third")
    assert cloud.connects[-1] == (("sbx-1",), {"timeout": 300})


@pytest.mark.parametrize("unset", [None, ""])
def test_unset_id(cloud: Cloud, unset: str | None) -> None:
    backend = E2BBackend()
    if unset is not None:
        backend.id = unset
    with pytest.raises(ValueError, match=r"^Sandbox ID not set$"):
        backend.id
    with pytest.raises(ValueError, match=r"^Sandbox ID not set\. Ensure E2BSandboxMiddleware runs first\.$"):
        backend.execute("ls")
    assert cloud.connects == []
    backend.id = "sbx-9"
    assert backend.id == "sbx-9"


@pytest.mark.parametrize(
    ("stdout", "stderr", "code", "output"),
    [
        ("On branch main\nnothing to commit, working tree clean\n", "", 1, "On branch main\nnothing to commit, working tree clean\n"),
        ("", "fatal: not a git repository", 128, "fatal: not a git repository"),
        ("partial", "boom", 2, "partial\nboom"),
        (None, None, 3, ""),
    ],
)
def test_non_zero_exit_is_a_result(
    cloud: Cloud, stdout: str | None, stderr: str | None, code: int, output: str
) -> None:
    cloud.commands.outcome = exit_error(stdout, stderr, code)
    assert ready_backend().execute("git commit") == ExecuteResponse(output=output, exit_code=code, truncated=False)


def test_other_run_failures_become_error_results(cloud: Cloud) -> None:
    cloud.commands.outcome = TimeoutException("context deadline exceeded")
    assert ready_backend().execute("sleep 999") == ExecuteResponse(
        output="Error: context deadline exceeded", exit_code=1, truncated=False
    )


def test_connection_failure_propagates(monkeypatch: pytest.MonkeyPatch) -> None:
    def connect(*args: Any, **kwargs: Any) -> Any:
        raise ConnectionError("unreachable")

    monkeypatch.setattr(Sandbox, "connect", connect)
    with pytest.raises(ConnectionError, match="unreachable"):
        ready_backend().execute("ls")


def test_bash_tool_over_e2b_shows_failing_output(cloud: Cloud) -> None:
    cloud.commands.outcome = exit_error("", "ls: cannot access 'x'", 2)
    tool = BashMiddleware(ready_backend()).tools[0]
    assert tool.invoke({"command": "ls x"}) == "ls: cannot access 'x'"


class ThisMachine:
    """The sandbox's command service as the SDK offers it, running each command as the
    single argument of `bash -c` here, as a sandbox does (so Linux's 128 KiB limit holds)."""

    def __init__(self, tmp: Path) -> None:
        self.env = {**os.environ, "PATH": f"{Path(sys.executable).parent}:{os.environ['PATH']}", "TMPDIR": str(tmp)}
        self.longest = 0

    def run(self, command: str, cwd: str | None = None, envs: dict[str, str] | None = None) -> CommandResult:
        self.longest = max(self.longest, len(command.encode()))
        done = subprocess.run(["bash", "-c", command], cwd=cwd, env=self.env, capture_output=True, text=True)
        if done.returncode:
            raise exit_error(done.stdout, done.stderr, done.returncode)
        return result(done.stdout, done.stderr)


def test_big_writes_and_edits_arrive_whole(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    work, tmp = tmp_path / "work", tmp_path / "tmp"
    work.mkdir()
    tmp.mkdir()
    machine = ThisMachine(tmp)
    monkeypatch.setattr(Sandbox, "connect", lambda *a, **k: SimpleNamespace(commands=machine))
    backend = ready_backend()
    backend.set_cwd(str(work))

    big = "".join(f"{i:07d} it's \"$(quoted)\" ü\n" for i in range(14_000))  # 330 KB
    assert backend.write("big.txt", big).path == str(work / "big.txt")
    assert (work / "big.txt").read_text() == big
    assert backend.write("small.txt", "head MARK tail\n").error is None
    grown = "z" * 150_000
    assert backend.edit("small.txt", "MARK", grown).occurrences == 1
    assert (work / "small.txt").read_text() == f"head {grown} tail\n"
    assert machine.longest < 96 * 1024
    assert list(tmp.iterdir()) == []  # the pieces' file is gone
