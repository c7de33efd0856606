"""BaseSandbox file operations, run through a real local shell."""

from __future__ import annotations

import os
import shlex
import shutil
import string
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

from orvel.backends.filesystem import FilesystemBackend
from orvel.backends.kubernetes import KubernetesBackend
from orvel.backends.protocol import ExecuteResponse, SandboxBackendProtocol
from orvel.backends.sandbox import BaseSandbox


class LocalSandbox(BaseSandbox):
    """A sandbox that is this machine: commands run in `sh` in the working directory."""

    def __init__(self, cwd: Path) -> None:
        self._cwd = str(cwd)
        self._id: str | None = None
        self.commands: list[str] = []

    @property
    def id(self) -> str | None:
        return self._id

    @id.setter
    def id(self, value: str) -> None:
        self._id = value

    def get_cwd(self) -> str:
        return self._cwd

    def set_cwd(self, path: str) -> None:
        self._cwd = path

    def execute(self, command: str) -> ExecuteResponse:
        self.commands.append(command)
        # The test interpreter's folder first, so the sandbox has a known python3.
        path = f"{Path(sys.executable).parent}{os.pathsep}{os.environ.get('PATH', '')}"
        done = subprocess.run(
            ["sh", "-c", command],
            cwd=self._cwd,
            capture_output=True,
            text=True,
            env={**os.environ, "PATH": path},
        )
        return ExecuteResponse(output=done.stdout + done.stderr, exit_code=done.returncode)


def make_tree(root: Path) -> Path:
    (root / "src" / "pkg").mkdir(parents=True)
    (root / "README.md").write_text("# Title\nuse a.b here\n")
    (root / "src" / "main.py").write_text("import os\nprint('a.b')\naxb = 1\nx = 2\n")
    (root / "src" / "pkg" / "util.py").write_text("def f():\n    return 'a.b'\n")
    (root / "empty.txt").write_text("")
    (root / "blob.bin").write_bytes(b"a.b\x00\xff")
    return root


def snapshot(root: Path) -> dict[str, bytes]:
    return {str(p.relative_to(root)): p.read_bytes() for p in root.rglob("*") if p.is_file()}


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    return make_tree(tmp_path.resolve() / "work")


@pytest.fixture
def sandbox(tree: Path) -> LocalSandbox:
    return LocalSandbox(tree)


def test_only_sandboxes_satisfy_the_sandbox_protocol(tmp_path: Path) -> None:
    class UnsetIdSandbox(LocalSandbox):
        # Like a cloud sandbox whose id getter refuses to answer before it is set.
        @property  # type: ignore[misc]
        def id(self) -> str:
            raise ValueError("Sandbox ID not set")

    assert not isinstance(FilesystemBackend(root_dir=tmp_path), SandboxBackendProtocol)
    assert isinstance(LocalSandbox(tmp_path), SandboxBackendProtocol)
    assert isinstance(UnsetIdSandbox(tmp_path), SandboxBackendProtocol)
    assert isinstance(KubernetesBackend(), SandboxBackendProtocol)


# Each case runs on a FilesystemBackend with real paths and on the sandbox, both over
# the same fresh tree; results and the files left behind must be identical.
PARITY_CASES: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = [
    ("read", ("src/main.py",), {}),
    ("read", ("{root}/src/main.py",), {"offset": 1, "limit": 2}),
    ("read", ("src/main.py",), {"offset": 9}),
    ("read", ("empty.txt",), {}),
    ("read", ("missing.txt",), {}),
    ("read", ("src",), {}),
    ("read", ("blob.bin",), {}),
    ("write", ("new/dir/file.txt", "fresh\n"), {}),
    ("write", ("README.md", "clobber"), {}),
    ("write", ("README.md/inside.txt", "x"), {}),
    ("write", ("README.md/deeper/inside.txt", "x"), {}),
    ("edit", ("src/main.py", "axb", "ayb"), {}),
    ("edit", ("src/main.py", "a.b", "A.B"), {}),
    ("edit", ("src/main.py", "x", "X"), {"replace_all": True}),
    ("edit", ("src/main.py", "nowhere", "X"), {}),
    ("edit", ("src/main.py", "", "X"), {}),
    ("edit", ("missing.py", "a", "b"), {}),
    ("ls_info", (".",), {}),
    ("ls_info", ("{root}/src",), {}),
    ("ls_info", ("nowhere",), {}),
    ("grep_raw", ("a.b",), {}),
    ("grep_raw", ("a.b",), {"path": "src", "glob": "*.py"}),
    ("grep_raw", ("a.b",), {"path": ".", "glob": "src/**/*.py"}),
    ("grep_raw", ("a.b",), {"path": "src/main.py"}),
    ("grep_raw", ("a.b",), {"path": "nowhere"}),
    ("glob_info", ("**/*.py",), {"path": "."}),
    ("glob_info", ("*",), {"path": "src"}),
    ("glob_info", ("{root}/src/**",), {"path": "."}),
    ("glob_info", ("*.rs",), {"path": "."}),
]


