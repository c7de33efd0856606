"""KubernetesSandboxMiddleware: settings, the thread's pod in both hook forms, pass-through hooks."""

from __future__ import annotations

import asyncio
import inspect
import logging
import threading
import typing
from collections.abc import Callable
from types import SimpleNamespace
from typing import Annotated, Any, NotRequired

import pytest
from langchain.agents.middleware.types import AgentMiddleware, AgentState, OmitFromInput

from orvel.backends.kubernetes import DEFAULT_IMAGE, DEFAULT_NAMESPACE
from orvel.middleware import kubernetes as k8s
from orvel.middleware.kubernetes import KubernetesSandboxMiddleware, KubernetesSandboxState

LOGGER = "orvel.middleware.kubernetes"
FAILED = (
    "Failed to create Kubernetes sandbox pod. Ensure the kind cluster is running and the sandbox image "
    "is available. Run './k8s/setup-k8s-local.sh' to set up the environment."
)
OLD = "orvel-sandbox-0ld0ld00"
UNSET = object()


def test_shapes() -> None:
    assert KubernetesSandboxState.__doc__ == "State schema for Kubernetes sandbox middleware."
    # Only the middleware writes it: a run's input cannot.
    assert KubernetesSandboxState.__annotations__["pod_name"] == NotRequired[Annotated[str | None, OmitFromInput]]
    assert typing.get_type_hints(KubernetesSandboxState)["pod_name"] == str | None
    assert "pod_name" in KubernetesSandboxState.__optional_keys__
    assert set(AgentState.__annotations__) < set(typing.get_type_hints(KubernetesSandboxState))
    assert KubernetesSandboxMiddleware.state_schema is KubernetesSandboxState
    assert issubclass(KubernetesSandboxMiddleware, AgentMiddleware)
    assert [n for n, v in vars(KubernetesSandboxMiddleware).items() if callable(v) and not isinstance(v, type)] == [
        "__init__", "_is_pod_running", "_create_pod", "_delete_pod", "_generate_pod_name", "_get_or_create_pod",
        "before_agent", "abefore_agent", "wrap_model_call", "awrap_model_call", "wrap_tool_call", "awrap_tool_call",
    ]
    sig = inspect.signature
    assert str(sig(KubernetesSandboxMiddleware)) == (
        "(backend: 'KubernetesBackend', timeout_seconds: 'int | None' = None) -> 'None'"
    )
    for hook in ("before_agent", "abefore_agent"):
        assert str(sig(getattr(KubernetesSandboxMiddleware, hook))) == (
            "(self, state: 'KubernetesSandboxState', runtime: 'Runtime[Any]') -> 'dict[str, Any] | None'"
        )
        typing.get_type_hints(getattr(KubernetesSandboxMiddleware, hook))  # every annotation resolves
    assert inspect.iscoroutinefunction(KubernetesSandboxMiddleware.abefore_agent)
    assert str(sig(KubernetesSandboxMiddleware.awrap_tool_call)) == (
        "(self, request: 'ToolCallRequest', "
        "handler: 'Callable[[ToolCallRequest], Awaitable[ToolMessage | Command]]') -> 'ToolMessage | Command'"
    )
    assert not hasattr(KubernetesSandboxMiddleware(SimpleNamespace()), "tools") or (
        KubernetesSandboxMiddleware(SimpleNamespace()).tools == AgentMiddleware.tools
    )


# --- settings --------------------------------------------------------------------


@pytest.mark.parametrize(
    ("argument", "env", "expected"),
    [
        (None, None, 300),
        (0, None, 300),
        (None, " 42 ", 42),
        (0, "7", 7),
        (45, "not a number", 45),
        (-3, None, -3),
    ],
)
def test_pod_lifetime(
    monkeypatch: pytest.MonkeyPatch, argument: int | None, env: str | None, expected: int
) -> None:
    monkeypatch.delenv("ORVEL_K8S_POD_TIMEOUT", raising=False)
    if env is not None:
        monkeypatch.setenv("ORVEL_K8S_POD_TIMEOUT", env)
    assert KubernetesSandboxMiddleware(None, timeout_seconds=argument)._timeout == expected  # type: ignore[arg-type]


