from e2b import CommandExitException as CommandExitException, Sandbox as Sandbox

from orvel.backends.protocol import ExecuteResponse
from orvel.backends.sandbox import BaseSandbox

SANDBOX_TIMEOUT_SECONDS: int

class E2BBackend(BaseSandbox):
    _id: str | None
    _cwd: str | None
    _timeout: int
    def __init__(self, timeout: int = 300) -> None: ...
    def set_cwd(self, value: str) -> None: ...
    def get_cwd(self) -> str | None: ...  # None until set_cwd
    @property
    def id(self) -> str: ...
    @id.setter
    def id(self, value: str) -> None: ...
    def execute(self, command: str, envs: dict[str, str] | None = None) -> ExecuteResponse: ...
