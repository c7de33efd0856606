"""File backend over a local folder, confined to that folder."""

from __future__ import annotations

import errno
import os
import posixpath
from fnmatch import fnmatchcase
from pathlib import Path

from orvel.backends.protocol import EditResult, FileInfo, GrepMatch, WriteResult

__all__ = ["EditResult", "FileInfo", "FilesystemBackend", "GrepMatch", "WriteResult"]

MAX_LINE_CHARS = 2000
EMPTY_FILE_REMINDER = "System reminder: File exists but has empty contents"
_GLOB_MAGIC = frozenset("*?[")


# Texts shared with the sandbox backend, so that every backend answers the model alike.


def file_not_found(path: str) -> str:
    return f"Error: File '{path}' not found"


def path_not_found(path: str) -> str:
    return f"Error: Path '{path}' not found"


def is_directory(path: str) -> str:
    return f"Error: '{path}' is a directory. Use ls to list its contents."


def not_text(path: str) -> str:
    return f"Error: File '{path}' is not a UTF-8 text file"


def already_exists(path: str) -> str:
    return (
        f"Cannot write to {path} because it already exists. "
        "Read and then make an edit, or write to a new path."
    )


def cannot(action: str, path: str, reason: str) -> str:
    return f"Error: Cannot {action} '{path}': {reason}"


def format_read(lines: list[str], offset: int, total: int) -> str:
    """Number `lines` in `cat -n` form; they follow the first `offset` of `total` lines."""
    if total == 0:
        return EMPTY_FILE_REMINDER
    if offset >= total:
        return f"Error: Line offset {offset} exceeds file length ({total} lines)"
    return "\n".join(
        f"{number:6d}\t{line[:MAX_LINE_CHARS]}" for number, line in enumerate(lines, offset + 1)
    )


def edit_error(path: str, old_string: str, count: int, replace_all: bool) -> str | None:
    """Why an edit finding `count` copies of `old_string` must not go ahead, if it must not."""
    if not old_string:
        return "Error: old_string is empty. Give the exact text to replace."
    if count == 0:
        return (
            f"Error: String not found in file '{path}': '{old_string}'. "
            "Read the file and copy the text exactly, including whitespace and indentation."
        )
    if count > 1 and not replace_all:
        return (
            f"Error: String '{old_string}' appears {count} times in file '{path}'. "
            "Add surrounding context to make it unique, or use replace_all=True "
            "to replace every instance."
        )
    return None


def glob_match(pattern: list[str], parts: list[str]) -> bool:
    """Match path segments against glob segments, where "**" spans any number of segments."""
    if not pattern:
        return not parts
    if pattern[0] == "**":
        return any(glob_match(pattern[1:], parts[i:]) for i in range(len(parts) + 1))
    return bool(parts) and fnmatchcase(parts[0], pattern[0]) and glob_match(pattern[1:], parts[1:])


def _name_filter(glob: str, parts: list[str]) -> bool:
    # "*.py" filters on the file name; a pattern with "/" on the path below the search root.
    if "/" in glob:
        return glob_match([p for p in glob.split("/") if p], parts)
    return fnmatchcase(parts[-1], glob)


class _Refused(Exception):
    """A file operation that ends in an error text for the model."""


