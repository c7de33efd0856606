"""Base of sandbox backends: file operations carried out through shell commands."""

from __future__ import annotations

import base64
import contextlib
import json
import shlex
from abc import ABC, abstractmethod
from typing import Any

from orvel.backends.filesystem import (
    already_exists,
    cannot,
    edit_error,
    file_not_found,
    format_read,
    is_directory,
    not_text,
    path_not_found,
    unencodable,
)
from orvel.backends.protocol import EditResult, ExecuteResponse, FileInfo, GrepMatch, WriteResult

__all__ = ["BaseSandbox"]

_MARK = "__orvel_result__ "
# Ends the here-document that carries the arguments; base64 never holds "_".
_END = "__orvel_payload__"

# Runs inside the sandbox with whatever python3 it has, so it sticks to the standard
# library and old syntax. It takes the operation from argv and its base64-encoded JSON
# arguments from standard input, so no value is ever parsed by the shell and none stands
# on a command line, and prints one marked JSON line. Error kinds come back as codes;
# the texts for the model are made on this side.
_SCRIPT = r"""
import base64, errno, fnmatch, json, os, sys

def load(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8")

def walk(base):
    found = []
    for top, dirs, files in os.walk(base):
        found += [(os.path.join(top, n), True) for n in dirs]
        found += [(os.path.join(top, n), False) for n in files]
    return sorted(found, key=lambda e: e[0].split("/"))

def match(pat, parts):
    if not pat:
        return not parts
    if pat[0] == "**":
        return any(match(pat[1:], parts[i:]) for i in range(len(parts) + 1))
    return bool(parts) and fnmatch.fnmatchcase(parts[0], pat[0]) and match(pat[1:], parts[1:])

def op_ls(path):
    with os.scandir(path) as it:
        found = [(os.path.join(path, e.name), e.is_dir()) for e in it]
    return {"entries": sorted(found)}

def op_read(path, offset, limit):
    lines = load(path).splitlines()
    return {"lines": [l[:2000] for l in lines[offset:offset + limit]], "total": len(lines)}

def op_write(path, content):
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
    except FileExistsError:
        raise NotADirectoryError(errno.ENOTDIR, "Not a directory")
    with open(path, "xb") as f:
        f.write(content.encode("utf-8"))
    return {}

def op_edit(path, old, new, replace_all):
    text = load(path)
    count = text.count(old) if old else 0
    if count == 1 or (count and replace_all):
        with open(path, "wb") as f:
            f.write(text.replace(old, new, -1 if replace_all else 1).encode("utf-8"))
    return {"count": count}

def op_grep(path, pattern, glob):
    if os.path.isdir(path):
        base, files = path, [p for p, d in walk(path) if not d]
    elif os.path.exists(path):
        base, files = os.path.dirname(path), [path]
    else:
        raise FileNotFoundError(path)
    out = []
    for f in files:
        parts = os.path.relpath(f, base).split("/")
        if glob and not (match([g for g in glob.split("/") if g], parts) if "/" in glob
                         else fnmatch.fnmatchcase(parts[-1], glob)):
            continue
        try:
            if not os.path.isfile(f):
                continue
            text = load(f)
        except (OSError, UnicodeDecodeError):
            continue
        if "\0" in text:
            continue
        out += [(f, n, l) for n, l in enumerate(text.splitlines(), 1) if pattern in l]
    return {"matches": out}

def op_glob(path, pattern):
    parts = [p for p in pattern.split("/") if p not in ("", ".")]
    base = "/" if pattern.startswith("/") else path
    while len(parts) > 1 and not set("*?[") & set(parts[0]):
        base = os.path.join(base, parts.pop(0))
    base = os.path.normpath(base)
    if not os.path.isdir(base):
        return {"entries": []}
    return {"entries": [(p, d) for p, d in walk(base)
                        if match(parts, os.path.relpath(p, base).split("/"))]}

args = json.loads(base64.b64decode(sys.stdin.read()).decode("utf-8"))
args[0] = os.path.abspath(args[0])
try:
    result = globals()["op_" + sys.argv[1]](*args)
except FileNotFoundError:
    result = {"error": "not_found"}
except FileExistsError:
    result = {"error": "exists"}
except IsADirectoryError:
    result = {"error": "is_dir"}
except UnicodeDecodeError:
    result = {"error": "not_text"}
except OSError as e:
    result = {"error": "os", "detail": e.strerror or str(e)}
result["path"] = args[0]
sys.stdout.write("\n" + "__orvel_result__ " + json.dumps(result) + "\n")
"""


