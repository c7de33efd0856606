"""A real agent loop over one KubernetesBackend shared by the pod, file and shell middleware."""

from __future__ import annotations

import asyncio
import os
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Any
from urllib.parse import quote

import pytest
from langchain.agents import create_agent
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage, HumanMessage, SystemMessage, ToolMessage
from langchain_core.outputs import ChatGeneration, ChatResult
from langgraph.checkpoint.memory import InMemorySaver

from orvel.backends.kubernetes import KubernetesBackend
from orvel.middleware.bash import BASH_SYSTEM_PROMPT, BashMiddleware
from orvel.middleware.filesystem import FILESYSTEM_SYSTEM_PROMPT, FilesystemMiddleware
from orvel.middleware.github import GitHubMiddleware
from orvel.middleware.kubernetes import KubernetesSandboxMiddleware

pytestmark = pytest.mark.filterwarnings("ignore:Direct attribute assignment:DeprecationWarning")


def exec_pods(cluster: Any) -> list[str]:
    """The pod of every `kubectl exec`, in order."""
    return [c["argv"][c["argv"].index("--") - 1] for c in cluster.calls() if c["argv"][0] == "exec"]


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_thread_keeps_its_pod_across_runs(mode: str, cluster: Any, scripted_model: Any, call: Any) -> None:
    backend = KubernetesBackend()
    model = scripted_model([
        # first run
        call("write_file", "w1", file_path="notes.txt", content="hello"),
        call("bash", "b1", command="cat notes.txt && echo \" $((6*7))\" && pwd"),
        "first done",
        # second run, same thread
        call("bash", "b2", command="cat notes.txt"),
        call("read_file", "r2", file_path="notes.txt"),
        "second done",
        # third run, after the pod has ended
        call("bash", "b3", command="cat notes.txt"),
        "third done",
    ])
    agent = create_agent(
        model=model,
        tools=[],
        system_prompt="You work in a sandbox.",
        middleware=[KubernetesSandboxMiddleware(backend), FilesystemMiddleware(backend), BashMiddleware(backend)],
        checkpointer=InMemorySaver(),
    )
    config = {"configurable": {"thread_id": "thread-1"}}

    def turn(text: str) -> dict[str, Any]:
        payload = {"messages": [HumanMessage(text)]}
        if mode == "sync":
            return agent.invoke(payload, config)
        return asyncio.run(agent.ainvoke(payload, config))

    def tool_results(state: dict[str, Any], ids: list[str]) -> list[str]:
        by_id = {m.tool_call_id: m.content for m in state["messages"] if isinstance(m, ToolMessage)}
        return [by_id[i] for i in ids]

    first = turn("make notes")
    pod = first["pod_name"]
    assert pod.startswith("orvel-sandbox-")
    assert cluster.pods() == [pod]
    home = cluster.home(pod)
    assert (home / "notes.txt").read_text() == "hello"
    assert tool_results(first, ["b1"]) == [f"hello 42\n{home}\n"]
    assert cluster.verbs() == ["apply", "wait", "exec", "exec"]
    assert exec_pods(cluster) == [pod, pod]
    system = model.seen[0][0]
    assert isinstance(system, SystemMessage)
    assert system.content == "You work in a sandbox.\n\n" + FILESYSTEM_SYSTEM_PROMPT + "\n" + BASH_SYSTEM_PROMPT

    second = turn("read them back")
    assert second["pod_name"] == pod
    assert tool_results(second, ["b2", "r2"]) == ["hello", "     1\thello"]
    assert cluster.verbs()[4:] == ["get", "exec", "exec"]

    cluster.set_phase(pod, "Failed")  # its lifetime has passed
    third = turn("and again")
    new_pod = third["pod_name"]
    assert new_pod != pod and exec_pods(cluster)[-1] == new_pod
    assert cluster.pods() == [new_pod]
    assert cluster.verbs()[7:] == ["get", "delete", "apply", "wait", "exec"]
    assert tool_results(third, ["b3"]) == ["cat: notes.txt: No such file or directory\n"]


def test_run_ends_when_no_pod_can_be_created(cluster: Any, scripted_model: Any) -> None:
    cluster.behave(apply="fail")
    backend = KubernetesBackend()
    agent = create_agent(
        model=scripted_model(["never reached"]),
        tools=[],
        middleware=[KubernetesSandboxMiddleware(backend), BashMiddleware(backend)],
        checkpointer=InMemorySaver(),
    )
    config = {"configurable": {"thread_id": "thread-2"}}
    with pytest.raises(RuntimeError, match="^Failed to create Kubernetes sandbox pod"):
        agent.invoke({"messages": [HumanMessage("hi")]}, config)
    assert backend.id is None
    assert "pod_name" not in agent.get_state(config).values


