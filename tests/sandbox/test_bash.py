"""The `bash` tool (local and sandbox variants) and BashMiddleware."""

from __future__ import annotations

import asyncio
import inspect
import json
import os
import subprocess
import sys
import time
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest
from langchain.agents import create_agent
from langchain_core.messages import HumanMessage, ToolMessage
from langchain_core.tools import BaseTool

from orvel.backends.filesystem import FilesystemBackend
from orvel.backends.protocol import ExecuteResponse
from orvel.middleware import bash as bash_module
from orvel.middleware.bash import (
    BASH_SYSTEM_PROMPT,
    BASH_TOOL_DESCRIPTION,
    BashMiddleware,
    _local_bash_tool,
    _sandbox_bash_tool,
)


class RecordingSandbox:
    """A sandbox backend that answers every command with a fixed response."""

    def __init__(self, response: ExecuteResponse | Exception) -> None:
        self.response = response
        self.calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []
        self.id = "sandbox-1"

    def execute(self, *args: Any, **kwargs: Any) -> ExecuteResponse:
        self.calls.append((args, kwargs))
        if isinstance(self.response, Exception):
            raise self.response
        return self.response

    def set_cwd(self, path: str) -> None: ...

    def get_cwd(self) -> str:
        raise AssertionError("a sandbox backend's directory is not read at construction")

    def ls_info(self, path: str) -> list[Any]: ...
    def read(self, file_path: str, offset: int = 0, limit: int = 2000) -> str: ...
    def write(self, file_path: str, content: str) -> Any: ...
    def edit(self, *args: Any, **kwargs: Any) -> Any: ...
    def grep_raw(self, *args: Any, **kwargs: Any) -> Any: ...
    def glob_info(self, *args: Any, **kwargs: Any) -> Any: ...


class DirectoryOnly:
    """A backend that is no sandbox: it only knows its directory, which may change."""

    def __init__(self, cwd: Path) -> None:
        self.cwd = cwd

    def get_cwd(self) -> str:
        return str(self.cwd)


def run(tool: BaseTool, command: str) -> Any:
    return tool.invoke({"command": command})


def test_texts_and_signatures() -> None:
    assert BASH_TOOL_DESCRIPTION == (
        "Execute a bash command in the shell.\n\nUsage:\n"
        "- Use this tool to run shell commands like git, npm, python, etc.\n"
        "- Commands run in the current working directory\n"
        "- Returns stdout and stderr output\n"
        "- Use with caution - commands can modify the system"
    )
    assert BASH_SYSTEM_PROMPT == (
        "## Bash Tool\n\nYou have access to execute bash commands using the `bash` tool.\n"
        "Use this for system operations, running scripts, git commands, etc."
    )
    assert BashMiddleware.__doc__ == "Middleware for providing bash execution to an agent."
    assert _sandbox_bash_tool.__doc__ == "Bash tool that executes in a sandbox."
    assert _local_bash_tool.__doc__ == "Bash tool that executes locally via subprocess."
    assert str(inspect.signature(_sandbox_bash_tool)) == "(backend: 'SandboxBackendProtocol') -> 'BaseTool'"
    assert str(inspect.signature(_local_bash_tool)) == "(working_dir: 'Path | None' = None) -> 'BaseTool'"
    assert str(inspect.signature(BashMiddleware)) == "(backend: 'BackendProtocol | None' = None) -> 'None'"
    assert str(inspect.signature(BashMiddleware.awrap_model_call)) == (
        "(self, request: 'ModelRequest', handler: 'Callable[[ModelRequest], ModelResponse]')"
    )
    assert inspect.iscoroutinefunction(BashMiddleware.awrap_model_call)
    assert inspect.iscoroutinefunction(BashMiddleware.awrap_tool_call)
    assert not hasattr(BashMiddleware, "before_agent") or (
        BashMiddleware.before_agent is bash_module.AgentMiddleware.before_agent
    )
    for tool in (_local_bash_tool(), _sandbox_bash_tool(RecordingSandbox(ExecuteResponse("")))):
        assert (tool.name, tool.description) == ("bash", BASH_TOOL_DESCRIPTION)
        assert list(tool.args) == ["command"]
        assert tool.func.__doc__ is None


