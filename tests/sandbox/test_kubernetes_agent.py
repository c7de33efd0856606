"""A real agent loop over one KubernetesBackend shared by the pod, file and shell middleware."""

from __future__ import annotations

import asyncio
from typing import Any

import pytest
from langchain.agents import create_agent
from langchain_core.messages import HumanMessage, SystemMessage, ToolMessage
from langgraph.checkpoint.memory import InMemorySaver

from orvel.backends.kubernetes import KubernetesBackend
from orvel.middleware.bash import BASH_SYSTEM_PROMPT, BashMiddleware
from orvel.middleware.filesystem import FILESYSTEM_SYSTEM_PROMPT, FilesystemMiddleware
from orvel.middleware.kubernetes import KubernetesSandboxMiddleware

pytestmark = pytest.mark.filterwarnings("ignore:Direct attribute assignment:DeprecationWarning")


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
    assert pod.startswith("orvel-sandbox-") and backend.id == pod
    assert cluster.pods() == [pod]
    home = cluster.home(pod)
    assert (home / "notes.txt").read_text() == "hello"
    assert tool_results(first, ["b1"]) == [f"hello 42\n{home}\n"]
    assert cluster.verbs() == ["apply", "wait", "exec", "exec"]
    assert all(c["argv"][3] == pod for c in cluster.calls() if c["argv"][0] == "exec")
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
    assert new_pod != pod and backend.id == new_pod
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