class ByThreadModel(BaseChatModel):
    """Plays each conversation from the same script, told apart by its first user message.
    The first call of each waits for all the others, so that every run has passed the pod
    middleware before any of them runs a tool."""

    meeting: Any

    @property
    def _llm_type(self) -> str:
        return "by-thread"

    def bind_tools(self, tools: Any, **kwargs: Any) -> ByThreadModel:
        return self

    def _generate(self, messages: list[Any], *args: Any, **kwargs: Any) -> ChatResult:
        label = next(m.content for m in messages if isinstance(m, HumanMessage))
        step = sum(isinstance(m, ToolMessage) for m in messages)
        if step == 0:
            self.meeting.wait()
        script = [
            ("write_file", {"file_path": "notes.txt", "content": label}),
            ("bash", {"command": "cat notes.txt; echo; pwd"}),
            ("read_file", {"file_path": "notes.txt"}),
        ]
        if step < len(script):
            name, args = script[step]
            reply = AIMessage(content="", tool_calls=[{"name": name, "args": args, "id": f"{label}-{name}"}])
        else:
            reply = AIMessage(content=f"{label} done")
        return ChatResult(generations=[ChatGeneration(message=reply)])


@pytest.mark.parametrize("mode", ["ainvoke", "threads"])
def test_concurrent_threads_each_work_in_their_own_pod(mode: str, cluster: Any) -> None:
    backend = KubernetesBackend()
    labels = ["alpha", "beta"]
    agent = create_agent(
        model=ByThreadModel(meeting=threading.Barrier(len(labels), timeout=60)),
        tools=[],
        middleware=[KubernetesSandboxMiddleware(backend), FilesystemMiddleware(backend), BashMiddleware(backend)],
        checkpointer=InMemorySaver(),
    )

    def payload(label: str) -> tuple[dict[str, Any], dict[str, Any]]:
        return {"messages": [HumanMessage(label)]}, {"configurable": {"thread_id": f"thread-{label}"}}

    if mode == "ainvoke":
        async def together() -> list[Any]:
            return await asyncio.gather(*(agent.ainvoke(*payload(label)) for label in labels))

        results = asyncio.run(together())
    else:
        with ThreadPoolExecutor(len(labels)) as pool:
            results = list(pool.map(lambda label: agent.invoke(*payload(label)), labels))

    pods = [result["pod_name"] for result in results]
    assert sorted(pods) == cluster.pods() and len(set(pods)) == len(labels)
    for label, result, pod in zip(labels, results, pods):
        home = cluster.home(pod)
        answers = {m.tool_call_id: m.content for m in result["messages"] if isinstance(m, ToolMessage)}
        assert answers[f"{label}-write_file"] == f"Updated file {home / 'notes.txt'}"
        assert answers[f"{label}-bash"] == f"{label}\n{home}\n"
        assert answers[f"{label}-read_file"] == f"     1\t{label}"
        assert [p.name for p in home.iterdir()] == ["notes.txt"]


@pytest.mark.parametrize("phase", ["Running", "Failed"])
def test_input_cannot_name_the_pod(phase: str, cluster: Any, scripted_model: Any, call: Any) -> None:
    # Another thread's pod, or another workload that has stopped: neither is the run's to use or delete.
    other = "orvel-sandbox-0the4000"
    cluster.start_pod(other, phase)
    (cluster.home(other) / "secret.txt").write_text("not yours")
    backend = KubernetesBackend()
    agent = create_agent(
        model=scripted_model([call("bash", "b1", command="cat secret.txt"), "done"]),
        tools=[],
        middleware=[KubernetesSandboxMiddleware(backend), BashMiddleware(backend)],
        checkpointer=InMemorySaver(),
    )
    payload = {"messages": [HumanMessage("look around")], "pod_name": other}
    result = agent.invoke(payload, {"configurable": {"thread_id": "thread-3"}})
    assert result["pod_name"] not in (other, None)
    assert not any(other in " ".join(c["argv"]) for c in cluster.calls())
    assert other in cluster.pods()
    answer = next(m.content for m in result["messages"] if isinstance(m, ToolMessage))
    assert "not yours" not in answer


GH_STAND_IN = """#!/bin/sh
cat > "$FAKE_KUBE_DIR/gh-login"
"""
GIT_STAND_IN = """#!/bin/sh
echo "fatal: unable to access '$2': Could not resolve host" >&2
exit 128
"""


def test_no_host_command_line_holds_the_token(
    cluster: Any, scripted_model: Any, tmp_path: Any, monkeypatch: pytest.MonkeyPatch
) -> None:
    # The pod's git and gh: the clone fails, quoting the token URL, after gh has read its login.
    tools = tmp_path / "pod-tools"
    tools.mkdir()
    for name, script in (("gh", GH_STAND_IN), ("git", GIT_STAND_IN)):
        (tools / name).write_text(script)
        (tools / name).chmod(0o755)
    monkeypatch.setenv("PATH", f"{tools}:{os.environ['PATH']}")
    token = "ghp_S3cr3t/t0ken+x"
    backend = KubernetesBackend()
    agent = create_agent(
        model=scripted_model(["never reached"]),
        tools=[],
        middleware=[KubernetesSandboxMiddleware(backend), GitHubMiddleware(backend)],
        checkpointer=InMemorySaver(),
    )
    config = {"configurable": {"thread_id": "thread-4", "git_provider": "GITHUB", "github_token": token}}
    with pytest.raises(Exception, match="^Clone failed: ") as failed:
        agent.invoke({"messages": [HumanMessage("fix it")], "target_repository": "acme/widget"}, config)
    assert token not in str(failed.value) and quote(token, safe="") not in str(failed.value)
    assert (cluster.root / "gh-login").read_text() == token + "\n"
    argvs = [" ".join(c["argv"]) for c in cluster.calls()]
    assert [a for a in argvs if token in a or quote(token, safe="") in a] == []
