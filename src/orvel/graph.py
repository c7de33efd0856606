"""Assembly of the orvel agent: `create_orvel_agent(checkpointer, mode)`.

The agent gets the file tools over a workspace folder, the conversation aids (project
memory, questions to the user, reasoning notes) and the `task` tool with the subagents whose
clients are configured: exploration always, research and documentation search when their
settings are present. Settings are read from the environment when the agent is built:

- `ORVEL_MODEL`: the chat model, as `init_chat_model` takes it ("provider:model", e.g.
  "openai:gpt-5"; the provider's LangChain package must be installed). Unset or empty: an
  offline model that calls no tool and answers every turn with `OFFLINE_MODEL_REPLY`, so the
  agent builds on a machine without network or keys.
- `ORVEL_WORKSPACE`: the folder the file tools and project memory work in. Unset: in CLI
  mode the current directory (the user's own project); in web mode a new empty folder of the
  agent's own, removed with the agent, since a server's current directory is the
  application's own folder (its `.env`, its settings) and no web user may read it.
- `TAVILY_API_KEY` (web mode): the research subagent over the direct Tavily client, which
  needs the `research` extra; without it the subagent is left out and a warning says what to
  install.
- `ORVEL_WEB_URL` and `ORVEL_ACCESS_TOKEN`: the web application and the user's access token;
  the documentation subagent over its search proxy, and in CLI mode the research subagent
  over its Tavily proxy.
"""

from __future__ import annotations

import logging
import os
import shutil
import tempfile
import weakref
from typing import Any

# The framework's `create_agent` is partially unknown to pyright (its checkpointer type names
# `BaseCheckpointSaver` without a type argument).
from langchain.agents import create_agent  # pyright: ignore[reportUnknownVariableType]
from langchain.agents.middleware.types import AgentMiddleware
from langchain.chat_models import init_chat_model
from langchain_core.callbacks import CallbackManagerForLLMRun
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage, BaseMessage
from langchain_core.outputs import ChatGeneration, ChatResult
from langgraph.checkpoint.base import BaseCheckpointSaver

from orvel.backends.filesystem import FilesystemBackend
from orvel.middleware.askbox import AskboxMiddleware
from orvel.middleware.filesystem import FilesystemMiddleware
from orvel.middleware.mnemo import MnemoMiddleware
from orvel.middleware.reasoning import ReasoningMiddleware
from orvel.middleware.subagents import SubAgentMiddleware
from orvel.subagents.librarian import get_docs_subagent
from orvel.subagents.pathfinder import get_explore_subagent
from orvel.subagents.scout import get_research_subagent

logger = logging.getLogger(__name__)

MODES = ("web", "cli")

SYSTEM_PROMPT = (
    "You are orvel, an assistant for data-pipeline and analytics work. Work in the project's "
    "files with your file tools, hand research, documentation questions and codebase "
    "exploration to your subagents through the `task` tool, and answer concisely."
)

OFFLINE_MODEL_REPLY = (
    "No chat model is configured. Set ORVEL_MODEL to a model name such as "
    '"openai:gpt-5" (with its LangChain provider package installed) and restart.'
)


class OfflineChatModel(BaseChatModel):
    """The model used when `ORVEL_MODEL` is not set: needs no network and calls no tool."""

    reply: str = OFFLINE_MODEL_REPLY

    @property
    def _llm_type(self) -> str:
        return "orvel-offline"

    def bind_tools(self, tools: Any, **kwargs: Any) -> OfflineChatModel:
        return self

    def _generate(
        self,
        messages: list[BaseMessage],
        stop: list[str] | None = None,
        run_manager: CallbackManagerForLLMRun | None = None,
        **kwargs: Any,
    ) -> ChatResult:
        return ChatResult(generations=[ChatGeneration(message=AIMessage(content=self.reply))])


def _setting(name: str) -> str:
    return os.environ.get(name, "").strip()


def _model() -> str | BaseChatModel:
    name = _setting("ORVEL_MODEL")
    return init_chat_model(name) if name else OfflineChatModel()


def _web_search_client(mode: str) -> Any:
    if mode == "web":
        if not _setting("TAVILY_API_KEY"):
            return None
        try:
            from orvel.clients.tavily import TavilyClient  # loads the Tavily SDK: only when configured
        except ModuleNotFoundError as error:
            # Left out like an unconfigured client; the error's text names the extra to install.
            logger.warning("The research subagent is left out: %s", error)
            return None
        return TavilyClient()
    url, token = _setting("ORVEL_WEB_URL"), _setting("ORVEL_ACCESS_TOKEN")
    if not (url and token):
        return None
    from orvel.clients.tavily_proxy import TavilyProxyClient

    return TavilyProxyClient(base_url=url, access_token=token)


def _docs_client() -> Any:
    url, token = _setting("ORVEL_WEB_URL"), _setting("ORVEL_ACCESS_TOKEN")
    if not (url and token):
        return None
    from orvel.clients.docrelay import DocrelayClient

    return DocrelayClient(base_url=url, access_token=token)


def _workspace(mode: str) -> tuple[str, bool]:
    """The workspace folder, and whether it is a new one of the agent's own."""
    workspace = _setting("ORVEL_WORKSPACE")
    if workspace:
        return workspace, False
    if mode == "cli":
        return os.getcwd(), False
    workspace = tempfile.mkdtemp(prefix="orvel-workspace-")
    logger.warning(
        "ORVEL_WORKSPACE is not set: the web agent works in a new empty folder, %s, not in the "
        "server's current directory. Set ORVEL_WORKSPACE to the folder its file tools should see.",
        workspace,
    )
    return workspace, True


def _build(
    model: str | BaseChatModel, mode: str, workspace: str, checkpointer: BaseCheckpointSaver[Any] | bool | None
) -> Any:
    backend = FilesystemBackend(root_dir=workspace)
    subagents = [
        get_research_subagent(_web_search_client(mode)),
        get_docs_subagent(_docs_client()),
        get_explore_subagent(),
    ]
    # Typed: mypy finds no common type for middleware with different state schemas.
    middleware: list[AgentMiddleware[Any, Any]] = [
        FilesystemMiddleware(backend),
        MnemoMiddleware(cwd=workspace),
        AskboxMiddleware(),
        ReasoningMiddleware(),
        SubAgentMiddleware(model, subagents, backend=backend),
    ]
    return create_agent(
        model,
        tools=[],
        system_prompt=SYSTEM_PROMPT,
        middleware=middleware,
        checkpointer=checkpointer,
        name=f"orvel-{mode}",
    )


def create_orvel_agent(checkpointer: BaseCheckpointSaver[Any] | bool | None = None, mode: str = "web") -> Any:
    """Build the orvel agent for `mode` ("web" or "cli"), with `checkpointer` (None: the
    host's own, or no persistence)."""
    if mode not in MODES:
        raise ValueError(f"Unsupported mode: {mode!r}")
    model = _model()
    workspace, own = _workspace(mode)
    try:
        agent = _build(model, mode, workspace, checkpointer)
    except BaseException:
        if own:
            shutil.rmtree(workspace, ignore_errors=True)
        raise
    if own:
        weakref.finalize(agent, shutil.rmtree, workspace, ignore_errors=True)
    return agent
