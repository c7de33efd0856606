import logging
from typing import Annotated, Any, Awaitable, Callable, NotRequired

from langchain.agents.middleware.types import (
    AgentMiddleware,
    AgentState,
    ModelRequest,
    ModelResponse,
    OmitFromInput,
)
from langchain.tools.tool_node import ToolCallRequest
from langchain_core.messages import ToolMessage
from langgraph.runtime import Runtime
from langgraph.types import Command

from orvel.backends.kubernetes import (
    DEFAULT_IMAGE as DEFAULT_IMAGE,
    DEFAULT_NAMESPACE as DEFAULT_NAMESPACE,
    ENV_K8S_IMAGE as ENV_K8S_IMAGE,
    ENV_K8S_NAMESPACE as ENV_K8S_NAMESPACE,
    KubernetesBackend,
)

logger: logging.Logger
DEFAULT_POD_TIMEOUT_SECONDS: int
ENV_K8S_POD_TIMEOUT: str
POD_MANIFEST_TEMPLATE: str

class KubernetesSandboxState(AgentState[Any]):
    pod_name: NotRequired[Annotated[str | None, OmitFromInput]]

class KubernetesSandboxMiddleware(AgentMiddleware[KubernetesSandboxState, Any]):
    backend: KubernetesBackend
    _namespace: str
    _image: str
    _timeout: int
    def __init__(self, backend: KubernetesBackend, timeout_seconds: int | None = None) -> None: ...
    def _is_pod_running(self, pod_name: str) -> bool: ...
    def _create_pod(self, pod_name: str) -> bool: ...
    def _delete_pod(self, pod_name: str) -> None: ...
    def _generate_pod_name(self) -> str: ...
    def _get_or_create_pod(self, state: KubernetesSandboxState) -> dict[str, Any] | None: ...
    def before_agent(self, state: KubernetesSandboxState, runtime: Runtime[Any]) -> dict[str, Any] | None: ...
    async def abefore_agent(
        self, state: KubernetesSandboxState, runtime: Runtime[Any]
    ) -> dict[str, Any] | None: ...
    def wrap_model_call(
        self, request: ModelRequest[Any], handler: Callable[[ModelRequest[Any]], ModelResponse[Any]]
    ) -> ModelResponse[Any]: ...
    async def awrap_model_call(
        self, request: ModelRequest[Any], handler: Callable[[ModelRequest[Any]], Awaitable[ModelResponse[Any]]]
    ) -> ModelResponse[Any]: ...
    def wrap_tool_call(
        self, request: ToolCallRequest, handler: Callable[[ToolCallRequest], ToolMessage | Command[Any]]
    ) -> ToolMessage | Command[Any]: ...
    async def awrap_tool_call(
        self, request: ToolCallRequest, handler: Callable[[ToolCallRequest], Awaitable[ToolMessage | Command[Any]]]
    ) -> ToolMessage | Command[Any]: ...