@pytest.mark.parametrize("env", ["", "five", "3.5", "0x10"])
def test_pod_lifetime_not_an_integer(monkeypatch: pytest.MonkeyPatch, env: str) -> None:
    monkeypatch.setenv("ORVEL_K8S_POD_TIMEOUT", env)
    with pytest.raises(ValueError, match="invalid literal for int"):
        KubernetesSandboxMiddleware(None)  # type: ignore[arg-type]


def test_namespace_and_image(monkeypatch: pytest.MonkeyPatch) -> None:
    backend = object()
    monkeypatch.delenv("ORVEL_K8S_NAMESPACE", raising=False)
    monkeypatch.delenv("ORVEL_K8S_IMAGE", raising=False)
    m = KubernetesSandboxMiddleware(backend)  # type: ignore[arg-type]
    assert (m.backend, m._namespace, m._image) == (backend, DEFAULT_NAMESPACE, DEFAULT_IMAGE)
    monkeypatch.setenv("ORVEL_K8S_NAMESPACE", "")
    monkeypatch.setenv("ORVEL_K8S_IMAGE", "my/sandbox:2")
    m = KubernetesSandboxMiddleware(backend)  # type: ignore[arg-type]
    assert (m._namespace, m._image) == ("", "my/sandbox:2")
    assert list(vars(m)) == ["backend", "_namespace", "_image", "_timeout"]


# --- the thread's pod, through both hook forms ------------------------------------


def run_hook(mode: str, middleware: KubernetesSandboxMiddleware, state: dict[str, Any]) -> Any:
    if mode == "sync":
        return middleware.before_agent(state, runtime=None)  # type: ignore[arg-type]
    return asyncio.run(middleware.abefore_agent(state, runtime=None))  # type: ignore[arg-type]


def arrange(cluster: Any, scenario: str) -> dict[str, Any]:
    """Puts the cluster in the scenario's state; returns the thread state."""
    if scenario.startswith("fresh"):
        return {"fresh": {}, "fresh-none": {"pod_name": None}, "fresh-empty": {"pod_name": ""}}[scenario]
    if scenario == "running":
        cluster.start_pod(OLD)
    elif scenario == "ended":
        cluster.start_pod(OLD, "Failed")
    elif scenario == "create-fails":
        cluster.behave(apply="fail")
        return {}
    elif scenario == "replace-fails":
        cluster.start_pod(OLD, "Succeeded")
        cluster.behave(wait="fail")
    return {"pod_name": OLD, "messages": []}


def outcome(
    mode: str, cluster: Any, scenario: str, caplog: pytest.LogCaptureFixture
) -> dict[str, Any]:
    """What a hook did: its result, the backend's id, log records and kubectl calls, with
    generated names replaced by a placeholder so the two hook forms can be compared."""
    state = arrange(cluster, scenario)
    backend = SimpleNamespace(id=UNSET)
    middleware = KubernetesSandboxMiddleware(backend)  # type: ignore[arg-type]
    caplog.clear()
    try:
        result: Any = run_hook(mode, middleware, state)
        error = None
    except RuntimeError as exc:
        result, error = None, str(exc)
    new = result["pod_name"] if result else None
    generated = [c["argv"][4][4:] for c in cluster.calls() if c["argv"][0] == "wait"]

    def hide(text: str) -> str:
        for name in generated + ([new] if new else []):
            text = text.replace(name, "<new>")
        return text

    return {
        "result": None if result is None else {k: hide(v) for k, v in result.items()},
        "id": backend.id if backend.id in (UNSET, OLD) else hide(backend.id),
        "error": error,
        "logs": [(r.levelname, hide(r.getMessage())) for r in caplog.records if r.name == LOGGER],
        "kubectl": [[hide(a) for a in c["argv"]] for c in cluster.calls()],
        "pods": [hide(p) for p in cluster.pods()],
        "new": new,
    }


