"""Database connections of the command-line companion, kept in ~/.orvel/databases.yaml.

The file maps connection names to their settings under `connections`::

    connections:
      warehouse:
        type: POSTGRES
        host: db.internal
        port: 5432
        username: analyst
        password: "s3cret"
        database: shop

Every scalar is read as text: YAML would otherwise turn a password `no` into `False` and
`0123` into 83. Merge keys apply, so connections can share settings::

    defaults: &warehouse
      type: POSTGRES
      host: db.internal
      port: 5432
    connections:
      shop:
        <<: *warehouse
        database: shop

A setting whose value is a list or a mapping is refused, and so is an explicit tag other than
`!!str` (`!!int`, `!!binary`, ...): values are text. The home directory is resolved at each
call. A file the reader cannot take raises `ValueError` naming the file (and the connection
and setting where known), never quoting its content, which holds passwords.
"""

from __future__ import annotations

import io
import re
from pathlib import Path
from typing import Any, TypeGuard, cast

import yaml

__all__ = ["get_local_database_config", "local_config_path"]

_STR_TAG = "tag:yaml.org,2002:str"
# Connections sit three levels deep; anything far deeper is no settings file, and the
# composer would run out of stack on it.
_MAX_DEPTH = 64


class _Refused(Exception):
    """Why the file cannot be taken, as the end of the reader's message."""


class _TextLoader(yaml.SafeLoader):
    """The safe loader with no implicit typing but merge keys: plain scalars stay text, and
    `<<: *base` still brings in the settings of another mapping. An explicit tag other than
    `!!str` is refused before anything is constructed from it, and so is deep nesting."""

    yaml_implicit_resolvers: dict[Any, Any] = {"<": [("tag:yaml.org,2002:merge", re.compile(r"^(?:<<)$"))]}

    def __init__(self, stream: io.StringIO) -> None:
        super().__init__(stream)
        # The mapping keys leading to the node being composed (None where a node has none).
        self._keys: list[str | None] = []

    def compose_node(self, parent: yaml.Node | None, index: Any) -> yaml.Node | None:
        at: object = index  # the key node for a mapping's value, else None or a position
        key = at.value if isinstance(at, yaml.ScalarNode) else None
        event = cast(yaml.Event, self.peek_event())  # type: ignore[no-untyped-call]
        if isinstance(event, (yaml.ScalarEvent, yaml.CollectionStartEvent)):  # not an alias
            line = event.start_mark.line + 1 if event.start_mark is not None else 0
            if len(self._keys) >= _MAX_DEPTH:
                raise _Refused(f" nests deeper than {_MAX_DEPTH} levels (line {line})")
            if event.tag not in (None, "!", _STR_TAG):
                where = _where([*self._keys[1:], key])
                raise _Refused(f": {where}has an explicit YAML tag other than !!str (line {line}); settings are text")
        self._keys.append(key)
        try:
            return super().compose_node(parent, index)
        finally:
            self._keys.pop()


def _where(keys: list[str | None]) -> str:
    """ "connection 'x', setting 'y' " for a node under `connections`, else a plain subject."""
    if len(keys) >= 2 and keys[0] == "connections" and keys[1] is not None:
        setting = f", setting {keys[2]!r}" if len(keys) >= 3 and keys[2] is not None else ""
        return f"connection {keys[1]!r}{setting} "
    return "a value "


def _is_mapping(value: object) -> TypeGuard[dict[Any, Any]]:
    # A plain isinstance check would leave the item types unknown to strict type checkers.
    return isinstance(value, dict)


def local_config_path() -> Path:
    """Where the connections file of the current user lives."""
    return Path.home() / ".orvel" / "databases.yaml"


def _parse(raw: bytes) -> tuple[object, str | None]:
    """The file's data, or why it cannot be taken (the end of a message that begins with the
    file's path). The libraries' own errors are not kept: they may quote the file (its bytes,
    a value that did not convert)."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return None, " is not UTF-8 text"
    loader = None
    try:
        # Loaded from a stream, parse errors carry no excerpt of the file. Made inside the
        # handlers: the reader checks the first part of the text as it is made.
        loader = _TextLoader(io.StringIO(text))
        return loader.get_single_data(), None
    except _Refused as refused:
        return None, str(refused)
    except yaml.reader.ReaderError as error:
        # A control character (or a UTF-16 file without its byte-order mark, whose every other
        # byte reads as NUL); the reader's own error quotes the character.
        return None, f" holds a character YAML does not allow (line {_line_at(text, error.position)})"
    except yaml.YAMLError as error:
        mark = getattr(error, "problem_mark", None)
        return None, " is not valid YAML" + (f" (line {mark.line + 1})" if mark is not None else "")
    except RecursionError:
        # Merge keys chained through many anchors: the constructor recurses along them.
        return None, " nests too deeply"
    finally:
        if loader is not None:
            loader.dispose()  # pyright: ignore[reportUnknownMemberType]


# What YAML counts as a line break, "\r\n" being one.
_LINE_BREAK = re.compile("\r\n|[\n\r\x85\u2028\u2029]")


def _line_at(text: str, position: int) -> int:
    """The line, counted from 1 as YAML counts lines, of the character at `position`."""
    return len(_LINE_BREAK.findall(text, 0, position)) + 1


def get_local_database_config(name: str | None) -> dict[str, Any] | None:
    """The settings of the connection `name`, or None when the file or the name is missing."""
    path = local_config_path()
    try:
        raw = path.read_bytes()
    except FileNotFoundError:
        return None
    data, problem = _parse(raw)
    if problem is not None:
        # Raised outside any handler, so that no library error rides along as its context.
        raise ValueError(f"{path}{problem}")
    if data is None:
        return None
    connections: object = data.get("connections") if _is_mapping(data) else None
    if connections is None:
        return None
    if not _is_mapping(connections):
        raise ValueError(f"{path}: 'connections' must be a mapping of names to settings")
    if not isinstance(name, str) or name not in connections:
        return None
    config: object = connections[name]
    if not _is_mapping(config):
        raise ValueError(f"{path}: connection {name!r} must be a mapping of settings")
    for key, value in config.items():
        # Engines are cached by their settings, which must then be single values; the
        # message names the setting, never its value (it may be a password).
        if isinstance(value, (list, dict, set)):
            raise ValueError(
                f"{path}: connection {name!r}, setting {key!r} must be a single value, not a list or mapping"
            )
    return dict(config)
