"""File backend over a local folder, confined to that folder."""

from __future__ import annotations

import codecs
import errno
import os
import posixpath
import stat
from collections.abc import Iterable, Iterator
from fnmatch import fnmatchcase
from pathlib import Path
from typing import BinaryIO

from orvel.backends.protocol import EditResult, FileInfo, GrepMatch, WriteResult

__all__ = ["EditResult", "FileInfo", "FilesystemBackend", "GrepMatch", "WriteResult"]

MAX_LINE_CHARS = 2000
EMPTY_FILE_REMINDER = "System reminder: File exists but has empty contents"
_GLOB_MAGIC = frozenset("*?[")
_CHUNK = 1 << 18  # bytes read at a time when streaming a file
# What str.splitlines() ends a line at; "\r\n" is one break.
_LINE_BREAKS = "\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029"
_OPEN_FLAGS = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC  # a fifo or device must not block the open


def _printable(text: str) -> str:
    """`text` with lone surrogates written as escapes: an answer must encode as UTF-8, or
    the next model call cannot send it."""
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace").decode("utf-8")


def unencodable(action: str, path: str, texts: Iterable[tuple[str, object]]) -> str | None:
    """The error text for the first of `texts` (each a name and a value) that cannot be stored
    as UTF-8 (a lone surrogate in it), if one cannot; values that are no text are passed over."""
    for what, text in texts:
        if not isinstance(text, str):
            continue
        try:
            text.encode("utf-8")
        except UnicodeEncodeError as exc:
            return cannot(
                action,
                path,
                f"{what} holds the lone surrogate {_printable(text[exc.start])} at character "
                f"{exc.start}, which cannot be encoded as UTF-8",
            )
    return None


# Texts shared with the sandbox backend, so that every backend answers the model alike.


def file_not_found(path: str) -> str:
    return f"Error: File '{_printable(path)}' not found"


def path_not_found(path: str) -> str:
    return f"Error: Path '{_printable(path)}' not found"


def is_directory(path: str) -> str:
    return f"Error: '{_printable(path)}' is a directory. Use ls to list its contents."


def not_text(path: str) -> str:
    return f"Error: File '{_printable(path)}' is not a UTF-8 text file"


def not_regular(action: str, path: str) -> str:
    return cannot(action, path, "Not a regular file")


def already_exists(path: str) -> str:
    return (
        f"Cannot write to {_printable(path)} because it already exists. "
        "Read and then make an edit, or write to a new path."
    )


def cannot(action: str, path: str, reason: str) -> str:
    return f"Error: Cannot {action} '{_printable(path)}': {_printable(reason)}"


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
            f"Error: String not found in file '{_printable(path)}': '{_printable(old_string)}'. "
            "Read the file and copy the text exactly, including whitespace and indentation."
        )
    if count > 1 and not replace_all:
        return (
            f"Error: String '{_printable(old_string)}' appears {count} times in file '{_printable(path)}'. "
            "Add surrounding context to make it unique, or use replace_all=True "
            "to replace every instance."
        )
    return None


def glob_match(pattern: list[str], parts: list[str]) -> bool:
    """Match path segments against glob segments, where "**" spans any number of segments.

    Tracks every number of segments the pattern read so far can have consumed, so the cost
    is at most the product of the two lengths however many "**" the pattern holds.
    """
    reached = {0}
    for segment in pattern:
        if segment == "**":
            reached = set(range(min(reached), len(parts) + 1))
        else:
            reached = {i + 1 for i in reached if i < len(parts) and fnmatchcase(parts[i], segment)}
        if not reached:
            return False
    return len(parts) in reached


def _name_filter(glob: str, parts: list[str]) -> bool:
    # "*.py" filters on the file name; a pattern with "/" on the path below the search root.
    if "/" in glob:
        return glob_match([p for p in glob.split("/") if p], parts)
    return fnmatchcase(parts[-1], glob)


def _count_breaks(text: str) -> int:
    return sum(map(text.count, _LINE_BREAKS)) - text.count("\r\n")


