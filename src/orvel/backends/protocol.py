"""Contracts of the file and command backends the middleware act through."""

from __future__ import annotations

import inspect
import sys
import typing
from dataclasses import dataclass
from typing import Any, Protocol, TypedDict, runtime_checkable

__all__ = [
    "BackendProtocol",
    "EditResult",
    "ExecuteResponse",
    "FileInfo",
    "GrepMatch",
    "SandboxBackendProtocol",
    "WriteResult",
]


class FileInfo(TypedDict):
    """One entry of a listing; directory paths end with "/"."""

    path: str
    is_dir: bool


class GrepMatch(TypedDict):
    """One matching line; `line` counts from 1."""

    path: str
    line: int
    text: str


@dataclass
class ExecuteResponse:
    """Outcome of one shell command: combined output and exit status."""

    output: str
    exit_code: int | None = None
    truncated: bool = False


@dataclass
class WriteResult:
    """`error` is set when the write was refused; `path` names the file written."""

    error: str | None = None
    path: str | None = None


@dataclass
class EditResult:
    """`error` is set when the edit was refused; `occurrences` counts replacements."""

    error: str | None = None
    path: str | None = None
    occurrences: int | None = None


class BackendProtocol(Protocol):
    """File operations. Failures the model can act on come back as text, not exceptions."""

    def ls_info(self, path: str) -> list[FileInfo]: ...

    def read(self, file_path: str, offset: int = 0, limit: int = 2000) -> str: ...

    def write(self, file_path: str, content: str) -> WriteResult: ...

    def edit(
        self, file_path: str, old_string: str, new_string: str, replace_all: bool = False
    ) -> EditResult: ...

    def grep_raw(
        self, pattern: str, path: str | None = None, glob: str | None = None
    ) -> list[GrepMatch] | str: ...

    def glob_info(self, pattern: str, path: str = "/") -> list[FileInfo]: ...

    def get_cwd(self) -> str | None:
        """The working directory; a sandbox may give `None` until one is set."""
        ...


_MISSING = object()


class _StaticMembersProtocolMeta(type(Protocol)):  # type: ignore[misc]
    """Python 3.11 reads a protocol's members through their getters in isinstance(); a
    sandbox whose `id` is not set yet raises from it. Look members up statically, as 3.12
    and later do."""

    def __instancecheck__(cls, instance: Any) -> bool:
        if sys.version_info >= (3, 12):
            return bool(super().__instancecheck__(instance))
        members: set[str] = getattr(typing, "_get_protocol_attrs")(cls)
        return all(inspect.getattr_static(instance, name, _MISSING) is not _MISSING for name in members)


@runtime_checkable
class SandboxBackendProtocol(BackendProtocol, Protocol, metaclass=_StaticMembersProtocolMeta):
    """A backend that also runs shell commands in a sandbox named by `id`.

    Only the command members tell a sandbox from a plain file backend at run time,
    so plain backends must not grow `execute`, `set_cwd` or `id`.
    """

    def execute(self, command: str) -> ExecuteResponse: ...

    # Positional-only: backends name the parameter as they like (`path`, `value`).
    def set_cwd(self, path: str, /) -> None: ...

    @property
    def id(self) -> str | None: ...

    @id.setter
    def id(self, value: str) -> None: ...