def _fill(value: Any, root: Path) -> Any:
    return value.replace("{root}", str(root)) if isinstance(value, str) else value


@pytest.mark.parametrize(
    ("op", "args", "kwargs"),
    PARITY_CASES,
    ids=[f"{op}-{i}" for i, (op, _, _) in enumerate(PARITY_CASES)],
)
def test_sandbox_matches_filesystem_backend(
    tmp_path: Path, op: str, args: tuple[Any, ...], kwargs: dict[str, Any]
) -> None:
    root = tmp_path.resolve() / "work"
    outcomes = []
    for make_backend in (
        lambda: FilesystemBackend(root_dir=root, virtual_mode=False),
        lambda: LocalSandbox(root),
    ):
        shutil.rmtree(root, ignore_errors=True)
        make_tree(root)
        backend = make_backend()
        result = getattr(backend, op)(*(_fill(a, root) for a in args), **kwargs)
        outcomes.append((result, snapshot(root)))
    assert outcomes[0] == outcomes[1]


TRICKY = [
    "it's \"quoted\" $(touch pwned) `touch pwned` $HOME \\n \\",
    "multi\nline\n\ttabbed\r\nwindows\n",
    "unicode \u00e9\u00e8 \u2603 \U0001f600 \u4e2d\u6587",
    "'; rm -rf / #",
    "",
]


@pytest.mark.parametrize("content", TRICKY)
def test_values_reach_the_sandbox_untouched_by_the_shell(
    sandbox: LocalSandbox, tree: Path, content: str
) -> None:
    name = "dir with space/it's \"$(x)\".txt"
    assert sandbox.write(name, content).path == str(tree / name)
    assert (tree / name).read_bytes() == content.encode("utf-8")
    # Every value travels base64-encoded in a quoted here-document of one python3 call.
    call, _, body = sandbox.commands[-1].partition(" <<'__orvel_payload__'\n")
    words = shlex.split(call)
    assert words[:2] == ["python3", "-c"] and words[3:] == ["write"]
    payload, end = body.split("\n")
    assert end == "__orvel_payload__"
    assert set(payload) <= set(string.ascii_letters + string.digits + "+/=")
    result = sandbox.edit(name, content or "absent", "$(touch pwned) 'x'")
    if content:
        assert result.occurrences == 1
        assert (tree / name).read_text(encoding="utf-8") == "$(touch pwned) 'x'"
    assert not (tree / "pwned").exists()


def test_grep_and_read_survive_shell_characters(sandbox: LocalSandbox, tree: Path) -> None:
    (tree / "q.txt").write_text("say \"it's\" $(a) `b`\n")
    assert sandbox.grep_raw("\"it's\" $(a)", glob="q.*") == [
        {"path": str(tree / "q.txt"), "line": 1, "text": "say \"it's\" $(a) `b`"}
    ]
    assert sandbox.read("q.txt") == "     1\tsay \"it's\" $(a) `b`"


def test_relative_paths_follow_the_working_directory(sandbox: LocalSandbox, tree: Path) -> None:
    sandbox.set_cwd(str(tree / "src"))
    assert sandbox.read("pkg/util.py") == "     1\tdef f():\n     2\t    return 'a.b'"
    assert sandbox.write("../top.txt", "t").path == str(tree / "top.txt")
    assert [i["path"] for i in sandbox.glob_info("*.py", path=".")] == [str(tree / "src/main.py")]


