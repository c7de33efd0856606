"""KubernetesBackend against a stand-in `kubectl` that runs the pod's shell locally."""

from __future__ import annotations

import json
import sys
import threading
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

import pytest
from langchain_core.runnables import RunnableLambda

from orvel.backends.kubernetes import (
    DEFAULT_NAMESPACE,
    ENV_K8S_NAMESPACE,
    KubernetesBackend,
)

FAKE_KUBECTL = f"""#!{sys.executable}
import json, os, sys
with open(os.environ["FAKE_KUBECTL_LOG"], "a") as log:
    log.write(json.dumps(sys.argv[1:]) + "\\n")
command = sys.argv[sys.argv.index("--") + 1 :]
os.execvp(command[0], command)
"""


@pytest.fixture
def kubectl_log(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """Put the stand-in kubectl first on PATH; return the file its calls are logged to."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    kubectl = bin_dir / "kubectl"
    kubectl.write_text(FAKE_KUBECTL)
    kubectl.chmod(0o755)
    log = tmp_path / "kubectl.log"
    monkeypatch.setenv("PATH", f"{bin_dir}:{Path(sys.executable).parent}:/usr/bin:/bin")
    monkeypatch.setenv("FAKE_KUBECTL_LOG", str(log))
    monkeypatch.delenv(ENV_K8S_NAMESPACE, raising=False)
    return log


def calls(log: Path) -> list[list[str]]:
    return [json.loads(line) for line in log.read_text().splitlines()]


@pytest.fixture
def backend(tmp_path: Path, kubectl_log: Path) -> KubernetesBackend:
    work = tmp_path / "work"
    work.mkdir()
    backend = KubernetesBackend(namespace="ns-test")
    backend.id = "orvel-sandbox-1234abcd"
    backend.set_cwd(str(work))
    return backend


def test_execute_runs_in_the_pod_and_working_directory(
    backend: KubernetesBackend, kubectl_log: Path, tmp_path: Path
) -> None:
    response = backend.execute("pwd; echo out; echo err >&2; exit 3")
    assert response.output == f"{tmp_path / 'work'}\nout\nerr\n"
    assert (response.exit_code, response.truncated) == (3, False)
    [argv] = calls(kubectl_log)
    # The script goes on kubectl's standard input; its command line holds none of it.
    assert argv[:8] == ["exec", "-i", "-n", "ns-test", "orvel-sandbox-1234abcd", "--", "sh", "-c"]
    assert "pwd" not in " ".join(argv)


def test_id_and_working_directory_apply_from_the_next_command(
    backend: KubernetesBackend, kubectl_log: Path, tmp_path: Path
) -> None:
    other = tmp_path / "other dir 'quoted'"
    other.mkdir()
    backend.id = "orvel-sandbox-ffff0000"
    backend.set_cwd(str(other))
    assert backend.get_cwd() == str(other)
    assert backend.execute("pwd").output == f"{other}\n"
    assert calls(kubectl_log)[-1][4] == "orvel-sandbox-ffff0000"


def test_missing_working_directory_stops_the_command(
    backend: KubernetesBackend, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(tmp_path)  # where the command would land if it ran anyway
    backend.set_cwd(str(tmp_path / "gone"))
    response = backend.execute("touch stray")
    assert response.exit_code == 1
    assert not (tmp_path / "stray").exists()


def test_execute_without_a_pod_raises(kubectl_log: Path) -> None:
    backend = KubernetesBackend()
    assert backend.id is None
    assert backend.get_cwd() == "/home/user"
    with pytest.raises(ValueError, match="Sandbox pod not set"):
        backend.execute("echo hi")
    assert not kubectl_log.exists()


def test_a_command_past_its_time_limit_gives_an_error_response(
    kubectl_log: Path, tmp_path: Path
) -> None:
    backend = KubernetesBackend(timeout=0.5)
    backend.id = "pod"
    backend.set_cwd(str(tmp_path))
    response = backend.execute("exec sleep 5")
    assert response.output == "Error: Command timed out after 0.5 seconds"
    assert response.exit_code == 124


def test_undecodable_output_does_not_break_execute(backend: KubernetesBackend) -> None:
    response = backend.execute("printf 'ok \\377\\n'")
    assert response.output == "ok \ufffd\n"


@pytest.mark.parametrize(
    ("argument", "env", "expected"),
    [
        ("explicit", "from-env", "explicit"),
        (None, "from-env", "from-env"),
        (None, None, DEFAULT_NAMESPACE),
    ],
)
def test_namespace_comes_from_argument_then_environment_then_default(
    kubectl_log: Path,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    argument: str | None,
    env: str | None,
    expected: str,
) -> None:
    if env is not None:
        monkeypatch.setenv(ENV_K8S_NAMESPACE, env)
    backend = KubernetesBackend(namespace=argument)
    backend.id = "pod"
    backend.set_cwd(str(tmp_path))
    backend.execute("true")
    assert calls(kubectl_log)[0][3] == expected


def test_file_operations_travel_through_kubectl(
    backend: KubernetesBackend, kubectl_log: Path, tmp_path: Path
) -> None:
    content = "it's \"$(date)\"\nsecond line\n"
    target = str(tmp_path / "work" / "notes.md")
    assert backend.write("notes.md", content).path == target
    assert backend.read("notes.md") == "     1\tit's \"$(date)\"\n     2\tsecond line"
    assert backend.edit("notes.md", "second", "2nd").occurrences == 1
    assert backend.grep_raw("2nd") == [{"path": target, "line": 2, "text": "2nd line"}]
    assert [c[4] for c in calls(kubectl_log)] == ["orvel-sandbox-1234abcd"] * 4


def in_conversation(thread_id: str | None, body: Callable[[], Any]) -> Any:
    """Runs `body` inside a run whose configuration names the conversation thread."""
    config: dict[str, Any] = {"configurable": {} if thread_id is None else {"thread_id": thread_id}}
    return RunnableLambda(lambda _: body()).invoke(None, config)


def test_each_conversation_thread_keeps_its_own_pod_and_folder(
    kubectl_log: Path, tmp_path: Path
) -> None:
    backend = KubernetesBackend(namespace="ns-test")
    # Set outside any run: the value every thread starts from.
    backend.set_cwd(str(tmp_path))
    meeting = threading.Barrier(2, timeout=60)

    def conversation(name: str) -> tuple[Any, ...]:
        folder = tmp_path / name
        folder.mkdir()

        def body() -> tuple[Any, ...]:
            started_in = backend.get_cwd()
            backend.id = f"pod-{name}"
            backend.set_cwd(str(folder))
            meeting.wait()  # both threads have pointed the backend at their own pod
            written = backend.write("mine.txt", name)
            return started_in, backend.id, backend.get_cwd(), backend.execute("pwd").output, written.path

        return in_conversation(f"thread-{name}", body)

    with ThreadPoolExecutor(2) as pool:
        results = dict(zip(["a", "b"], pool.map(conversation, ["a", "b"])))
    for name, (started_in, pod, cwd, pwd, written) in results.items():
        folder = tmp_path / name
        assert (started_in, pod, cwd, pwd) == (str(tmp_path), f"pod-{name}", str(folder), f"{folder}\n")
        assert written == str(folder / "mine.txt") and (folder / "mine.txt").read_text() == name
    assert sorted(argv[4] for argv in calls(kubectl_log)) == ["pod-a", "pod-a", "pod-b", "pod-b"]
    # Outside a run, and in a run that names no thread, the one shared pair is unchanged.
    assert (backend.id, backend.get_cwd()) == (None, str(tmp_path))
    assert in_conversation(None, lambda: (backend.id, backend.get_cwd())) == (None, str(tmp_path))
    # A thread seen before finds its own values again in its next run.
    assert in_conversation("thread-a", lambda: backend.id) == "pod-a"


def test_a_megabyte_travels_on_standard_input_only(
    backend: KubernetesBackend, kubectl_log: Path, tmp_path: Path
) -> None:
    lines = [f"line {i:06d} " + "x" * 88 for i in range(10_000)]  # 1 MB
    content = "\n".join(lines) + "\n"
    target = tmp_path / "work" / "big.txt"
    assert backend.write("big.txt", content).path == str(target)
    assert target.read_text() == content
    assert backend.read("big.txt", limit=20_000) == "\n".join(f"{n:6d}\t{line}" for n, line in enumerate(lines, 1))
    insert = "y" * 1_000_000
    assert backend.edit("big.txt", "line 005000 ", insert).occurrences == 1
    assert target.read_text() == content.replace("line 005000 ", insert)
    # No command line of the host holds any of it.
    assert all(len(" ".join(argv)) < 200 for argv in calls(kubectl_log))


def test_the_threads_used_longest_ago_are_forgotten(kubectl_log: Path) -> None:
    backend = KubernetesBackend()
    backend._max_threads = 2
    for thread in ["t1", "t2", "t1", "t3"]:  # t2 is now the one unused longest
        in_conversation(thread, lambda: setattr(backend, "id", f"pod-{thread}"))
    seen = {t: in_conversation(t, lambda: backend.id) for t in ["t1", "t3", "t2"]}
    assert seen == {"t1": "pod-t1", "t3": "pod-t3", "t2": None}
