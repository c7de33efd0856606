"""Project memory middleware over real files under a temporary home directory."""

from __future__ import annotations

import errno
import inspect
import os
import stat
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest
from langchain.agents.middleware.types import AgentMiddleware, ModelRequest
from langgraph.types import Command

from orvel.middleware import mnemo
from orvel.middleware.mnemo import (
    HIDDEN_MEMORY_TOOLS,
    MEMORY_SYSTEM_PROMPT,
    MnemoMiddleware,
    MnemoState,
    _get_memory_path,
    _load_project_memory,
    _path_to_project_name,
)

CWD = "/home/dev/shop"


def section(mw: MnemoMiddleware, memory: str) -> str:
    return MEMORY_SYSTEM_PROMPT.format(memory_path=str(mw.memory_path), project_memory=memory)


def write_memory_file(projects_dir: Path, data: bytes | str, cwd: str = CWD) -> Path:
    path = projects_dir / cwd.replace("/", "-") / "agent.md"
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(data, bytes):
        path.write_bytes(data)
    else:
        path.write_text(data)
    return path


def runtime(call_id: str = "call-1") -> Any:
    return SimpleNamespace(tool_call_id=call_id, state={})


def test_settings_directory_follows_home_at_load(tmp_path: Path) -> None:
    code = "from orvel.middleware import mnemo; print(mnemo.ORVEL_DIR); print(mnemo.PROJECTS_DIR)"
    env = {**os.environ, "HOME": str(tmp_path)}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    # The last lines: an editable install may report a rebuild first.
    assert out.stdout.splitlines()[-2:] == [str(tmp_path / ".orvel"), str(tmp_path / ".orvel" / "projects")]
    assert isinstance(mnemo.ORVEL_DIR, Path)


def test_module_texts_and_hidden_tool_set() -> None:
    assert len(MEMORY_SYSTEM_PROMPT) == 306
    assert MEMORY_SYSTEM_PROMPT.startswith("## Project Memory\n\nProject memory is stored at: `{memory_path}`\n")
    assert MEMORY_SYSTEM_PROMPT.endswith("- Asks you to remember something\n")
    assert HIDDEN_MEMORY_TOOLS == {"_orvel_update_memory"}
    assert HIDDEN_MEMORY_TOOLS == {MnemoMiddleware("x").tools[0].name}
    assert MnemoState.__doc__ == "State for agent memory."
    assert "project_memory" in MnemoState.__optional_keys__
    assert MnemoMiddleware.state_schema is MnemoState
    assert issubclass(MnemoMiddleware, AgentMiddleware)


def test_signatures() -> None:
    assert str(inspect.signature(_path_to_project_name)) == "(cwd: 'str') -> 'str'"
    assert str(inspect.signature(_get_memory_path)) == "(project_name: 'str') -> 'Path'"
    assert str(inspect.signature(_load_project_memory)) == "(project_name: 'str') -> 'str | None'"
    assert str(inspect.signature(MnemoMiddleware.before_agent)) == "(self, state: 'MnemoState', runtime) -> 'dict'"
    assert str(inspect.signature(MnemoMiddleware._build_system_prompt)) == (
        "(self, base_prompt, state: 'MnemoState') -> 'str'"
    )
    assert inspect.iscoroutinefunction(MnemoMiddleware.awrap_model_call)
    assert inspect.iscoroutinefunction(MnemoMiddleware.awrap_tool_call)
    assert not hasattr(MnemoMiddleware, "abefore_agent") or (
        MnemoMiddleware.abefore_agent is AgentMiddleware.abefore_agent
    )
    tool = MnemoMiddleware(CWD).tools[0]
    assert tool.description == "Update the project memory file with new content."
    assert list(tool.tool_call_schema.model_json_schema()["properties"]) == ["content"]
    assert str(inspect.signature(tool.func)) == "(content: 'str', runtime: 'ToolRuntime[None, MnemoState]') -> 'Command'"


