"""Subagents: a `task` tool through which the agent hands a piece of work to a named subagent.

Each subagent runs as an agent of its own (`create_agent`) with its own system prompt and
tools, sees only the task's description, and answers the calling agent with its final
message. A subagent that brings no tools explores: it gets the read-only file tools (`ls`,
`read_file`, `grep`, `glob`) over the backend given to the middleware, which is then required.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

# The framework's `create_agent` is partially unknown to pyright (its checkpointer type names
# `BaseCheckpointSaver` without a type argument).
from langchain.agents import create_agent  # pyright: ignore[reportUnknownVariableType]
from langchain.agents.middleware.types import AgentMiddleware
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import BaseMessage, HumanMessage
from langchain_core.tools import BaseTool, StructuredTool

from orvel.backends.protocol import BackendProtocol
from orvel.middleware.filesystem import FilesystemMiddleware

TASK_TOOL_DESCRIPTION = """Hand a self-contained task to a specialised subagent. The subagent works on it on its own, with its own tools, and answers with its findings.

Available subagents (`subagent_type`):
{subagents}

The subagent sees nothing of this conversation: give it a complete `description` of what to do and what to report back."""

# What a subagent that brings no tools gets: the file tools that only look.
READ_ONLY_FILE_TOOLS = ("ls", "read_file", "grep", "glob")


@dataclass
class SubAgent:
    """A subagent: its name (the `subagent_type` the model passes), when to use it, its
    system prompt and its tools (tools or plain functions; an empty list: the read-only file
    tools).
    `model` overrides the middleware's model for this subagent."""

    name: str
    description: str
    system_prompt: str
    tools: list[BaseTool | Callable[..., Any]] = field(default_factory=lambda: [])
    model: str | BaseChatModel | None = None


def _final_answer(messages: list[BaseMessage]) -> str:
    """The text of the subagent's last message: its answer."""
    if not messages:
        return ""
    return str(messages[-1].text)


class SubAgentMiddleware(AgentMiddleware[Any, Any]):
    """Offers the `task` tool, which runs the named subagent and returns its answer."""

    def __init__(
        self,
        default_model: str | BaseChatModel,
        subagents: Sequence[SubAgent | None] = (),
        backend: BackendProtocol | None = None,
    ) -> None:
        super().__init__()
        # Factories answer None when their client is not configured: such a subagent is left out.
        self.subagents = [spec for spec in subagents if spec is not None]
        for spec in self.subagents:
            if not spec.tools and backend is None:
                raise ValueError(
                    f"Subagent '{spec.name}' brings no tools and works with the file tools: "
                    "give SubAgentMiddleware a backend"
                )
        self._agents = {spec.name: self._build(spec, default_model, backend) for spec in self.subagents}
        self.tools = [self._task_tool()] if self.subagents else []

    @staticmethod
    def _build(spec: SubAgent, default_model: str | BaseChatModel, backend: BackendProtocol | None) -> Any:
        tools: list[BaseTool | Callable[..., Any]] = list(spec.tools)
        if not tools and backend is not None:
            # Its prompt teaches these tools; the file middleware's own section would offer
            # writing and editing too.
            tools = [tool for tool in FilesystemMiddleware(backend).tools if tool.name in READ_ONLY_FILE_TOOLS]
        # Typed, so that type checkers know the agent's context type.
        middleware: list[AgentMiddleware[Any, Any]] = []
        return create_agent(
            spec.model or default_model,
            tools=tools,
            system_prompt=spec.system_prompt,
            middleware=middleware,
            name=spec.name,
        )

    def _task_tool(self) -> BaseTool:
        listing = "\n".join(f"- {spec.name}: {spec.description}" for spec in self.subagents)
        agents = self._agents

        def unknown(subagent_type: str) -> str:
            return f"Error: no subagent named '{subagent_type}'. Available: {', '.join(agents)}"

        def task(description: str, subagent_type: str) -> str:
            agent = agents.get(subagent_type)
            if agent is None:
                return unknown(subagent_type)
            result = agent.invoke({"messages": [HumanMessage(content=description)]})
            return _final_answer(result["messages"])

        async def atask(description: str, subagent_type: str) -> str:
            agent = agents.get(subagent_type)
            if agent is None:
                return unknown(subagent_type)
            result = await agent.ainvoke({"messages": [HumanMessage(content=description)]})
            return _final_answer(result["messages"])

        return StructuredTool.from_function(
            func=task,
            coroutine=atask,
            name="task",
            description=TASK_TOOL_DESCRIPTION.format(subagents=listing),
        )
