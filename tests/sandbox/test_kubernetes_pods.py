"""Pod manifest, pod names and the four kubectl operations, against a stand-in kubectl."""

from __future__ import annotations

import logging
import re
import subprocess
import sys
from types import SimpleNamespace
from typing import Any
from unittest.mock import MagicMock, call

import pytest
import yaml

from orvel.backends.kubernetes import DEFAULT_IMAGE, DEFAULT_NAMESPACE
from orvel.middleware import kubernetes as k8s
from orvel.middleware.kubernetes import (
    DEFAULT_POD_TIMEOUT_SECONDS,
    ENV_K8S_POD_TIMEOUT,
    POD_MANIFEST_TEMPLATE,
    KubernetesSandboxMiddleware,
)

EXPECTED_TEMPLATE = """apiVersion: v1
kind: Pod
metadata:
  name: {pod_name}
  namespace: {namespace}
  labels:
    app: orvel-sandbox
    managed-by: orvel
spec:
  activeDeadlineSeconds: {timeout_seconds}
  restartPolicy: Never
  securityContext:
    runAsUser: 1000   # matches 'user' in Dockerfile.sandbox
    runAsGroup: 1000
    fsGroup: 1000
  containers:
  - name: sandbox
    image: {image}
    command: ["sleep", "infinity"]
    workingDir: /workspace
    securityContext:
      allowPrivilegeEscalation: false
      capabilities:
        drop:
          - ALL
      readOnlyRootFilesystem: false
    resources:
      requests:
        memory: "256Mi"
        cpu: "100m"
      limits:
        memory: "2Gi"
        cpu: "1"
    volumeMounts:
    - name: workspace
      mountPath: /workspace
  volumes:
  - name: workspace
    emptyDir: {{}}
"""

POD = "orvel-sandbox-0123abcd"
LOGGER = "orvel.middleware.kubernetes"


