"""The filesystem middleware inside a real agent loop over files on disk."""

from __future__ import annotations

import asyncio
import json
from pathlib import Path

import pytest
from langchain.agents import create_agent
from langchain.agents.middleware import ModelFallbackMiddleware, ModelRetryMiddleware
from langchain_core.messages import AIMessage, HumanMessage, SystemMessage, ToolMessage

from orvel.backends.filesystem import FilesystemBackend
from orvel.middleware.bash import BASH_SYSTEM_PROMPT, BashMiddleware
from orvel.middleware.filesystem import FILESYSTEM_SYSTEM_PROMPT, FilesystemMiddleware

from ..conftest import ScriptedModel, tool_call


@pytest.fixture
def workspace(tmp_path: Path) -> Path:
    root = tmp_path / "root"
    (root / "src").mkdir(parents=True)
    (root / "notes.txt").write_text("first line\nold value\n")
    (root / "src" / "app.py").write_text("import os\nprint('old value')\n")
    return root


SCRIPT = [
    tool_call("ls", {"path": "/"}, "c1"),
    tool_call("read_file", {"file_path": "/notes.txt", "limit": 1}, "c2"),
    tool_call("write_file", {"file_path": "/new.txt", "content": "hello\n"}, "c3"),
    tool_call("write_file", {"file_path": "/new.txt", "content": "again\n"}, "c4"),
    tool_call("edit_file", {"file_path": "/notes.txt", "old_string": "old value", "new_string": "new value"}, "c5"),
    tool_call("glob", {"pattern": "**/*.py"}, "c6"),
    tool_call("grep", {"pattern": "old value", "output_mode": "content"}, "c7"),
    tool_call("write_file", {"file_path": "/../escape.txt", "content": "x"}, "c8"),
    AIMessage(content="done"),
]


def expected_results() -> dict[str, object]:
    return {
        "c1": ["/notes.txt", "/src/"],
        "c2": "     1\tfirst line",
        "c3": "Updated file /new.txt",
        "c4": "Cannot write to /new.txt because it already exists. Read and then make an edit, or write to a new path.",
        "c5": "Successfully replaced 1 instance(s) of the string in '/notes.txt'",
        "c6": ["/src/app.py"],
        "c7": "/src/app.py:\n  2: print('old value')",
        "c8": "Error: Path '/../escape.txt' is outside the root directory",
    }


def build_agent(model, root: Path):
    return create_agent(model, middleware=[FilesystemMiddleware(FilesystemBackend(root_dir=root))], system_prompt="Be brief.")


def check_run(result: dict, model, root: Path) -> None:
    tool_messages = {m.tool_call_id: m for m in result["messages"] if isinstance(m, ToolMessage)}
    for call_id, expected in expected_results().items():
        message = tool_messages[call_id]
        if isinstance(expected, list):
            # List results reach the model as JSON, in the backend's order.
            assert json.loads(message.content) == expected, call_id
        else:
            assert message.content == expected, call_id
        assert message.status != "error", call_id
    assert (root / "new.txt").read_text() == "hello\n"
    assert (root / "notes.txt").read_text() == "first line\nnew value\n"
    assert not (root.parent / "escape.txt").exists()
    # Every model call got the filesystem section after the agent's own prompt.
    for messages in model.seen:
        assert isinstance(messages[0], SystemMessage)
        assert messages[0].content == "Be brief.\n\n" + FILESYSTEM_SYSTEM_PROMPT
    assert len(model.seen) == len(SCRIPT)
    assert result["messages"][-1].content == "done"


def test_sync_loop_uses_every_file_tool(scripted_model, workspace: Path) -> None:
    model = scripted_model(SCRIPT)
    result = build_agent(model, workspace).invoke({"messages": [HumanMessage("tidy up")]})
    check_run(result, model, workspace)


def test_async_loop_uses_every_file_tool(scripted_model, workspace: Path) -> None:
    model = scripted_model(SCRIPT)
    result = asyncio.run(build_agent(model, workspace).ainvoke({"messages": [HumanMessage("tidy up")]}))
    check_run(result, model, workspace)