def _read_lines(file: BinaryIO, first: int, stop: int, shown: str) -> tuple[list[str], int]:
    """Lines `first` to `stop` (exclusive) of the file as str.splitlines() gives them, each cut
    to MAX_LINE_CHARS, and how many lines there are (past `stop`, once the lines wanted are
    all read, no more are counted), read a chunk at a time. The whole file must be UTF-8,
    as when it is read at once."""
    decoder = codecs.getincrementaldecoder("utf-8")()
    kept: list[str] = []
    current: list[str] = []  # the start of the unfinished line, while it is wanted
    length = 0  # of what `current` holds
    total = 0  # lines ended so far; the unfinished one has this index
    started = False  # the unfinished line has characters
    held = ""  # a final "\r" whose "\n" may be in the next chunk

    def take(piece: str) -> None:
        nonlocal length
        if first <= total < stop and length < MAX_LINE_CHARS:
            current.append(piece[: MAX_LINE_CHARS - length])
            length += len(current[-1])

    def end_line() -> None:
        nonlocal total, length, started
        if first <= total < stop:
            kept.append("".join(current))
            current.clear()
            length = 0
        total += 1
        started = False

    while True:
        chunk = file.read(_CHUNK)
        try:
            text = held + decoder.decode(chunk, final=not chunk)
        except UnicodeDecodeError:
            raise _Refused(not_text(shown)) from None
        held = ""
        if chunk and text.endswith("\r"):
            text, held = text[:-1], "\r"
        if first < stop <= total:
            pass  # every line wanted is read: the rest is only checked to be UTF-8
        elif total + (breaks := _count_breaks(text)) < first or total >= stop:
            # No wanted line starts or goes on here: count, keep nothing.
            if breaks:
                total += breaks
                started = False
            if text and text[-1] not in _LINE_BREAKS:
                started = True
        else:
            for piece in text.splitlines(True):
                if piece[-1] in _LINE_BREAKS:
                    take(piece[: -2 if piece.endswith("\r\n") else -1])
                    end_line()
                else:
                    take(piece)
                    started = True
        if not chunk:
            break
    if started:
        end_line()
    return kept, total


class _Refused(Exception):
    """A file operation that ends in an error text for the model."""


def _open_regular(real: str | Path, shown: str, action: str) -> int:
    """A descriptor of the regular file `real`, opened without blocking on a fifo."""
    try:
        fd = os.open(real, _OPEN_FLAGS)
    except FileNotFoundError:
        raise _Refused(file_not_found(shown)) from None
    except IsADirectoryError:
        raise _Refused(is_directory(shown)) from None
    except OSError as exc:
        if exc.errno == errno.ENXIO:  # a socket, or a device without its driver
            raise _Refused(not_regular(action, shown)) from None
        raise _Refused(cannot(action, shown, exc.strerror or str(exc))) from None
    try:
        mode = os.fstat(fd).st_mode
    except OSError as exc:
        os.close(fd)
        raise _Refused(cannot(action, shown, exc.strerror or str(exc))) from None
    if not stat.S_ISREG(mode):
        os.close(fd)
        raise _Refused(is_directory(shown) if stat.S_ISDIR(mode) else not_regular(action, shown))
    return fd