def test_output_noise_around_the_result_is_ignored(tree: Path) -> None:
    class NoisySandbox(LocalSandbox):
        # Some sandboxes print a banner and append stderr to the output.
        def execute(self, command: str) -> ExecuteResponse:
            response = super().execute(command)
            return ExecuteResponse(
                output="welcome banner\n" + response.output + "\nwarning: noise",
                exit_code=response.exit_code,
            )

    assert NoisySandbox(tree).read("README.md") == "     1\t# Title\n     2\tuse a.b here"


def test_sandbox_without_python_reports_the_failure(tree: Path) -> None:
    class NoPython(LocalSandbox):
        def execute(self, command: str) -> ExecuteResponse:
            self.commands.append(command)
            return ExecuteResponse(output="sh: 1: python3: not found\n", exit_code=127)

    backend = NoPython(tree)
    expected = (
        "Error: file operation failed in the sandbox (exit code 127): sh: 1: python3: not found"
    )
    assert backend.read("README.md") == expected
    assert backend.write("a.txt", "x").error == expected
    assert backend.edit("README.md", "a", "b").error == expected
    assert backend.grep_raw("a") == expected
    # A listing has no room for an error text, so it raises instead of looking empty.
    with pytest.raises(RuntimeError, match="python3: not found"):
        backend.ls_info(".")
    with pytest.raises(RuntimeError, match="python3: not found"):
        backend.glob_info("*", path=".")


@pytest.mark.parametrize("failing", [1, 2, 3])
def test_a_write_sent_in_pieces_that_fails_leaves_nothing_behind(
    tree: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, failing: int
) -> None:
    class Interrupted(LocalSandbox):
        # The sandbox refuses its `failing`-th command, as when its disk fills up.
        def execute(self, command: str) -> ExecuteResponse:
            if len(self.commands) + 1 == failing:
                self.commands.append(command)
                return ExecuteResponse(output="No space left on device", exit_code=1)
            return super().execute(command)

    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    backend = Interrupted(tree)
    result = backend.write("big.txt", "x" * 100_000)  # three pieces
    assert result.error == (
        "Error: file operation failed in the sandbox (exit code 1): No space left on device"
    )
    assert not (tree / "big.txt").exists()
    assert list((tmp_path / "tmp").iterdir()) == []
    assert backend.write("big.txt", "x" * 100_000).path == str(tree / "big.txt")
    assert (tree / "big.txt").read_text() == "x" * 100_000


@pytest.mark.parametrize(
    ("call", "answer"),
    [
        (
            lambda s: s.write("/new.txt", "smile \ud83d").error,
            "Error: Cannot write '/new.txt': the content holds the lone surrogate \\ud83d at character 6, "
            "which cannot be encoded as UTF-8",
        ),
        (
            lambda s: s.write("/new\ud83d.txt", "x").error,
            "Error: Cannot write '/new\\ud83d.txt': the path holds the lone surrogate \\ud83d at character 4, "
            "which cannot be encoded as UTF-8",
        ),
        (
            lambda s: s.edit("README.md", "Title", "T\ud83d").error,
            "Error: Cannot edit 'README.md': new_string holds the lone surrogate \\ud83d at character 1, "
            "which cannot be encoded as UTF-8",
        ),
        (
            lambda s: s.read("gone\udcff.txt"),
            "Error: Cannot read 'gone\\udcff.txt': the path holds the lone surrogate \\udcff at character 4, "
            "which cannot be encoded as UTF-8",
        ),
        (lambda s: s.ls_info("/\ud83d"), []),
        (lambda s: s.glob_info("*\ud83d"), []),
    ],
    ids=["write-content", "write-path", "edit-new", "read-path", "ls-path", "glob-pattern"],
)
def test_text_that_cannot_be_encoded_never_reaches_the_sandbox(
    sandbox: LocalSandbox, tree: Path, call: Callable[[LocalSandbox], Any], answer: Any
) -> None:
    # Valid JSON tool arguments can carry a lone surrogate: answered, not raised, and the
    # sandbox is not touched.
    before = snapshot(tree)
    assert call(sandbox) == answer
    str(answer).encode("utf-8")  # the next model call sends it
    assert sandbox.commands == []
    assert snapshot(tree) == before