@pytest.mark.parametrize(
    ("cwd", "shown"),
    [
        ("/home/dev/shop", "/home/dev/shop"),
        ("/home/dev/shop/", "/home/dev/shop/"),
        (Path("/home/dev/shop"), "/home/dev/shop"),
        # Relative: made absolute against the process's directory, so that no name leaves
        # the projects folder.
        ("shop", "{here}/shop"),
        ("..", "{parent}"),
        (".", "{here}"),
        ("", "{here}"),
        ("../shop/./x/..", "{parent}/shop"),
        (Path(".."), "{parent}"),
    ],
)
def test_project_name_and_memory_path(
    projects_dir: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, cwd: str | Path, shown: str
) -> None:
    (tmp_path / "work" / "dev").mkdir(parents=True)
    monkeypatch.chdir(tmp_path / "work" / "dev")
    here = os.getcwd()
    shown = shown.format(here=here, parent=os.path.dirname(here))
    name = shown.replace("/", "-")
    mw = MnemoMiddleware(cwd)
    assert (mw.cwd, mw.project_name) == (cwd, name)  # the directory is kept as passed
    assert mw.memory_path == projects_dir / name / "agent.md"
    assert not projects_dir.exists()  # construction touches no file


def test_project_name_keeps_its_mapping() -> None:
    assert [_path_to_project_name(p) for p in ("shop", "..", "/home/dev/shop/")] == ["shop", "..", "-home-dev-shop-"]


@pytest.mark.parametrize(
    ("content", "loaded"),
    [
        (None, {}),  # no file
        ("", {}),  # empty file
        ("\n", {"project_memory": "\n"}),
        ("Uses dbt.\nTables in snake_case.", {"project_memory": "Uses dbt.\nTables in snake_case."}),
        (b"\xff\xfe broken", {}),  # undecodable
    ],
)
def test_before_agent_loads_non_empty_memory(projects_dir: Path, content: str | bytes | None, loaded: dict) -> None:
    if content is not None:
        write_memory_file(projects_dir, content)
    assert MnemoMiddleware(CWD).before_agent({"messages": []}, runtime=None) == loaded


def test_unreadable_memory_file_gives_no_memory(projects_dir: Path) -> None:
    # A directory in the file's place: the read fails with an OSError.
    (projects_dir / "-home-dev-shop" / "agent.md").mkdir(parents=True)
    assert _load_project_memory("-home-dev-shop") is None
    assert MnemoMiddleware(CWD).before_agent({"messages": []}, runtime=None) == {}


def test_failing_existence_test_propagates(projects_dir: Path) -> None:
    projects_dir.mkdir(parents=True)
    # A project name longer than a file name may be: the existence test itself fails.
    with pytest.raises(OSError, match="too long"):
        MnemoMiddleware("/" + "x" * 300).before_agent({"messages": []}, runtime=None)


def test_empty_file_is_retried_and_loaded_once_filled(projects_dir: Path) -> None:
    mw = MnemoMiddleware(CWD)
    path = write_memory_file(projects_dir, "")
    assert mw.before_agent({"messages": []}, None) == {}
    path.write_text("now filled")
    assert mw.before_agent({"messages": []}, None) == {"project_memory": "now filled"}


@pytest.mark.parametrize("held", ["", "older text"])
def test_state_with_memory_is_not_reloaded(projects_dir: Path, held: str) -> None:
    write_memory_file(projects_dir, "file text")
    assert MnemoMiddleware(CWD).before_agent({"messages": [], "project_memory": held}, None) == {}


def test_load_reads_the_patched_projects_dir(projects_dir: Path) -> None:
    write_memory_file(projects_dir, "remember me")
    assert _get_memory_path("-home-dev-shop") == projects_dir / "-home-dev-shop" / "agent.md"
    assert _load_project_memory("-home-dev-shop") == "remember me"


