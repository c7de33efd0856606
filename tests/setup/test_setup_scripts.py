"""The set-up scripts: the interpreter lookup they share and the example they run."""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


def fake(path: Path, body: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"#!/bin/sh\n{body}\n")
    path.chmod(0o755)
    return path


@pytest.fixture
def machine(tmp_path: Path) -> dict[str, Path]:
    """A pyenv machine whose global Python is 3.10: `python3.12` is a shim that fails."""
    bin_dir = tmp_path / "bin"
    return {
        "bin": bin_dir,
        "pyenv": tmp_path / "pyenv",
        "shim": fake(bin_dir / "python3.12", 'echo "pyenv: python3.12: command not found" >&2; exit 127'),
        "old": fake(bin_dir / "python3", "exit 1"),  # answers the version check with "too old"
    }


def find_python(machine: dict[str, Path], **env: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        ["/bin/bash", "-c", 'source scripts/venv.sh && find_python && echo "$python"'],
        cwd=REPO,
        env={"PATH": str(machine["bin"]), "PYENV_ROOT": str(machine["pyenv"]), "HOME": "/nonexistent", **env},
        capture_output=True,
        text=True,
    )


def test_python_312_is_found_in_pyenv_when_the_shim_fails(machine: dict[str, Path]) -> None:
    real = fake(machine["pyenv"] / "versions/3.12.1/bin/python3.12", f'exec "{sys.executable}" "$@"')
    done = find_python(machine)
    assert (done.returncode, done.stdout) == (0, f"{real}\n")


def test_a_working_python_312_on_path_comes_first(machine: dict[str, Path]) -> None:
    fake(machine["pyenv"] / "versions/3.12.1/bin/python3.12", f'exec "{sys.executable}" "$@"')
    fake(machine["shim"], f'exec "{sys.executable}" "$@"')
    assert find_python(machine).stdout == "python3.12\n"


def test_python_variable_wins(machine: dict[str, Path], tmp_path: Path) -> None:
    chosen = fake(tmp_path / "chosen", f'exec "{sys.executable}" "$@"')
    assert find_python(machine, PYTHON=str(chosen)).stdout == f"{chosen}\n"


@pytest.mark.parametrize("env", [{}, {"PYTHON": "/nonexistent/python"}], ids=["nothing", "bad-PYTHON"])
def test_no_usable_python_is_a_clear_failure(machine: dict[str, Path], env: dict[str, str]) -> None:
    done = find_python(machine, **env)
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr.startswith("Python 3.11 or newer is needed: none of ")


def test_example_agent_runs_with_its_scripted_model() -> None:
    done = subprocess.run(
        [sys.executable, str(REPO / "examples" / "filesystem_agent.py")],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert "Narrowed the orders model to the columns it uses." in done.stdout
    assert done.stdout.endswith("orders.sql now reads:\nselect id, status from raw.orders\nwhere status = 'open'\n\n")


@pytest.fixture
def checkout(tmp_path: Path) -> Path:
    """A copy of the scripts whose venvs already hold an interpreter that only logs its calls,
    on a machine with PostgreSQL's programs and a compiler that knows the sanitizer runtimes."""
    shutil.copytree(REPO / "scripts", tmp_path / "scripts")
    shutil.copytree(REPO / ".ci", tmp_path / ".ci")
    for venv in (".venv", ".venv-sanitized"):
        fake(tmp_path / venv / "bin" / "python", f'echo "{venv} $*" >> "{tmp_path}/calls"')
    fake(tmp_path / "bin" / "initdb", "exit 0")
    (tmp_path / "runtime.so").write_bytes(b"")
    fake(tmp_path / "bin" / "c++", f'echo "{tmp_path}/runtime.so"')
    return tmp_path


@pytest.mark.parametrize(
    ("script", "expected"),
    [
        # The README's first command: the required set only, then the example.
        ("scripts/example.sh", [".venv install .", ".venv run examples/filesystem_agent.py"]),
        # The README's test command: every extra and the test tools.
        ("scripts/test.sh", [".venv install .[test]", ".venv run -m pytest -q"]),
        ("scripts/test-sanitized.sh", [".venv-sanitized install .[test]", ".venv-sanitized run -m pytest -p no:cacheprovider -q"]),
        # CI: the test command, then the same suite under the sanitizers.
        (".ci/run", [".venv install .[test]", ".venv run -m pytest -q", ".venv-sanitized install .[test]",
                     ".venv-sanitized run -m pytest -p no:cacheprovider -q"]),
    ],
)
def test_what_each_script_installs_and_runs(checkout: Path, script: str, expected: list[str]) -> None:
    args = [] if script.endswith("example.sh") else ["-q"]
    done = subprocess.run(
        ["/bin/bash", str(checkout / script), *args],
        env={"PATH": f"{checkout / 'bin'}:/usr/bin:/bin", "HOME": str(checkout)},
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    seen = []
    for line in (checkout / "calls").read_text().splitlines():
        venv, *call = line.split()
        if call[:3] == ["-m", "pip", "install"] and call[-1] != "pip":
            assert call[4:6] == ["-c", "constraints.txt"]  # the tested versions, always
            seen.append(f"{venv} install {call[-1]}")
        elif call[:2] != ["-m", "pip"]:
            seen.append(f"{venv} run {' '.join(call)}")
    assert seen == expected