class RunSpy:
    """Wraps `subprocess.run` as the module sees it; can shorten every time limit."""

    def __init__(self, limit: float | None = None) -> None:
        self.limit = limit
        self.calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []

    def run(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append((args, dict(kwargs)))
        if self.limit is not None:
            kwargs["timeout"] = min(kwargs["timeout"], self.limit)
        return subprocess.run(*args, **kwargs)


@pytest.fixture
def spy(monkeypatch: pytest.MonkeyPatch) -> RunSpy:
    spy = RunSpy()
    monkeypatch.setattr(k8s, "subprocess", SimpleNamespace(run=spy.run, TimeoutExpired=subprocess.TimeoutExpired))
    return spy


@pytest.fixture
def middleware(cluster: Any) -> KubernetesSandboxMiddleware:
    m = KubernetesSandboxMiddleware(SimpleNamespace(id=None), timeout_seconds=600)
    m._namespace = "ns-test"
    m._image = "registry.local/sandbox:1"
    return m


def records(caplog: pytest.LogCaptureFixture) -> list[tuple[int, str]]:
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def test_module_constants() -> None:
    assert (DEFAULT_POD_TIMEOUT_SECONDS, ENV_K8S_POD_TIMEOUT) == (300, "ORVEL_K8S_POD_TIMEOUT")
    assert POD_MANIFEST_TEMPLATE == EXPECTED_TEMPLATE
    assert (len(POD_MANIFEST_TEMPLATE), POD_MANIFEST_TEMPLATE.count("\n")) == (829, 39)
    assert k8s.logger is logging.getLogger(LOGGER)
    assert (k8s.DEFAULT_NAMESPACE, k8s.DEFAULT_IMAGE) == (DEFAULT_NAMESPACE, DEFAULT_IMAGE)


def test_rendered_manifest_is_the_sandbox_pod() -> None:
    text = POD_MANIFEST_TEMPLATE.format(pod_name=POD, namespace="ns", image="img:2", timeout_seconds=900)
    assert text.endswith("\n    emptyDir: {}\n")
    pod = yaml.safe_load(text)
    assert (pod["apiVersion"], pod["kind"]) == ("v1", "Pod")
    assert pod["metadata"] == {
        "name": POD,
        "namespace": "ns",
        "labels": {"app": "orvel-sandbox", "managed-by": "orvel"},
    }
    spec = pod["spec"]
    assert spec["activeDeadlineSeconds"] == 900
    assert spec["restartPolicy"] == "Never"
    assert spec["securityContext"] == {"runAsUser": 1000, "runAsGroup": 1000, "fsGroup": 1000}
    [container] = spec["containers"]
    assert container == {
        "name": "sandbox",
        "image": "img:2",
        "command": ["sleep", "infinity"],
        "workingDir": "/workspace",
        "securityContext": {
            "allowPrivilegeEscalation": False,
            "capabilities": {"drop": ["ALL"]},
            "readOnlyRootFilesystem": False,
        },
        "resources": {
            "requests": {"memory": "256Mi", "cpu": "100m"},
            "limits": {"memory": "2Gi", "cpu": "1"},
        },
        "volumeMounts": [{"name": "workspace", "mountPath": "/workspace"}],
    }
    assert spec["volumes"] == [{"name": "workspace", "emptyDir": {}}]


@pytest.mark.parametrize("lifetime", [0, -5])
def test_lifetime_is_written_unchanged(lifetime: int) -> None:
    text = POD_MANIFEST_TEMPLATE.format(pod_name=POD, namespace="ns", image="i", timeout_seconds=lifetime)
    assert f"\n  activeDeadlineSeconds: {lifetime}\n" in text


def test_generated_names(middleware: KubernetesSandboxMiddleware) -> None:
    names = {middleware._generate_pod_name() for _ in range(20)}
    assert len(names) == 20
    assert all(re.fullmatch(r"orvel-sandbox-[0-9a-f]{8}", n) and len(n) == 22 for n in names)


# --- status query ------------------------------------------------------------


@pytest.mark.parametrize(
    ("phase", "get_exit", "running"),
    [
        ("Running", 0, True),
        ("Running\n", 0, True),
        ("  Running ", 0, True),
        ("running", 0, False),
        ("Pending", 0, False),
        ("Succeeded", 0, False),
        ("Running", 1, False),
        (None, 0, False),  # no such pod
    ],
)
def test_is_pod_running(
    middleware: KubernetesSandboxMiddleware,
    cluster: Any,
    spy: RunSpy,
    caplog: pytest.LogCaptureFixture,
    phase: str | None,
    get_exit: int,
    running: bool,
) -> None:
    caplog.set_level(logging.DEBUG, LOGGER)
    if phase is not None:
        cluster.start_pod(POD, phase)
    cluster.behave(get_exit=get_exit)
    assert middleware._is_pod_running(POD) is running
    assert spy.calls == [
        (
            (["kubectl", "get", "pod", "-n", "ns-test", POD, "-o", "jsonpath={.status.phase}"],),
            {"capture_output": True, "text": True, "timeout": 10},
        )
    ]
    assert records(caplog) == []


# --- creation ------------------------------------------------------------------


def test_create_pod_applies_then_waits(
    middleware: KubernetesSandboxMiddleware, cluster: Any, spy: RunSpy, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.DEBUG, LOGGER)
    assert middleware._create_pod(POD) is True
    manifest = POD_MANIFEST_TEMPLATE.format(
        pod_name=POD, namespace="ns-test", image="registry.local/sandbox:1", timeout_seconds=600
    )
    assert spy.calls == [
        (
            (["kubectl", "apply", "-f", "-"],),
            {"input": manifest, "capture_output": True, "text": True, "timeout": 30},
        ),
        (
            (["kubectl", "wait", "-n", "ns-test", "--for=condition=Ready", f"pod/{POD}", "--timeout=60s"],),
            {"capture_output": True, "text": True, "timeout": 70},
        ),
    ]
    assert cluster.calls()[0]["stdin"] == manifest
    assert cluster.pods() == [POD]
    assert records(caplog) == [(logging.INFO, f"Created sandbox pod: {POD}")]


@pytest.mark.parametrize(
    ("failing", "verbs", "message", "pod_left"),
    [
        ("apply", ["apply"], "Failed to create pod: error: apply refused by the cluster\n", False),
        ("wait", ["apply", "wait"], "Pod failed to become ready: error: wait refused by the cluster\n", True),
    ],
)
def test_create_pod_step_fails(
    middleware: KubernetesSandboxMiddleware,
    cluster: Any,
    caplog: pytest.LogCaptureFixture,
    failing: str,
    verbs: list[str],
    message: str,
    pod_left: bool,
) -> None:
    caplog.set_level(logging.DEBUG, LOGGER)
    cluster.behave(**{failing: "fail"})
    assert middleware._create_pod(POD) is False
    assert cluster.verbs() == verbs
    assert records(caplog) == [(logging.ERROR, message)]
    # A pod that did not become ready stays in the cluster.
    assert cluster.pods() == ([POD] if pod_left else [])


@pytest.mark.parametrize("hanging", ["apply", "wait"])
def test_create_pod_time_limit(
    middleware: KubernetesSandboxMiddleware,
    cluster: Any,
    monkeypatch: pytest.MonkeyPatch,
    caplog: pytest.LogCaptureFixture,
    hanging: str,
) -> None:
    caplog.set_level(logging.DEBUG, LOGGER)
    spy = RunSpy(limit=0.5)
    monkeypatch.setattr(k8s, "subprocess", SimpleNamespace(run=spy.run, TimeoutExpired=subprocess.TimeoutExpired))
    cluster.behave(**{hanging: "hang"})
    assert middleware._create_pod(POD) is False
    assert records(caplog) == [(logging.ERROR, "Timeout creating/waiting for pod")]


def test_operations_without_kubectl(
    middleware: KubernetesSandboxMiddleware, no_kubectl: None, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.DEBUG, LOGGER)
    missing = "[Errno 2] No such file or directory: 'kubectl'"
    assert middleware._is_pod_running(POD) is False
    assert middleware._create_pod(POD) is False
    assert middleware._delete_pod(POD) is None
    assert records(caplog) == [
        (logging.DEBUG, f"Error checking pod status: {missing}"),
        (logging.ERROR, f"Error creating pod: {missing}"),
        (logging.DEBUG, f"Error deleting pod {POD}: {missing}"),
    ]
    create = [r for r in caplog.records if r.levelno == logging.ERROR][0]
    assert create.exc_info is not None and isinstance(create.exc_info[1], FileNotFoundError)
    assert create.exc_text is None or "FileNotFoundError" in create.exc_text


def test_unforeseen_creation_error_logged_from_its_handler(
    middleware: KubernetesSandboxMiddleware, no_kubectl: None, monkeypatch: pytest.MonkeyPatch
) -> None:
    # `logger.exception(text)`, as in an `except` block: the error is the one being handled.
    handled = []
    logger = MagicMock()
    logger.exception.side_effect = lambda *args, **kwargs: handled.append(sys.exc_info()[1])
    monkeypatch.setattr(k8s, "logger", logger)
    assert middleware._create_pod(POD) is False
    assert logger.exception.call_args_list == [call("Error creating pod: [Errno 2] No such file or directory: 'kubectl'")]
    assert isinstance(handled[0], FileNotFoundError)
    assert sys.exc_info() == (None, None, None)  # the handler state is put back


@pytest.mark.parametrize(("operation", "message"), [
    ("_is_pod_running", "Error checking pod status: "),
    ("_delete_pod", f"Error deleting pod {POD}: "),
])
def test_status_and_deletion_time_limits(
    middleware: KubernetesSandboxMiddleware,
    cluster: Any,
    monkeypatch: pytest.MonkeyPatch,
    caplog: pytest.LogCaptureFixture,
    operation: str,
    message: str,
) -> None:
    caplog.set_level(logging.DEBUG, LOGGER)
    spy = RunSpy(limit=0.5)
    monkeypatch.setattr(k8s, "subprocess", SimpleNamespace(run=spy.run, TimeoutExpired=subprocess.TimeoutExpired))
    cluster.behave(get="hang", delete="hang")
    assert getattr(middleware, operation)(POD) in (False, None)
    [(level, text)] = records(caplog)
    assert level == logging.DEBUG
    assert text.startswith(message) and text.endswith("timed out after 0.5 seconds")


# --- deletion ------------------------------------------------------------------


@pytest.mark.parametrize("exists", [True, False])
def test_delete_pod(
    middleware: KubernetesSandboxMiddleware,
    cluster: Any,
    spy: RunSpy,
    caplog: pytest.LogCaptureFixture,
    exists: bool,
) -> None:
    caplog.set_level(logging.DEBUG, LOGGER)
    if exists:
        cluster.start_pod(POD)
    assert middleware._delete_pod(POD) is None
    assert spy.calls == [
        (
            (["kubectl", "delete", "pod", "-n", "ns-test", POD, "--ignore-not-found"],),
            {"capture_output": True, "timeout": 30},
        )
    ]
    assert cluster.pods() == []
    assert records(caplog) == []


def test_failed_deletion_is_ignored(
    middleware: KubernetesSandboxMiddleware, cluster: Any, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.DEBUG, LOGGER)
    cluster.start_pod(POD)
    cluster.behave(delete="fail")
    assert middleware._delete_pod(POD) is None
    assert cluster.pods() == [POD]
    assert records(caplog) == []