class _SandboxFailure(Exception):
    """The sandbox did not run a file operation at all."""


class _Unencodable(_SandboxFailure):
    """An argument that cannot be sent as UTF-8 (a lone surrogate from the model's JSON)."""


# What each operation's arguments are called, and the action its error texts name.
_ARGUMENT_NAMES = {
    "write": ("the path", "the content"),
    "edit": ("the path", "old_string", "new_string"),
    "grep": ("the path", "the pattern", "the glob"),
    "glob": ("the path", "the pattern"),
}
_ACTIONS = {"ls": "list", "read": "read", "write": "write", "edit": "edit", "grep": "search", "glob": "search"}


class BaseSandbox(ABC):
    """File operations on top of `execute`, for backends that run shell commands remotely.

    Subclasses supply `execute`, `id`, `get_cwd` and `set_cwd`. Paths are the sandbox's
    own: absolute, or relative to its working directory. The sandbox needs `python3`.
    """

    # The longest command text handed to `execute` at once, or None for no limit. Many
    # sandboxes run a command as the single argument of `bash -c`, and Linux caps one
    # argument at 128 KiB; arguments too big for one command go ahead in pieces.
    _command_limit: int | None = 64 * 1024

    @abstractmethod
    def execute(self, command: str) -> ExecuteResponse: ...

    @property
    @abstractmethod
    def id(self) -> str | None: ...

    @id.setter
    @abstractmethod
    def id(self, value: str) -> None: ...

    @abstractmethod
    def get_cwd(self) -> str | None: ...

    @abstractmethod
    def set_cwd(self, path: str, /) -> None: ...

    def _run(self, op: str, *args: Any) -> dict[str, Any]:
        """Run one file operation in the sandbox; its first argument is a path."""
        # Checked before anything reaches the sandbox, so nothing there is touched.
        refusal = unencodable(_ACTIONS[op], args[0], zip(_ARGUMENT_NAMES.get(op, ("the path",)), args))
        if refusal:
            raise _Unencodable(refusal)
        payload = base64.b64encode(json.dumps(args, ensure_ascii=False).encode("utf-8")).decode()
        head = f"python3 -c {shlex.quote(_SCRIPT)} {shlex.quote(op)}"
        command = f"{head} <<'{_END}'\n{payload}\n{_END}"
        limit = self._command_limit
        if limit is None or len(command) <= limit:
            response = self.execute(command)
        else:
            response = self._run_staged(head, payload, limit)
        return self._result(response)

    def _run_staged(self, head: str, payload: str, limit: int) -> ExecuteResponse:
        """Write the payload to a file of the sandbox in pieces, then run `head` on it."""
        size = limit - 256  # room for the rest of each command and the file's path
        pieces = [payload[i : i + size] for i in range(0, len(payload), size)]
        made = self.execute(
            f'f=$(umask 077 && mktemp) || exit 1; '
            f'printf %s {pieces[0]} >"$f" || {{ rm -f "$f"; exit 1; }}; echo; echo "{_MARK}$f"'
        )
        marked = [line for line in made.output.splitlines() if line.startswith(_MARK)]
        if made.exit_code != 0 or not marked:
            raise self._failure(made)
        path = shlex.quote(marked[-1][len(_MARK) :])
        done = False
        try:
            for piece in pieces[1:]:
                added = self.execute(f"printf %s {piece} >>{path}")
                if added.exit_code != 0:
                    raise self._failure(added)
            response = self.execute(f"{head} <{path}; s=$?; rm -f {path}; exit $s")
            done = True
            return response
        finally:
            if not done:
                # Best effort: the sandbox itself may be what failed.
                with contextlib.suppress(Exception):
                    self.execute(f"rm -f {path}")

    @staticmethod
    def _failure(response: ExecuteResponse) -> _SandboxFailure:
        return _SandboxFailure(
            f"Error: file operation failed in the sandbox (exit code {response.exit_code}): "
            + response.output.strip()
        )

    @classmethod
    def _result(cls, response: ExecuteResponse) -> dict[str, Any]:
        for line in reversed(response.output.splitlines()):
            if line.startswith(_MARK):
                result: dict[str, Any] = json.loads(line[len(_MARK) :])
                return result
        raise cls._failure(response)

    @staticmethod
    def _error(result: dict[str, Any], action: str) -> str:
        path, code = result["path"], result["error"]
        if code == "not_found":
            return file_not_found(path)
        if code == "is_dir":
            return is_directory(path)
        if code == "not_text":
            return not_text(path)
        if code == "exists":
            return already_exists(path)
        return cannot(action, path, result.get("detail", code))

    @staticmethod
    def _infos(entries: list[list[Any]]) -> list[FileInfo]:
        return [{"path": p.rstrip("/") + "/" if d else p, "is_dir": d} for p, d in entries]

    def ls_info(self, path: str) -> list[FileInfo]:
        # No error text fits a listing: a missing folder lists as empty, and a sandbox
        # that cannot run the listing raises.
        try:
            result = self._run("ls", path)
        except _Unencodable:
            return []  # no such path can exist
        except _SandboxFailure as exc:
            raise RuntimeError(str(exc)) from None
        return self._infos(result.get("entries", []))

    def read(self, file_path: str, offset: int = 0, limit: int = 2000) -> str:
        offset = max(offset, 0)
        try:
            result = self._run("read", file_path, offset, limit)
        except _SandboxFailure as exc:
            return str(exc)
        if "error" in result:
            return self._error(result, "read")
        return format_read(result["lines"], offset, result["total"])

    def write(self, file_path: str, content: str) -> WriteResult:
        try:
            result = self._run("write", file_path, content)
        except _SandboxFailure as exc:
            return WriteResult(error=str(exc))
        if "error" in result:
            return WriteResult(error=self._error(result, "write"))
        return WriteResult(path=result["path"])

    def edit(
        self, file_path: str, old_string: str, new_string: str, replace_all: bool = False
    ) -> EditResult:
        try:
            result = self._run("edit", file_path, old_string, new_string, replace_all)
        except _SandboxFailure as exc:
            return EditResult(error=str(exc))
        if "error" in result:
            return EditResult(error=self._error(result, "edit"))
        path, count = result["path"], result["count"]
        error = edit_error(path, old_string, count, replace_all)
        if error:
            return EditResult(error=error)
        return EditResult(path=path, occurrences=count if replace_all else 1)

    def grep_raw(
        self, pattern: str, path: str | None = None, glob: str | None = None
    ) -> list[GrepMatch] | str:
        """Lines containing `pattern` literally; binary and non-UTF-8 files are skipped."""
        try:
            result = self._run("grep", path or ".", pattern, glob)
        except _SandboxFailure as exc:
            return str(exc)
        if result.get("error") == "not_found":
            return path_not_found(result["path"])
        if "error" in result:
            return self._error(result, "search")
        return [{"path": p, "line": n, "text": t} for p, n, t in result["matches"]]

    def glob_info(self, pattern: str, path: str = "/") -> list[FileInfo]:
        try:
            result = self._run("glob", path, pattern)
        except _Unencodable:
            return []  # no such path can exist
        except _SandboxFailure as exc:
            raise RuntimeError(str(exc)) from None
        return self._infos(result["entries"])