def test_malformed_arguments_are_refused_by_the_schema(scripted_model, workspace: Path) -> None:
    model = scripted_model([tool_call("read_file", {"file_path": "/notes.txt", "offset": "many"}, "bad"), AIMessage("ok")])
    result = build_agent(model, workspace).invoke({"messages": [HumanMessage("read")]})
    reply = next(m for m in result["messages"] if isinstance(m, ToolMessage))
    assert reply.status == "error"
    assert "offset" in reply.content



@pytest.mark.parametrize("run", ["sync", "async"])
def test_text_that_cannot_be_encoded_is_told_to_the_model_and_can_be_retried(
    scripted_model, workspace: Path, run: str
) -> None:
    # Valid JSON tool arguments can carry a lone surrogate; the run goes on and a retry works.
    model = scripted_model(
        [
            tool_call("write_file", {"file_path": "/new.txt", "content": "smile \ud83d"}, "w1"),
            tool_call("write_file", {"file_path": "/new.txt", "content": "smile\n"}, "w2"),
            tool_call("edit_file", {"file_path": "/notes.txt", "old_string": "old", "new_string": "\udc00"}, "e1"),
            AIMessage(content="done"),
        ]
    )
    agent = build_agent(model, workspace)
    request = {"messages": [HumanMessage("write")]}
    result = agent.invoke(request) if run == "sync" else asyncio.run(agent.ainvoke(request))
    replies = {m.tool_call_id: m.content for m in result["messages"] if isinstance(m, ToolMessage)}
    assert replies == {
        "w1": "Error: Cannot write '/new.txt': the content holds the lone surrogate \\ud83d at character 6, "
        "which cannot be encoded as UTF-8",
        "w2": "Updated file /new.txt",
        "e1": "Error: Cannot edit '/notes.txt': new_string holds the lone surrogate \\udc00 at character 0, "
        "which cannot be encoded as UTF-8",
    }
    # What the next model calls were sent encodes as a provider's client encodes it.
    json.dumps([str(m.content) for messages in model.seen for m in messages], ensure_ascii=False).encode("utf-8")
    assert (workspace / "new.txt").read_text() == "smile\n"
    assert (workspace / "notes.txt").read_text() == "first line\nold value\n"
    assert result["messages"][-1].content == "done"

# --- retries: the framework hands the request it already changed to the hooks again ------


class FailsOnce(ScriptedModel):
    """A scripted model whose first call fails, as a provider's transient error would."""

    failed: list[bool] = []

    def _generate(self, messages, *args, **kwargs):
        if not self.failed:
            self.failed.append(True)
            self.seen.append(list(messages))
            raise RuntimeError("provider unavailable")
        return super()._generate(messages, *args, **kwargs)


def sections_once(model) -> None:
    expected = "Be brief.\n\n" + FILESYSTEM_SYSTEM_PROMPT + "\n" + BASH_SYSTEM_PROMPT
    for messages in model.seen:
        assert messages[0].content == expected


@pytest.mark.parametrize("run", ["sync", "async"])
@pytest.mark.parametrize("outer", ["retry", "fallback"])
def test_retried_model_calls_carry_each_section_once(workspace: Path, outer: str, run: str) -> None:
    replies = [tool_call("ls", {"path": "/"}, "c1"), AIMessage(content="done")]
    if outer == "retry":
        model = FailsOnce(messages=iter(replies), seen=[], failed=[])
        models = [model]
        first = ModelRetryMiddleware(max_retries=2, initial_delay=0, backoff_factor=0, jitter=False, on_failure="error")
    else:
        broken = FailsOnce(messages=iter([]), seen=[], failed=[])
        model = ScriptedModel(messages=iter(replies), seen=[])
        models = [broken, model]
        first = ModelFallbackMiddleware(model)
    backend = FilesystemBackend(root_dir=workspace)
    middleware = [first, FilesystemMiddleware(backend), BashMiddleware(backend)]
    agent = create_agent(broken if outer == "fallback" else model, middleware=middleware, system_prompt="Be brief.")
    request = {"messages": [HumanMessage("list")]}
    result = agent.invoke(request) if run == "sync" else asyncio.run(agent.ainvoke(request))
    assert result["messages"][-1].content == "done"
    # Retry: the failed attempt, its retry on the same request, the call after the tool.
    # Fallback: the failing model is tried first on both calls, each time on the request the
    # hooks already changed, then the fallback gets a copy of it.
    assert [len(m.seen) for m in models] == ([3] if outer == "retry" else [2, 2])
    for m in models:
        sections_once(m)
