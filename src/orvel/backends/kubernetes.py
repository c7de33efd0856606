"""Sandbox backend whose commands run in a Kubernetes pod through `kubectl exec`."""

from __future__ import annotations

import os
import shlex
import subprocess
import threading
from collections import OrderedDict
from dataclasses import dataclass

from langgraph.config import get_config

from orvel.backends.protocol import ExecuteResponse
from orvel.backends.sandbox import BaseSandbox

__all__ = [
    "DEFAULT_COMMAND_TIMEOUT_SECONDS",
    "DEFAULT_IMAGE",
    "DEFAULT_NAMESPACE",
    "DEFAULT_WORKING_DIR",
    "ENV_K8S_IMAGE",
    "ENV_K8S_NAMESPACE",
    "KubernetesBackend",
]

DEFAULT_NAMESPACE = "orvel-sandboxes"
DEFAULT_IMAGE = "python:3.12-slim"
ENV_K8S_NAMESPACE = "ORVEL_K8S_NAMESPACE"
ENV_K8S_IMAGE = "ORVEL_K8S_IMAGE"
DEFAULT_WORKING_DIR = "/home/user"
DEFAULT_COMMAND_TIMEOUT_SECONDS = 300

# The pod's shell reads the whole script from its standard input before running any of it,
# so the script never stands on a command line (where any local user could read a token in
# it, and where Linux caps one argument at 128 KiB), and commands that read their standard
# input find it at its end instead of eating the rest of the script. The "x" keeps the
# script's trailing line breaks, which the command substitution would drop.
_RUN_STDIN = 's=$(cat; printf x); eval "${s%x}"'


@dataclass
class _Place:
    """Where one conversation thread's commands run; `None` falls back to the backend's own."""

    pod: str | None = None
    cwd: str | None = None


class KubernetesBackend(BaseSandbox):
    """Runs each command in the pod named by `id`, in the backend's working directory.

    `id` and the working directory are kept per conversation thread (the `thread_id` of the
    run's configuration), so one backend serves many threads at once; outside a run, or in
    a run without a `thread_id`, they are one pair of values. A thread that has set neither
    sees those.

    `namespace` falls back to the environment variable named by `ENV_K8S_NAMESPACE`,
    then to `DEFAULT_NAMESPACE`, as the pod middleware does, so both meet in one place.
    """

    # Scripts travel on standard input, so no command is too long to send whole.
    _command_limit = None

    # The threads remembered: beyond this, the one unused longest is forgotten. Its next
    # run points the backend at its pod again; its working directory falls back to the
    # backend's, as after a restart of the process.
    _max_threads = 10_000

    def __init__(
        self,
        namespace: str | None = None,
        timeout: float = DEFAULT_COMMAND_TIMEOUT_SECONDS,
    ) -> None:
        if namespace is None:
            namespace = os.getenv(ENV_K8S_NAMESPACE, DEFAULT_NAMESPACE)
        self._namespace = namespace
        self._timeout = timeout
        self._shared = _Place(cwd=DEFAULT_WORKING_DIR)
        self._threads: OrderedDict[str, _Place] = OrderedDict()
        self._lock = threading.Lock()

    def _place(self) -> _Place:
        """The current conversation thread's place, or the shared one outside a thread."""
        try:
            config = get_config()
        except RuntimeError:  # not inside a run
            return self._shared
        thread = (config.get("configurable") or {}).get("thread_id")
        if thread is None:
            return self._shared
        key = str(thread)
        with self._lock:
            place = self._threads.get(key)
            if place is None:
                place = self._threads[key] = _Place()
                if len(self._threads) > self._max_threads:
                    self._threads.popitem(last=False)
            else:
                self._threads.move_to_end(key)
        return place

    def _where(self) -> tuple[str | None, str]:
        """The pod and working directory of the current thread."""
        place, shared = self._place(), self._shared
        pod = place.pod if place.pod is not None else shared.pod
        cwd = place.cwd if place.cwd is not None else shared.cwd
        return pod, cwd or DEFAULT_WORKING_DIR

    @property
    def id(self) -> str | None:
        return self._where()[0]

    @id.setter
    def id(self, value: str) -> None:
        self._place().pod = value

    def get_cwd(self) -> str:
        return self._where()[1]

    def set_cwd(self, path: str) -> None:
        self._place().cwd = path

    def execute(self, command: str) -> ExecuteResponse:
        pod, cwd = self._where()
        if not pod:
            raise ValueError("Sandbox pod not set. Ensure KubernetesSandboxMiddleware runs first.")
        # A failed cd must stop the command rather than let it run somewhere else.
        script = f"cd {shlex.quote(cwd)} || exit 1\n{command}"
        argv = ["kubectl", "exec", "-i", "-n", self._namespace, pod, "--", "sh", "-c", _RUN_STDIN]
        try:
            done = subprocess.run(
                argv,
                input=script,
                capture_output=True,
                encoding="utf-8",
                errors="replace",  # a command may print bytes that are not text
                timeout=self._timeout,
            )
        except subprocess.TimeoutExpired:
            return ExecuteResponse(
                output=f"Error: Command timed out after {self._timeout} seconds", exit_code=124
            )
        output = done.stdout
        if done.stderr:
            output += ("\n" if output and not output.endswith("\n") else "") + done.stderr
        return ExecuteResponse(output=output, exit_code=done.returncode, truncated=False)