CREATE = [
    ["apply", "-f", "-"],
    ["wait", "-n", DEFAULT_NAMESPACE, "--for=condition=Ready", "pod/<new>", "--timeout=60s"],
]
STATUS = [["get", "pod", "-n", DEFAULT_NAMESPACE, OLD, "-o", "jsonpath={.status.phase}"]]
DELETE = [["delete", "pod", "-n", DEFAULT_NAMESPACE, OLD, "--ignore-not-found"]]
CREATED_LOG = [("INFO", "Created sandbox pod: <new>")]
REPLACE_LOG = [("INFO", f"Pod {OLD} not running, creating new one")]

SCENARIOS = {
    "fresh": dict(result={"pod_name": "<new>"}, id="<new>", error=None, logs=CREATED_LOG,
                  kubectl=CREATE, pods=["<new>"]),
    "running": dict(result=None, id=OLD, error=None, logs=[], kubectl=STATUS, pods=[OLD]),
    "ended": dict(result={"pod_name": "<new>"}, id="<new>", error=None, logs=REPLACE_LOG + CREATED_LOG,
                  kubectl=STATUS + DELETE + CREATE, pods=["<new>"]),
    "create-fails": dict(result=None, id=UNSET, error=FAILED,
                         logs=[("ERROR", "Failed to create pod: error: apply refused by the cluster\n")],
                         kubectl=CREATE[:1], pods=[]),
    # The stale pod stays deleted; the unready one stays in the cluster.
    "replace-fails": dict(result=None, id=UNSET, error=FAILED,
                          logs=REPLACE_LOG + [("ERROR", "Pod failed to become ready: error: wait refused by the cluster\n")],
                          kubectl=STATUS + DELETE + CREATE, pods=["<new>"]),
}
SCENARIOS["fresh-none"] = SCENARIOS["fresh-empty"] = SCENARIOS["fresh"]


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_both_hook_forms_agree(scenario: str, cluster: Any, caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.DEBUG, LOGGER)
    seen = {}
    for mode in ("sync", "async"):
        cluster.reset()
        seen[mode] = outcome(mode, cluster, scenario, caplog)
        new = seen[mode].pop("new")
        assert seen[mode] == SCENARIOS[scenario], mode
        if new is not None:
            assert new.startswith("orvel-sandbox-") and len(new) == 22 and new != OLD
    assert seen["sync"] == seen["async"]


# A recorded name comes from the thread state, which a caller can set: one that is no pod
# name (a DNS-1123 subdomain) must never reach kubectl, where it would read as an option.
@pytest.mark.parametrize("recorded", [
    "--all", "-A", "--kubeconfig=/tmp/other", "--selector=app=orvel-sandbox", "--all-namespaces=true",
    "Orvel-Sandbox-1", "pod_1", "pod 1", "pod\n--all", "pód", "-pod", "pod-", ".pod", "pod.", "a..b", "a.-b",
    "a-.b", "a" * 254, 42, ["--all"],
])
@pytest.mark.parametrize("mode", ["sync", "async"])
def test_invalid_recorded_name_never_reaches_kubectl(
    mode: str, recorded: Any, cluster: Any, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.DEBUG, LOGGER)
    cluster.start_pod(OLD)
    backend = SimpleNamespace(id=UNSET)
    result = run_hook(mode, KubernetesSandboxMiddleware(backend), {"pod_name": recorded})  # type: ignore[arg-type]
    new = result["pod_name"]
    assert new.startswith("orvel-sandbox-") and backend.id == new
    assert [c["argv"] for c in cluster.calls()] == [
        ["apply", "-f", "-"], ["wait", "-n", DEFAULT_NAMESPACE, "--for=condition=Ready", f"pod/{new}", "--timeout=60s"],
    ]
    assert cluster.pods() == sorted([OLD, new])
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [
        ("WARNING", f"Invalid pod name {recorded!r} in thread state, creating new one"),
        ("INFO", f"Created sandbox pod: {new}"),
    ]


