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

A setting whose value is a list or a mapping is refused. The home directory is resolved at
each call.
"""

from __future__ import annotations

import re
from pathlib import Path
from typing import Any, TypeGuard

import yaml

__all__ = ["get_local_database_config", "local_config_path"]


class _TextLoader(yaml.SafeLoader):
    """The safe loader with no implicit typing but merge keys: plain scalars stay text, and
    `<<: *base` still brings in the settings of another mapping."""

    yaml_implicit_resolvers: dict[Any, Any] = {"<": [("tag:yaml.org,2002:merge", re.compile(r"^(?:<<)$"))]}


def _is_mapping(value: object) -> TypeGuard[dict[Any, Any]]:
    # A plain isinstance check would leave the item types unknown to strict type checkers.
    return isinstance(value, dict)


def local_config_path() -> Path:
    """Where the connections file of the current user lives."""
    return Path.home() / ".orvel" / "databases.yaml"


def get_local_database_config(name: str | None) -> dict[str, Any] | None:
    """The settings of the connection `name`, or None when the file or the name is missing."""
    path = local_config_path()
    try:
        with path.open(encoding="utf-8") as stream:
            # Loaded from a stream, parse errors carry no excerpt of the file (which holds passwords).
            data: object = yaml.load(stream, Loader=_TextLoader)
    except FileNotFoundError:
        return None
    except yaml.YAMLError as error:
        mark = getattr(error, "problem_mark", None)
        where = f" (line {mark.line + 1})" if mark is not None else ""
        raise ValueError(f"{path} is not valid YAML{where}") from None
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
