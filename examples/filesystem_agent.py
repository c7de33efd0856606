"""Builds an agent whose file tools work on a temporary folder and runs one scripted turn.

The chat model is scripted (no network, no API key): it lists the folder, reads a file,
edits it, writes a new one and greps, exactly as a real model would call the tools.
"""

from __future__ import annotations

import tempfile
from pathlib import Path
from typing import Any

from langchain.agents import create_agent
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage, HumanMessage, ToolMessage

from orvel.backends.filesystem import FilesystemBackend
from orvel.middleware.filesystem import FilesystemMiddleware


class ScriptedModel(GenericFakeChatModel):
    """Replays a fixed list of replies; accepts the tools the agent binds."""

    def bind_tools(self, tools: Any, **kwargs: Any) -> ScriptedModel:
        return self


def call(name: str, **args: Any) -> AIMessage:
    return AIMessage(content="", tool_calls=[{"name": name, "args": args, "id": f"call-{name}"}])


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        (root / "models").mkdir()
        (root / "models" / "orders.sql").write_text("select * from raw.orders\nwhere status = 'open'\n")

        model = ScriptedModel(
            messages=iter(
                [
                    call("ls", path="/models"),
                    call("read_file", file_path="/models/orders.sql"),
                    call("edit_file", file_path="/models/orders.sql", old_string="select *", new_string="select id, status"),
                    call("write_file", file_path="/models/README.md", content="Staging models.\n"),
                    call("grep", pattern="status", output_mode="content"),
                    AIMessage(content="Narrowed the orders model to the columns it uses."),
                ]
            )
        )
        agent = create_agent(
            model,
            middleware=[FilesystemMiddleware(backend=FilesystemBackend(root_dir=root))],
            system_prompt="You maintain a dbt project.",
        )
        result = agent.invoke({"messages": [HumanMessage("Tidy up the orders model.")]})

        for message in result["messages"]:
            if isinstance(message, ToolMessage):
                print(f"[{message.name}]\n{message.content}\n")
        print(result["messages"][-1].content)
        print("\norders.sql now reads:\n" + (root / "models" / "orders.sql").read_text())


if __name__ == "__main__":
    main()