@pytest.mark.parametrize("recorded", ["a", "7", "a" * 253, "pod.with.dots", "x-1.y-2", "0-0"])
@pytest.mark.parametrize("mode", ["sync", "async"])
def test_every_valid_recorded_name_is_reused(mode: str, recorded: str, cluster: Any) -> None:
    cluster.start_pod(recorded)
    backend = SimpleNamespace(id=UNSET)
    assert run_hook(mode, KubernetesSandboxMiddleware(backend), {"pod_name": recorded}) is None  # type: ignore[arg-type]
    assert backend.id == recorded
    assert cluster.verbs() == ["get"]


def test_async_hook_runs_cluster_work_on_worker_threads(
    cluster: Any, monkeypatch: pytest.MonkeyPatch
) -> None:
    cluster.start_pod(OLD, "Failed")
    handed: list[tuple[str, tuple[Any, ...]]] = []
    threads: list[int] = []
    real_to_thread = asyncio.to_thread
    real_run = k8s.subprocess.run

    async def to_thread(fn: Callable[..., Any], *args: Any) -> Any:
        handed.append((fn.__name__, args))
        assert fn.__self__ is middleware
        return await real_to_thread(fn, *args)

    def run(*args: Any, **kwargs: Any) -> Any:
        threads.append(threading.get_ident())
        return real_run(*args, **kwargs)

    monkeypatch.setattr(k8s, "asyncio", SimpleNamespace(to_thread=to_thread))
    monkeypatch.setattr(k8s, "subprocess", SimpleNamespace(run=run, TimeoutExpired=k8s.subprocess.TimeoutExpired))
    middleware = KubernetesSandboxMiddleware(SimpleNamespace(id=None))  # type: ignore[arg-type]
    result = asyncio.run(middleware.abefore_agent({"pod_name": OLD}, runtime=None))  # type: ignore[arg-type]
    assert handed == [
        ("_is_pod_running", (OLD,)),
        ("_delete_pod", (OLD,)),
        ("_create_pod", (result["pod_name"],)),
    ]
    assert len(threads) == 4 and threading.get_ident() not in threads


def test_each_run_makes_one_creation_attempt(cluster: Any) -> None:
    cluster.behave(wait="fail")
    middleware = KubernetesSandboxMiddleware(SimpleNamespace(id=None))  # type: ignore[arg-type]
    with pytest.raises(RuntimeError):
        middleware.before_agent({}, runtime=None)  # type: ignore[arg-type]
    assert cluster.verbs() == ["apply", "wait"]


def test_kubectl_missing_ends_the_run_with_the_creation_error(
    no_kubectl: None, caplog: pytest.LogCaptureFixture
) -> None:
    middleware = KubernetesSandboxMiddleware(SimpleNamespace(id=None))  # type: ignore[arg-type]
    with pytest.raises(RuntimeError, match=r"^Failed to create Kubernetes sandbox pod\."):
        middleware.before_agent({"pod_name": OLD}, runtime=None)  # type: ignore[arg-type]
    with pytest.raises(RuntimeError, match=r"^Failed to create Kubernetes sandbox pod\."):
        asyncio.run(middleware.abefore_agent({"pod_name": OLD}, runtime=None))  # type: ignore[arg-type]


# --- pass-through hooks --------------------------------------------------------------


def test_pass_through_hooks() -> None:
    middleware = KubernetesSandboxMiddleware(SimpleNamespace(id=None))  # type: ignore[arg-type]
    request, result = object(), object()

    def handler(r: Any) -> Any:
        return result if r is request else None

    async def ahandler(r: Any) -> Any:
        return handler(r)

    assert middleware.wrap_model_call(request, handler) is result  # type: ignore[arg-type]
    assert middleware.wrap_tool_call(request, handler) is result  # type: ignore[arg-type]
    assert asyncio.run(middleware.awrap_model_call(request, ahandler)) is result  # type: ignore[arg-type]
    assert asyncio.run(middleware.awrap_tool_call(request, ahandler)) is result  # type: ignore[arg-type]