def _text_of(file: str) -> str | None:
    """The text of a regular UTF-8 file without NUL characters; None for anything else."""
    try:
        fd = _open_regular(file, file, "search")
    except _Refused:
        return None
    try:
        with open(fd, "rb") as handle:
            data = handle.read()
    except OSError:
        return None
    if b"\0" in data:
        return None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return None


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
        self._root_prefix = str(root).rstrip("/") + "/"  # what every path below the root begins with
        self._virtual = virtual_mode

    def get_cwd(self) -> str:
        return str(self._root)

    def _resolve(self, path: str) -> tuple[Path, str]:
        """The real location of `path` and the name the model knows it by."""
        outside = _Refused(f"Error: Path '{_printable(path)}' is outside the root directory")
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

    def _shown(self, real: str | Path) -> str:
        real = os.fspath(real)
        if not self._virtual:
            return real
        # By text: the path is the root's own text, then "/" and the rest (as walking makes
        # it), which is far cheaper than relative_to for every file of a big tree.
        if real.startswith(self._root_prefix):
            return posixpath.normpath("/" + real[len(self._root_prefix) :])
        return posixpath.normpath("/" + Path(real).relative_to(self._root).as_posix())

    def _inside(self, entry: os.DirEntry[str]) -> bool:
        # Entries found by listing are inside unless a symlink leads out.
        try:
            return not entry.is_symlink() or Path(entry.path).resolve().is_relative_to(self._root)
        except (OSError, RuntimeError):
            return False

    def _walk(self, base: Path) -> list[tuple[str, tuple[str, ...], bool]]:
        """Everything below `base` in path order, not descending into symlinked folders: each
        entry's real path, its segments below `base` and whether it is a folder."""

        def entries(top: str) -> list[os.DirEntry[str]]:
            try:
                with os.scandir(top) as scan:
                    return sorted(scan, key=lambda entry: entry.name)
            except OSError:
                return []

        found: list[tuple[str, tuple[str, ...], bool]] = []
        # Depth first, each folder's entries by name: the order of the paths' segments.
        stack: list[tuple[Iterator[os.DirEntry[str]], tuple[str, ...]]] = [(iter(entries(str(base))), ())]
        while stack:
            level, parts = stack[-1]
            entry = next(level, None)
            if entry is None:
                stack.pop()
                continue
            try:
                is_dir = entry.is_dir()
            except OSError:
                is_dir = False
            if not self._inside(entry):
                continue
            here = (*parts, entry.name)
            found.append((entry.path, here, is_dir))
            if is_dir and not entry.is_symlink():  # known by now: no further call
                stack.append((iter(entries(entry.path)), here))
        return found

    def _load(self, file_path: str, action: str) -> tuple[Path, str, str]:
        real, shown = self._resolve(file_path)
        fd = _open_regular(real, shown, action)
        try:
            with open(fd, "rb") as file:
                return real, shown, file.read().decode("utf-8")
        except UnicodeDecodeError:
            raise _Refused(not_text(shown)) from None
        except OSError as exc:
            raise _Refused(cannot(action, shown, exc.strerror or str(exc))) from None

    def _info(self, real: str | Path, is_dir: bool) -> FileInfo:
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
            self._info(e.path, e.is_dir()) for e in entries if self._inside(e)
        ]

    def read(self, file_path: str, offset: int = 0, limit: int = 2000) -> str:
        try:
            real, shown = self._resolve(file_path)
            fd = _open_regular(real, shown, "read")
        except _Refused as exc:
            return str(exc)
        try:
            with open(fd, "rb") as file:
                offset = max(offset, 0)
                stop = offset + limit
                if stop < 0:  # a slice's stop counted from the end: the length comes first
                    _, total = _read_lines(file, 0, 0, shown)
                    stop = max(total + stop, 0)
                    file.seek(0)
                lines, total = _read_lines(file, offset, stop, shown)
        except _Refused as exc:
            return str(exc)
        except OSError as exc:
            return cannot("read", shown, exc.strerror or str(exc))
        return format_read(lines, offset, total)

    def write(self, file_path: str, content: str) -> WriteResult:
        # Checked before anything is made: a failed encoding would leave an empty file.
        refusal = unencodable("write", file_path, [("the path", file_path), ("the content", content)])
        if refusal:
            return WriteResult(error=refusal)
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
        refusal = unencodable(
            "edit", file_path, [("the path", file_path), ("old_string", old_string), ("new_string", new_string)]
        )
        if refusal:
            return EditResult(error=refusal)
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
            # Whatever stands at the path now must not block the open or take the text.
            fd = os.open(real, os.O_WRONLY | os.O_TRUNC | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as exc:
            if exc.errno == errno.ENXIO:
                return EditResult(error=not_regular("edit", shown))
            return EditResult(error=cannot("edit", shown, exc.strerror or str(exc)))
        try:
            with open(fd, "wb") as file:
                if not stat.S_ISREG(os.fstat(file.fileno()).st_mode):
                    return EditResult(error=not_regular("edit", shown))
                file.write(content.encode("utf-8"))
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
            files = [(real, parts) for real, parts, is_dir in self._walk(base) if not is_dir]
        elif base.exists():
            files = [(str(base), (base.name,))]
        else:
            return path_not_found(shown)
        matches: list[GrepMatch] = []
        for file, parts in files:
            if glob and not _name_filter(glob, list(parts)):
                continue
            content = _text_of(file)
            if content is None or pattern not in content:
                continue
            name = self._shown(file)  # one text for all the file's matches
            found: list[GrepMatch] = [
                {"path": name, "line": number, "text": line}
                for number, line in enumerate(content.splitlines(), 1)
                if pattern in line
            ]
            matches += found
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
            for entry, below, is_dir in self._walk(base)
            if glob_match(parts, list(below))
        ]