class FilesystemBackend:
    """Files under `root_dir`, an existing folder (default: the current directory).

    With `virtual_mode` (the default) the model sees the root as "/": "/src/a.py" and
    "src/a.py" both mean root/src/a.py. Without it, paths are real paths, relative ones
    taken from the root. Either way no path may reach outside the root, not even
    through a symbolic link.
    """

    def __init__(self, root_dir: str | os.PathLike[str] | None = None, virtual_mode: bool = True):
        root = Path(root_dir if root_dir is not None else os.getcwd()).resolve()
        # A mistyped root would otherwise list as empty and be created by the first write.
        if not root.exists():
            raise FileNotFoundError(errno.ENOENT, "Root folder of FilesystemBackend does not exist", str(root))
        if not root.is_dir():
            raise NotADirectoryError(errno.ENOTDIR, "Root of FilesystemBackend is not a folder", str(root))
        self._root = root
        self._virtual = virtual_mode

    def get_cwd(self) -> str:
        return str(self._root)

    def _resolve(self, path: str) -> tuple[Path, str]:
        """The real location of `path` and the name the model knows it by."""
        outside = _Refused(f"Error: Path '{path}' is outside the root directory")
        if self._virtual:
            relative = posixpath.normpath(path.lstrip("/") or ".")
            if relative == ".." or relative.startswith("../"):
                raise outside
            candidate, shown = self._root / relative, posixpath.normpath("/" + relative)
        else:
            candidate = self._root / path  # an absolute `path` replaces the root
            shown = os.path.normpath(candidate)
        try:
            real = candidate.resolve()
        except (OSError, RuntimeError, ValueError):  # symlink loop, NUL byte
            raise outside from None
        if not real.is_relative_to(self._root):
            raise outside
        return real, shown

    def _shown(self, real: Path) -> str:
        relative = real.relative_to(self._root).as_posix()
        if self._virtual:
            return posixpath.normpath("/" + relative)
        return str(real)

    def _inside(self, path: Path) -> bool:
        # Entries found by walking are inside unless a symlink leads out.
        try:
            return not path.is_symlink() or path.resolve().is_relative_to(self._root)
        except (OSError, RuntimeError):
            return False

    def _walk(self, base: Path) -> list[tuple[Path, bool]]:
        """Everything below `base` in path order, not descending into symlinked folders."""
        found: list[tuple[Path, bool]] = []
        for top, dirs, files in os.walk(base):
            found += [(Path(top, name), True) for name in dirs]
            found += [(Path(top, name), False) for name in files]
        return sorted((entry for entry in found if self._inside(entry[0])), key=lambda e: e[0].parts)

    def _load(self, file_path: str, action: str) -> tuple[Path, str, str]:
        real, shown = self._resolve(file_path)
        try:
            return real, shown, real.read_bytes().decode("utf-8")
        except FileNotFoundError:
            raise _Refused(file_not_found(shown)) from None
        except IsADirectoryError:
            raise _Refused(is_directory(shown)) from None
        except UnicodeDecodeError:
            raise _Refused(not_text(shown)) from None
        except OSError as exc:
            raise _Refused(cannot(action, shown, exc.strerror or str(exc))) from None

    def _info(self, real: Path, is_dir: bool) -> FileInfo:
        shown = self._shown(real)
        return {"path": shown.rstrip("/") + "/" if is_dir else shown, "is_dir": is_dir}

    def ls_info(self, path: str) -> list[FileInfo]:
        try:
            real, _ = self._resolve(path)
            with os.scandir(real) as scan:
                entries = sorted(scan, key=lambda e: e.name)
        except (_Refused, OSError):
            return []
        return [
            self._info(Path(e.path), e.is_dir()) for e in entries if self._inside(Path(e.path))
        ]

    def read(self, file_path: str, offset: int = 0, limit: int = 2000) -> str:
        try:
            _, _, content = self._load(file_path, "read")
        except _Refused as exc:
            return str(exc)
        lines = content.splitlines()
        offset = max(offset, 0)
        return format_read(lines[offset : offset + limit], offset, len(lines))

    def write(self, file_path: str, content: str) -> WriteResult:
        try:
            real, shown = self._resolve(file_path)
        except _Refused as exc:
            return WriteResult(error=str(exc))
        try:
            real.parent.mkdir(parents=True, exist_ok=True)
        except FileExistsError:  # a file stands where a folder should be
            return WriteResult(error=cannot("write", shown, "Not a directory"))
        except OSError as exc:
            return WriteResult(error=cannot("write", shown, exc.strerror or str(exc)))
        try:
            with open(real, "xb") as file:  # "x": never overwrite, even in a race
                file.write(content.encode("utf-8"))
        except FileExistsError:
            return WriteResult(error=already_exists(shown))
        except OSError as exc:
            return WriteResult(error=cannot("write", shown, exc.strerror or str(exc)))
        return WriteResult(path=shown)

    def edit(
        self, file_path: str, old_string: str, new_string: str, replace_all: bool = False
    ) -> EditResult:
        try:
            real, shown, content = self._load(file_path, "edit")
        except _Refused as exc:
            return EditResult(error=str(exc))
        count = content.count(old_string) if old_string else 0
        error = edit_error(shown, old_string, count, replace_all)
        if error:
            return EditResult(error=error)
        content = content.replace(old_string, new_string, -1 if replace_all else 1)
        try:
            real.write_bytes(content.encode("utf-8"))
        except OSError as exc:
            return EditResult(error=cannot("edit", shown, exc.strerror or str(exc)))
        return EditResult(path=shown, occurrences=count if replace_all else 1)

    def grep_raw(
        self, pattern: str, path: str | None = None, glob: str | None = None
    ) -> list[GrepMatch] | str:
        """Lines containing `pattern` literally; binary and non-UTF-8 files are skipped."""
        try:
            base, shown = self._resolve(path or ".")
        except _Refused as exc:
            return str(exc)
        if base.is_dir():
            files = [p for p, is_dir in self._walk(base) if not is_dir]
        elif base.exists():
            files = [base]
            base = base.parent
        else:
            return path_not_found(shown)
        matches: list[GrepMatch] = []
        for file in files:
            if glob and not _name_filter(glob, list(file.relative_to(base).parts)):
                continue
            try:
                if not file.is_file():  # devices and fifos would block
                    continue
                content = file.read_bytes().decode("utf-8")
            except (OSError, UnicodeDecodeError):
                continue
            if "\0" in content:
                continue
            for number, line in enumerate(content.splitlines(), 1):
                if pattern in line:
                    matches.append({"path": self._shown(file), "line": number, "text": line})
        return matches

    def glob_info(self, pattern: str, path: str = "/") -> list[FileInfo]:
        """Entries below `path` matching `pattern`; an absolute pattern starts at the root."""
        parts = [p for p in pattern.split("/") if p not in ("", ".")]
        prefix: list[str] = []  # walk only below the literal head of the pattern
        while len(parts) > 1 and not _GLOB_MAGIC & set(parts[0]):
            prefix.append(parts.pop(0))
        start = "/" if pattern.startswith("/") else path
        try:
            base, _ = self._resolve(posixpath.join(start, *prefix))
        except _Refused:
            return []
        if not base.is_dir():
            return []
        return [
            self._info(entry, is_dir)
            for entry, is_dir in self._walk(base)
            if glob_match(parts, list(entry.relative_to(base).parts))
        ]
