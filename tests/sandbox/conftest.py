"""Fixtures shared by the shell and sandbox tests."""

from __future__ import annotations

import json
import shutil
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from langchain_core.messages import AIMessage


def tool_call(name: str, call_id: str, **args: Any) -> AIMessage:
    return AIMessage(content="", tool_calls=[{"name": name, "args": args, "id": call_id}])


@pytest.fixture
def call() -> Callable[..., AIMessage]:
    """Builds a reply that calls one tool."""
    return tool_call


# --- a stand-in kubectl with a small pod lifecycle ---------------------------------

FAKE_KUBECTL = r'''#!@PYTHON@
"""Plays a tiny cluster in $FAKE_KUBE_DIR: one folder per pod, its phase in a file."""
import json, os, re, shlex, sys, time
import yaml

state = os.environ["FAKE_KUBE_DIR"]
argv = sys.argv[1:]
stdin = sys.stdin.read() if argv[:1] == ["apply"] else None
with open(os.path.join(state, "calls.jsonl"), "a") as log:
    log.write(json.dumps({"argv": argv, "stdin": stdin}) + "\n")
with open(os.path.join(state, "behaviour.json")) as f:
    behaviour = json.load(f)
verb = argv[0]
if behaviour.get(verb) == "hang":
    time.sleep(600)
if behaviour.get(verb) == "fail":
    sys.stderr.write(f"error: {verb} refused by the cluster\n")
    sys.exit(1)

def pod_dir(name):
    return os.path.join(state, "pods", name)

def phase_file(name):
    return os.path.join(pod_dir(name), "phase")

if verb == "apply":
    manifest = yaml.safe_load(stdin)
    name = manifest["metadata"]["name"]
    for sub in ("root/home/user", "root/workspace"):
        os.makedirs(os.path.join(pod_dir(name), sub), exist_ok=True)
    with open(os.path.join(pod_dir(name), "manifest.yaml"), "w") as f:
        f.write(stdin)
    with open(phase_file(name), "w") as f:
        f.write("Pending")
    print(f"pod/{name} created")
elif verb == "wait":
    name = argv[4][len("pod/"):]
    with open(phase_file(name), "w") as f:
        f.write("Running")
    print(f"pod/{name} condition met")
elif verb == "get":
    name = argv[4]
    if not os.path.exists(phase_file(name)):
        sys.stderr.write(f'Error from server (NotFound): pods "{name}" not found\n')
        sys.exit(1)
    with open(phase_file(name)) as f:
        sys.stdout.write(f.read())
    sys.exit(behaviour.get("get_exit", 0))
elif verb == "delete":
    name = argv[4]
    if os.path.exists(pod_dir(name)):
        import shutil
        shutil.rmtree(pod_dir(name))
        print(f'pod "{name}" deleted')
elif verb == "exec":
    name = argv[argv.index("--") - 1]
    if not os.path.exists(phase_file(name)) or open(phase_file(name)).read() != "Running":
        sys.stderr.write(f"error: pod {name} is not running\n")
        sys.exit(1)
    root = os.path.join(pod_dir(name), "root")
    command = argv[argv.index("--") + 1:]
    # The script comes on standard input (`exec -i`), or else as the last argument.
    piped = "-i" in argv
    script = sys.stdin.buffer.read().decode("utf-8", "surrogateescape") if piped else command[-1]
    # The container's absolute paths live under the pod's own folder.
    first, _, rest = script.partition("\n")
    cd = re.fullmatch(r"cd (.+) \|\| exit 1", first)
    if cd:
        target = shlex.split(cd.group(1))[0]
        script = f"cd {shlex.quote(root + target)} || exit 1\n{rest}"
    os.chdir(os.path.join(root, "workspace"))
    if not piped:
        os.execvp(command[0], command[:-1] + [script])
    import subprocess
    done = subprocess.run(command, input=script.encode("utf-8", "surrogateescape"))
    sys.exit(done.returncode)
else:
    sys.stderr.write(f"unknown verb {verb}\n")
    sys.exit(2)
'''


class FakeCluster:
    """The state of the stand-in kubectl, for tests to arrange and inspect."""

    def __init__(self, root: Path) -> None:
        self.root = root
        (root / "pods").mkdir(parents=True)
        self.behave()

    def reset(self) -> None:
        """Back to an empty cluster with no calls recorded."""
        shutil.rmtree(self.root)
        self.__init__(self.root)  # type: ignore[misc]

    def behave(self, **behaviour: Any) -> None:
        """`apply`/`wait`/`get`/`delete`/`exec` = "fail" or "hang"; `get_exit` = status."""
        (self.root / "behaviour.json").write_text(json.dumps(behaviour))

    def calls(self) -> list[dict[str, Any]]:
        log = self.root / "calls.jsonl"
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]

    def verbs(self) -> list[str]:
        return [c["argv"][0] for c in self.calls()]

    def pods(self) -> list[str]:
        return sorted(p.name for p in (self.root / "pods").iterdir())

    def pod_dir(self, name: str) -> Path:
        return self.root / "pods" / name

    def start_pod(self, name: str, phase: str = "Running") -> None:
        (self.pod_dir(name) / "root" / "home" / "user").mkdir(parents=True, exist_ok=True)
        (self.pod_dir(name) / "root" / "workspace").mkdir(exist_ok=True)
        self.set_phase(name, phase)

    def set_phase(self, name: str, phase: str) -> None:
        (self.pod_dir(name) / "phase").write_text(phase)

    def home(self, name: str) -> Path:
        return self.pod_dir(name) / "root" / "home" / "user"


@pytest.fixture
def cluster(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> FakeCluster:
    """Puts the stand-in kubectl first on PATH (the real one is never reached)."""
    bin_dir = tmp_path / "kube-bin"
    bin_dir.mkdir()
    kubectl = bin_dir / "kubectl"
    kubectl.write_text(FAKE_KUBECTL.replace("@PYTHON@", sys.executable))
    kubectl.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}:/usr/bin:/bin")
    monkeypatch.setenv("FAKE_KUBE_DIR", str(tmp_path / "cluster"))
    for name in ("ORVEL_K8S_NAMESPACE", "ORVEL_K8S_IMAGE", "ORVEL_K8S_POD_TIMEOUT"):
        monkeypatch.delenv(name, raising=False)
    assert shutil.which("kubectl") == str(kubectl)
    return FakeCluster(tmp_path / "cluster")


@pytest.fixture
def no_kubectl(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """A search path without any kubectl."""
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    assert shutil.which("kubectl") is None