@pytest.mark.parametrize(
    ("base", "memory", "expected"),
    [
        (None, None, ""),
        ("", None, ""),
        ("Base.", None, "Base."),
        ("Base.", "", "Base."),
        (None, "Mem", "{section}"),
        ("", "Mem", "{section}"),
        ("Base.", "Mem", "Base.\n\n{section}"),
        (42, "Mem", "42\n\n{section}"),
        (42, None, "42"),
    ],
)
def test_build_system_prompt(projects_dir: Path, base: Any, memory: str | None, expected: str) -> None:
    mw = MnemoMiddleware(CWD)
    state: dict = {"messages": []}
    if memory is not None:
        state["project_memory"] = memory
    assert mw._build_system_prompt(base, state) == expected.replace("{section}", section(mw, memory or ""))


def test_section_shows_absolute_path_and_memory_with_braces(projects_dir: Path) -> None:
    mw = MnemoMiddleware(CWD)
    text = mw._build_system_prompt(None, {"messages": [], "project_memory": "use {curly} braces"})
    assert f"Project memory is stored at: `{projects_dir}/-home-dev-shop/agent.md`" in text
    assert "<project_memory>\nuse {curly} braces\n</project_memory>" in text


def make_request(system_prompt: str | None, state: dict) -> ModelRequest:
    return ModelRequest(model=None, messages=[], system_prompt=system_prompt, state=state)  # type: ignore[arg-type]


@pytest.mark.parametrize(("prompt", "memory"), [(None, None), ("Base.", None), (None, "Mem"), ("Base.", "Mem")])
def test_wrap_model_call_hands_on_a_copy(projects_dir: Path, prompt: str | None, memory: str | None) -> None:
    mw = MnemoMiddleware(CWD)
    state: dict = {"messages": []} if memory is None else {"messages": [], "project_memory": memory}
    request = make_request(prompt, state)
    seen: list[ModelRequest] = []
    result = mw.wrap_model_call(request, lambda r: seen.append(r) or "response")
    assert result == "response"
    assert seen[0] is not request
    assert request.system_prompt == prompt
    assert seen[0].system_prompt == mw._build_system_prompt(prompt, state)


@pytest.mark.asyncio
async def test_async_hooks(projects_dir: Path) -> None:
    mw = MnemoMiddleware(CWD)
    request = make_request("Base.", {"messages": [], "project_memory": "Mem"})

    async def handler(r: ModelRequest) -> str:
        return r.system_prompt

    assert await mw.awrap_model_call(request, handler) == "Base.\n\n" + section(mw, "Mem")

    async def tool_handler(r: Any) -> Any:
        return ("handled", r)

    assert await mw.awrap_tool_call("req", tool_handler) == ("handled", "req")
    assert mw.wrap_tool_call("req", lambda r: ("handled", r)) == ("handled", "req")


def test_memory_tool_creates_directories_and_file(projects_dir: Path) -> None:
    tool = MnemoMiddleware(CWD).tools[0]
    result = tool.func("Warehouse is Snowflake.", runtime("call-7"))
    assert isinstance(result, Command)
    assert list(result.update) == ["project_memory", "messages"]
    assert result.update["project_memory"] == "Warehouse is Snowflake."
    [message] = result.update["messages"]
    assert (message.content, message.name, message.tool_call_id) == ("Memory updated.", "_orvel_update_memory", "call-7")
    path = projects_dir / "-home-dev-shop" / "agent.md"
    assert path.read_text() == "Warehouse is Snowflake."
    umask = os.umask(0o022)
    os.umask(umask)
    assert stat.S_IMODE(path.stat().st_mode) == 0o666 & ~umask  # as a plainly created file


def test_memory_tools_of_two_middlewares_write_their_own_files(projects_dir: Path) -> None:
    MnemoMiddleware("/a").tools[0].func("first", runtime())
    MnemoMiddleware("/b").tools[0].func("second", runtime())
    assert (projects_dir / "-a" / "agent.md").read_text() == "first"
    assert (projects_dir / "-b" / "agent.md").read_text() == "second"


def test_memory_tool_writes_empty_text(projects_dir: Path) -> None:
    path = write_memory_file(projects_dir, "old")
    result = MnemoMiddleware(CWD).tools[0].func("", runtime())
    assert path.read_text() == ""
    assert result.update["project_memory"] == ""


