"""Native filesystem module against a plain Python rendering of the same rules.

Run: .venv/bin/python bench/bench_filesystem.py
"""

from __future__ import annotations

import importlib.util
import random
import resource
import shutil
import subprocess
import tempfile
import time
import timeit
import warnings
from pathlib import Path

from langchain.agents.middleware.types import ModelRequest
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel

import orvel.middleware.filesystem as native
from orvel.backends.filesystem import FilesystemBackend

spec = importlib.util.spec_from_file_location("reference", Path(__file__).with_name("reference.py"))
reference = importlib.util.module_from_spec(spec)
spec.loader.exec_module(reference)


def matches(count: int) -> list[dict]:
    """Shared files: about 50 matches a file, files listed in no particular order."""
    rng = random.Random(7)
    files = [f"/src/pkg{i % 97}/module_{i}.py" for i in range(max(1, count // 50))]
    return [
        {"path": rng.choice(files), "line": rng.randrange(1, 5000), "text": f"    value = compute({i}) # matching text"}
        for i in range(count)
    ]


def matches_many_files(count: int) -> list[dict]:
    """Most matches in a file of their own: one or two matches a file (~0.9 files a match),
    files in walk order (not sorted), a file's matches together, every path its own object
    as a backend parsing a search tool's output makes them."""
    rng = random.Random(11)
    ids = list(range(count))
    rng.shuffle(ids)
    out: list[dict] = []
    for i in ids:
        for _ in range(2 if rng.random() < 0.1 else 1):
            if len(out) == count:
                return out
            path = f"/home/user/repo/src/pkg{i % 97}/sub{i % 13}/module_{i}.py"
            out.append({"path": path, "line": rng.randrange(1, 5000), "text": f"    value = compute({i}) # matching text"})
    return out


def best(fn, number: int, repeat: int = 5) -> float:
    # CPU time of this process: on a shared machine, time spent waiting for a processor is
    # no one's cost.
    return min(timeit.repeat(fn, number=number, repeat=repeat, timer=time.process_time)) / number


def row(label: str, py_seconds: float, cpp_seconds: float, unit: str = "ms") -> None:
    scale = {"ms": 1e3, "us": 1e6, "ns": 1e9}[unit]
    print(f"{label:<62} {py_seconds * scale:>12.3f} {cpp_seconds * scale:>12.3f} {unit:<3} {py_seconds / cpp_seconds:>8.2f}x")


class Request:
    system_prompt = "You are a data assistant."


class Backend:
    def read(self, file_path, offset=0, limit=500):
        return "     1\tline"


def agent_tree(root: Path) -> None:
    """An agent's data tree: 2,000 model files with a few matching lines each, and a log
    whose 300,000 lines all match."""
    for i in range(2000):
        folder = root / "models" / f"app{i % 40}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"model_{i}.py").write_text(
            "".join(
                f"    # handles request {j}\n" if j % 17 == 0 else f"    field_{j} = Column(String)  # line {j}\n"
                for j in range(60)
            )
        )
    (root / "logs").mkdir()
    with open(root / "logs" / "agent.log", "w") as log:
        log.writelines(f"2027-01-02 10:{k % 60:02d}:00 INFO served request {k} in 12ms\n" for k in range(300_000))


def gnu_grep_seconds(pattern: str, root: Path, repeat: int = 5) -> float | None:
    """CPU time of `grep -rnF` over the tree, best of `repeat`; None without GNU grep."""
    grep = shutil.which("grep")
    if grep is None:
        return None
    times = []
    for _ in range(repeat):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run([grep, "-rnF", pattern, str(root)], stdout=subprocess.DEVNULL, check=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        times.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    return min(times)


def grep_end_to_end() -> None:
    """The grep tool over the local backend, against reading every file in plain Python and
    building the same match mappings (target: at most twice that)."""
    pattern = "request"
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        agent_tree(root)
        backend = FilesystemBackend(root_dir=root)
        assert backend.grep_raw(pattern) == reference.grep_scan(str(root), pattern)
        tool = native._grep_tool_generator(backend)
        scan = best(lambda: reference.grep_scan(str(root), pattern), 1)
        grep = gnu_grep_seconds(pattern, root)
        print()
        print(f"{'grep tool, 2,000 models and a 300,000-line log':<62} {'plain scan':>12} {'grep tool':>12} {'':<3} {'tool/scan':>9} {'GNU grep':>12}")
        for mode in ("files_with_matches", "count", "content"):
            seconds = best(lambda: tool.invoke({"pattern": pattern, "output_mode": mode}), 1)
            shown = f"{grep * 1e3:>9.3f} ms" if grep is not None else f"{'-':>12}"
            print(f"{'  end to end (' + mode + ')':<62} {scan * 1e3:>12.3f} {seconds * 1e3:>12.3f} {'ms':<3} {seconds / scan:>8.2f}x {shown}")


def main() -> None:
    print(f"{'':<62} {'python':>12} {'native':>12} {'':<3} {'speed-up':>9}")
    for shape, make in (("", matches), ("many files, ", matches_many_files)):
        for count in (10**5, 10**6):
            data = make(count)
            files = len({m["path"] for m in data})
            repeat = 5 if count <= 10**5 else 3
            for mode in ("content", "count", "files_with_matches"):
                # Compared whole, before the cap: the formats must be the plain rendering exactly.
                assert native.format_grep_matches(data, mode) == reference.format_grep_matches(data, mode)
                py = best(lambda: reference.truncate_if_too_long(reference.format_grep_matches(data, mode)), 1, repeat)
                cpp = best(lambda: native.truncate_if_too_long(native.format_grep_matches(data, mode)), 1, repeat)
                row(f"{shape}{count:>7} matches, {files:>6} files ({mode})", py, cpp)

    section = native.FILESYSTEM_SYSTEM_PROMPT
    py_mw = reference.FilesystemMiddleware(section)
    cpp_mw = native.FilesystemMiddleware(Backend())

    def handler(request):
        return request

    def hook(mw):
        request = Request()
        return lambda: mw.wrap_model_call(request, handler) and request.__dict__.clear()

    row("wrap_model_call (one call)", best(hook(py_mw), 100_000), best(hook(cpp_mw), 100_000), "ns")

    # The same hook on the framework's own request, whose prompt setter builds a message.
    model = GenericFakeChatModel(messages=iter([]))

    def framework_hook(mw):
        request = ModelRequest(model=model, messages=[], system_prompt="You are a data assistant.")
        first = request.system_message
        return lambda: mw.wrap_model_call(request, handler) and setattr(request, "system_message", first)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        row(
            "wrap_model_call (framework ModelRequest)",
            best(framework_hook(py_mw), 20_000),
            best(framework_hook(cpp_mw), 20_000),
            "us",
        )

    py_tool = reference._read_file_tool_generator(Backend())
    cpp_tool = native._read_file_tool_generator(Backend())
    args = {"file_path": "/notes.txt"}
    assert py_tool.invoke(args) == cpp_tool.invoke(args)
    row("read_file tool invoke (one call)", best(lambda: py_tool.invoke(args), 2000), best(lambda: cpp_tool.invoke(args), 2000), "us")

    grep_end_to_end()


if __name__ == "__main__":
    main()
