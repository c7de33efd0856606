"""Our stubs as a type checker and the runtime see them.

A user script that builds agents with every middleware and backend and subclasses two
middleware must pass mypy --strict and pyright in strict mode, together with every stub, every
stand-in module of `orvel` and the companion packages `orvel_cli` and `backend` (which stubs
import); mypy.stubtest must find no mismatch between each compiled module and its stub. The
three tools run side by side on a copy of the installed packages. Calls of the engine
factories (`factory_calls.py`) must fail both checkers exactly on the lines marked as
mistakes.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import re
import runpy
import shutil
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

import backend
import orvel
import orvel_cli

HERE = Path(__file__).resolve().parent
SCRIPT = HERE / "agent_script.py"
# Calls of the engine factories, right and wrong: checked by mypy and pyright, never run.
FACTORY_CALLS = HERE / "factory_calls.py"
# Python packages shipped beside `orvel`: checked like its stand-ins.
COMPANIONS = (orvel_cli, backend)
ALLOWLIST = HERE / "stubtest_allowlist.txt"


def compiled_modules() -> list[str]:
    """Every extension module under `orvel` and the companion packages, found by name beside
    its stub or source file.

    An editable install keeps the built modules outside the package folder, so names come
    from stubs, C++ sources and built files alike and the import system says which are built.
    """
    suffixes = (".pyi", ".cpp", *importlib.machinery.EXTENSION_SUFFIXES)
    names = set()
    for top in (orvel, *COMPANIONS):
        for folder in map(Path, top.__path__):
            for file in folder.rglob("*"):
                suffix = next((s for s in suffixes if file.name.endswith(s)), None)
                if suffix and "__pycache__" not in file.parts:
                    parts = file.relative_to(folder).parent.parts + (file.name[: -len(suffix)],)
                    names.add(".".join((top.__name__, *parts)))
    found = []
    for name in sorted(names):
        spec = importlib.util.find_spec(name)
        if spec and spec.origin and spec.origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            found.append(name)
    return found


def stage_package(target: Path, modules: list[str]) -> list[Path]:
    """A plain copy of the installed `orvel` (stubs, stand-ins and built modules side by side)
    and of its companion packages; returns the copied package folders."""
    packages = []
    for top in (orvel, *COMPANIONS):
        package = target / top.__name__
        for folder in map(Path, top.__path__):
            shutil.copytree(
                folder, package, dirs_exist_ok=True,
                ignore=shutil.ignore_patterns("__pycache__", "*.cpp", "tests"),
            )
        packages.append(package)
    for name in modules:
        origin = Path(importlib.util.find_spec(name).origin)  # type: ignore[union-attr, arg-type]
        destination = target.joinpath(*name.split(".")[:-1], origin.name)
        if not destination.exists():
            shutil.copy2(origin, destination)
    return packages


@pytest.fixture(scope="module")
def checks(tmp_path_factory: pytest.TempPathFactory) -> Iterator[dict[str, subprocess.Popen[str]]]:
    modules = compiled_modules()
    expected = {"orvel.middleware.filesystem", "orvel.backends.e2b", "orvel.middleware.reasoning", "orvel_cli.lib._masking"}
    assert expected <= set(modules)
    stage = tmp_path_factory.mktemp("typing")
    packages = stage_package(stage, modules)
    shutil.copy(SCRIPT, stage / SCRIPT.name)
    shutil.copy(FACTORY_CALLS, stage / FACTORY_CALLS.name)
    (stage / "pyrightconfig.json").write_text('{"typeCheckingMode": "strict"}\n')
    checked = [SCRIPT.name] + sorted(
        str(p.relative_to(stage))
        for package in packages
        for p in [*package.rglob("*.pyi"), *package.rglob("*.py")]
    )
    commands = {
        "mypy": [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(stage / ".mypy_cache"), *checked],
        "pyright": [sys.executable, "-m", "pyright", "--pythonpath", sys.executable, *checked],
        "stubtest": [
            sys.executable, "-m", "mypy.stubtest", "--allowlist", str(ALLOWLIST),
            "--mypy-config-file", str(stage / "stubtest.ini"), *modules,
        ],
        "mypy factory calls": [
            sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(stage / ".mypy_cache_calls"),
            FACTORY_CALLS.name,
        ],
        "pyright factory calls": [sys.executable, "-m", "pyright", "--pythonpath", sys.executable, FACTORY_CALLS.name],
    }
    (stage / "stubtest.ini").write_text(f"[mypy]\ncache_dir = {stage / '.stubtest_cache'}\n")
    started = {
        name: subprocess.Popen(
            command, cwd=stage, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
        )
        for name, command in commands.items()
    }
    yield started
    for process in started.values():
        if process.poll() is None:
            process.kill()
            process.wait()


def output(process: subprocess.Popen[str]) -> str:
    text, _ = process.communicate(timeout=600)
    return text


def test_user_script_and_stubs_pass_mypy_strict(checks: dict[str, subprocess.Popen[str]]) -> None:
    text = output(checks["mypy"])
    assert re.search(r"^Success: no issues found in \d+ source files$", text, re.M), text


def test_user_script_and_stubs_pass_pyright_strict(checks: dict[str, subprocess.Popen[str]]) -> None:
    text = output(checks["pyright"])
    assert "0 errors, 0 warnings, 0 informations" in text, text


def test_every_compiled_module_matches_its_stub(checks: dict[str, subprocess.Popen[str]]) -> None:
    process = checks["stubtest"]
    text = output(process)
    # An editable install may log its rebuild first; stubtest's own lines are what counts.
    assert [line for line in text.splitlines() if line.startswith("error")] == [], text
    assert process.returncode == 0, text
    assert "Success: no issues found" in text, text


def test_user_script_runs(capsys: pytest.CaptureFixture[str]) -> None:
    runpy.run_path(str(SCRIPT), run_name="__main__")
    assert capsys.readouterr().out.endswith("done\n")


@pytest.mark.parametrize(
    ("checker", "error_line"),
    [
        ("mypy", re.compile(r"^(?P<file>[^\s:]+):(?P<line>\d+): error", re.M)),
        ("pyright", re.compile(r"^\s*(?P<file>\S+?):(?P<line>\d+):\d+ - error", re.M)),
    ],
)
def test_mistaken_factory_calls_are_type_errors(
    checks: dict[str, subprocess.Popen[str]], checker: str, error_line: re.Pattern[str]
) -> None:
    """A misspelt, missing, mistyped or positional argument is reported; the right calls,
    `cache_info()`, `cache_clear()` and `cache_parameters()` pass."""
    text = output(checks[f"{checker} factory calls"])
    lines = FACTORY_CALLS.read_text().splitlines()
    marked = {number for number, line in enumerate(lines, 1) if line.endswith("# mistake")}
    reported = [(Path(m["file"]).name, int(m["line"])) for m in error_line.finditer(text)]
    assert {file for file, _ in reported} <= {FACTORY_CALLS.name}, text
    assert {line for _, line in reported} == marked, text
