"""Sandbox backend whose commands run in a Kubernetes pod through `kubectl exec`."""

from __future__ import annotations

import os
import shlex
import subprocess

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


class KubernetesBackend(BaseSandbox):
    """Runs each command in the pod named by `id`, in the backend's working directory.

    `namespace` falls back to the environment variable named by `ENV_K8S_NAMESPACE`,
    then to `DEFAULT_NAMESPACE`, as the pod middleware does, so both meet in one place.
    """

    def __init__(
        self,
        namespace: str | None = None,
        timeout: float = DEFAULT_COMMAND_TIMEOUT_SECONDS,
    ) -> None:
        if namespace is None:
            namespace = os.getenv(ENV_K8S_NAMESPACE, DEFAULT_NAMESPACE)
        self._namespace = namespace
        self._timeout = timeout
        self._id: str | None = None
        self._cwd = DEFAULT_WORKING_DIR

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
        if not self._id:
            raise ValueError("Sandbox pod not set. Ensure KubernetesSandboxMiddleware runs first.")
        # A failed cd must stop the command rather than let it run somewhere else.
        script = f"cd {shlex.quote(self._cwd)} || exit 1\n{command}"
        argv = ["kubectl", "exec", "-n", self._namespace, self._id, "--", "sh", "-c", script]
        try:
            done = subprocess.run(
                argv,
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