# --- local variant -----------------------------------------------------------


@pytest.mark.parametrize(
    ("command", "expected"),
    [
        ("printf a; printf b >&2", "a\nSTDERR:\nb"),
        ("printf b >&2", "b"),
        ("printf x; exit 3", "x"),
        ("exit 4", "(no output)"),
        ("true", "(no output)"),
        # Passed to the shell exactly as given: quoting, expansion, pipes.
        ("""printf '%s|' "it's" $((1+2)) 'a  b' | tr '|' ,""", "it's,3,a  b,"),
    ],
)
def test_local_output_composition(command: str, expected: str) -> None:
    assert run(_local_bash_tool(), command) == expected


def test_local_working_directory_is_fixed_at_construction(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()

    monkeypatch.chdir(first)
    no_backend = BashMiddleware()
    backend = DirectoryOnly(second)
    with_backend = BashMiddleware(backend)
    unset = _local_bash_tool()  # follows the process directory at call time

    monkeypatch.chdir(tmp_path)
    backend.cwd = tmp_path
    assert run(no_backend.tools[0], "pwd") == f"{first}\n"
    assert run(with_backend.tools[0], "pwd") == f"{second}\n"
    assert run(unset, "pwd") == f"{tmp_path}\n"
    assert run(BashMiddleware(FilesystemBackend(second)).tools[0], "pwd") == f"{second}\n"


def test_local_failure_to_start_is_reported(tmp_path: Path) -> None:
    result = run(_local_bash_tool(tmp_path / "missing"), "true")
    assert result.startswith("Error: [Errno 2] No such file or directory")


@pytest.mark.parametrize(
    ("command", "expected"),
    [
        ("printf 'ok \\377'", "ok \ufffd"),
        ("cat latin1.csv", "name;city\nJos\ufffd;K\ufffdln\n"),
        ("printf a; printf 'b\\351' >&2", "a\nSTDERR:\nb\ufffd"),
    ],
)
def test_local_bytes_that_are_not_text_do_not_lose_the_output(command: str, expected: str, tmp_path: Path) -> None:
    (tmp_path / "latin1.csv").write_bytes("name;city\nJosé;Köln\n".encode("latin-1"))
    assert run(_local_bash_tool(tmp_path), command) == expected


_READS_AFTER_THE_TOOL = """
import json, sys
from orvel.middleware.bash import _local_bash_tool
tool = _local_bash_tool()
first = tool.invoke({"command": sys.argv[1]})
print(json.dumps([first, sys.stdin.read()]))
"""


@pytest.mark.parametrize(
    ("command", "expected"),
    [("head -1", "(no output)"), ("read line; echo \"got $line\"", "got \n"), ("cat", "(no output)")],
)
def test_local_command_does_not_read_the_agents_input(command: str, expected: str) -> None:
    # What a CLI user types next belongs to the agent, not to the command the model ran.
    done = subprocess.run(
        [sys.executable, "-c", _READS_AFTER_THE_TOOL, command],
        input="the user's next line\n", capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    tool_output, agent_input = json.loads(done.stdout.splitlines()[-1])  # after any rebuild report
    assert agent_input == "the user's next line\n"
    assert tool_output == expected


def _alive(pid: int) -> bool:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def _wait_dead(pid: int, within: float = 3.0) -> bool:
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if not _alive(pid):
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize(
    "command",
    [
        # A foreground child of the shell.
        "sleep 300 & echo $! > child.pid; wait; echo done",
        # A background child that keeps the output open after the shell has ended.
        "sleep 300 & echo $! > child.pid; echo started",
        # A grandchild in a subshell.
        "(sleep 300 & echo $! > child.pid; wait) ; echo done",
    ],
)
def test_local_time_limit_ends_the_whole_command(
    command: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    assert bash_module._COMMAND_TIMEOUT_SECONDS == 120
    monkeypatch.setattr(bash_module, "_COMMAND_TIMEOUT_SECONDS", 1)
    started = time.monotonic()
    result = run(_local_bash_tool(tmp_path), command)
    elapsed = time.monotonic() - started
    assert result == "Error: Command timed out after 1 seconds"
    assert elapsed < 5
    assert _wait_dead(int((tmp_path / "child.pid").read_text()))


def test_local_command_within_the_limit_may_leave_detached_work_running(tmp_path: Path) -> None:
    # Work sent to the background with its output elsewhere is the command's own business.
    result = run(_local_bash_tool(tmp_path), "sleep 30 >/dev/null 2>&1 & echo $! > child.pid; echo ok")
    pid = int((tmp_path / "child.pid").read_text())
    try:
        assert result == "ok\n"
        assert _alive(pid)
    finally:
        os.kill(pid, 9)


# --- sandbox variant ---------------------------------------------------------


@pytest.mark.parametrize(
    ("response", "expected"),
    [
        (ExecuteResponse(output="done", exit_code=2), "done"),
        (ExecuteResponse(output="", exit_code=0), "(no output)"),
        (ExecuteResponse(output="partial", exit_code=0, truncated=True), "partial"),
    ],
)
def test_sandbox_hands_on_output_whatever_the_status(response: ExecuteResponse, expected: str) -> None:
    backend = RecordingSandbox(response)
    middleware = BashMiddleware(backend)
    assert run(middleware.tools[0], "make 'x y' && echo $HOME") == expected
    assert backend.calls == [(("make 'x y' && echo $HOME",), {})]


def test_sandbox_errors_propagate() -> None:
    tool = _sandbox_bash_tool(RecordingSandbox(ValueError("Sandbox ID not set")))
    with pytest.raises(ValueError, match="Sandbox ID not set"):
        run(tool, "ls")


def test_constructor_errors_propagate() -> None:
    class Broken:
        def get_cwd(self) -> str:
            raise OSError("gone")

    with pytest.raises(OSError, match="gone"):
        BashMiddleware(Broken())  # type: ignore[arg-type]


# --- hooks -------------------------------------------------------------------


@pytest.mark.parametrize(("before", "after"), [("P", "P\n"), (None, "\n"), ("", "\n")])
def test_model_hooks_append_section_in_place(before: str | None, after: str) -> None:
    middleware = BashMiddleware()
    seen: list[Any] = []
    response = object()

    def handler(request: Any) -> object:
        seen.append(request)
        return response

    async def ahandler(request: Any) -> object:
        return handler(request)

    request = SimpleNamespace(system_prompt=before)
    assert middleware.wrap_model_call(request, handler) is response  # type: ignore[arg-type]
    assert seen[-1] is request and request.system_prompt == after + BASH_SYSTEM_PROMPT

    middleware.system_prompt = "custom"
    request = SimpleNamespace(system_prompt=before)
    assert asyncio.run(middleware.awrap_model_call(request, ahandler)) is response  # type: ignore[arg-type]
    assert seen[-1] is request and request.system_prompt == after + "custom"


def test_tool_hooks_pass_through() -> None:
    middleware = BashMiddleware()
    request, result = object(), object()
    assert middleware.wrap_tool_call(request, lambda r: result if r is request else None) is result  # type: ignore[arg-type]

    async def handler(r: Any) -> object:
        return result if r is request else None

    assert asyncio.run(middleware.awrap_tool_call(request, handler)) is result  # type: ignore[arg-type]


@pytest.mark.filterwarnings("ignore:Direct attribute assignment:DeprecationWarning")
@pytest.mark.parametrize("mode", ["sync", "async"])
def test_agent_loop_runs_local_commands(
    mode: str, tmp_path: Path, scripted_model: Any, call: Any
) -> None:
    (tmp_path / "data.csv").write_text("a,b\n")
    model = scripted_model([call("bash", "c1", command="ls; cat missing"), "finished"])
    agent = create_agent(model=model, tools=[], middleware=[BashMiddleware(FilesystemBackend(tmp_path))],
                         system_prompt="Base")
    payload = {"messages": [HumanMessage("list files")]}
    result = agent.invoke(payload) if mode == "sync" else asyncio.run(agent.ainvoke(payload))
    [tool_message] = [m for m in result["messages"] if isinstance(m, ToolMessage)]
    assert tool_message.content == "data.csv\n\nSTDERR:\ncat: missing: No such file or directory\n"
    assert model.seen[0][0].content == "Base\n" + BASH_SYSTEM_PROMPT