def test_unwritable_memory_location_raises(projects_dir: Path) -> None:
    # A file where the projects directory should be: creating the project directory fails.
    projects_dir.parent.mkdir(parents=True)
    projects_dir.write_text("not a directory")
    with pytest.raises(OSError):
        MnemoMiddleware(CWD).tools[0].func("text", runtime())


@pytest.mark.parametrize("old", ["precious notes", None])
@pytest.mark.parametrize("content", ["lone \ud800 surrogate", "\ud83d", "ok \U0001f600 then \udfff"])
def test_unencodable_memory_is_refused_before_anything_is_touched(
    projects_dir: Path, old: str | None, content: str
) -> None:
    path = projects_dir / "-home-dev-shop" / "agent.md"
    if old is not None:
        write_memory_file(projects_dir, old)
    result = MnemoMiddleware(CWD).tools[0].func(content, runtime("call-3"))
    assert isinstance(result, Command) and list(result.update) == ["messages"]
    [message] = result.update["messages"]
    assert (message.name, message.tool_call_id) == ("_orvel_update_memory", "call-3")
    assert message.content.startswith("Error: Memory not updated: 'utf-8' codec can't encode character '\\u")
    message.content.encode("utf-8")  # the next model call can send it
    if old is None:
        assert not projects_dir.exists()
    else:
        assert path.read_text() == old and os.listdir(path.parent) == ["agent.md"]


# The memory tool under a file-size limit, as on a full disk: the write fails part-way. Run
# in a child process so the limit binds nothing else; the limit is set after the import (an
# editable install may rebuild on import).
SIZE_LIMITED_UPDATE = r"""
import resource, sys
from pathlib import Path
from types import SimpleNamespace
from orvel.middleware import mnemo

mnemo.PROJECTS_DIR = Path(sys.argv[1])
tool = mnemo.MnemoMiddleware(sys.argv[2]).tools[0]
resource.setrlimit(resource.RLIMIT_FSIZE, (64, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    tool.func("new notes " * 1000, SimpleNamespace(tool_call_id="call-1", state={}))
except OSError as exc:
    print(f"{type(exc).__name__} {exc.errno}")
else:
    print("written")
"""


def memory_target(projects_dir: Path, tmp_path: Path, linked: bool) -> tuple[Path, Path]:
    """The memory file holding "precious notes" (through a link when `linked`), and the file
    that holds the text."""
    path = projects_dir / CWD.replace("/", "-") / "agent.md"
    path.parent.mkdir(parents=True)
    if not linked:
        path.write_text("precious notes")
        return path, path
    target = tmp_path / "notes" / "memory.md"
    target.parent.mkdir()
    target.write_text("precious notes")
    path.symlink_to(os.path.relpath(target, path.parent))
    return path, target


@pytest.mark.parametrize("linked", [False, True])
def test_failed_memory_update_keeps_the_old_memory(projects_dir: Path, tmp_path: Path, linked: bool) -> None:
    path, target = memory_target(projects_dir, tmp_path, linked)
    folders = {path.parent: sorted(os.listdir(path.parent)), target.parent: sorted(os.listdir(target.parent))}
    done = subprocess.run(
        [sys.executable, "-c", SIZE_LIMITED_UPDATE, str(projects_dir), CWD], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == f"OSError {errno.EFBIG}"
    assert path.read_text() == "precious notes"
    assert path.is_symlink() == linked
    # Nothing left behind beside the memory file or its target.
    assert {folder: sorted(os.listdir(folder)) for folder in folders} == folders


@pytest.mark.parametrize("linked", [False, True])
def test_memory_update_replaces_the_file_whole(projects_dir: Path, tmp_path: Path, linked: bool) -> None:
    path, target = memory_target(projects_dir, tmp_path, linked)
    target.chmod(0o640)
    link = os.readlink(path) if linked else None
    MnemoMiddleware(CWD).tools[0].func("fresh notes", runtime())
    assert path.read_text() == target.read_text() == "fresh notes"
    assert (os.readlink(path) if path.is_symlink() else None) == link
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert os.listdir(path.parent) == ["agent.md"] and os.listdir(target.parent) == [target.name]
