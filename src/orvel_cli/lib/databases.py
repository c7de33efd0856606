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
`0123` into 83. The home directory is resolved at each call.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

import yaml

__all__ = ["get_local_database_config", "local_config_path"]


class _TextLoader(yaml.SafeLoader):
    """The safe loader with no implicit typing: plain scalars stay text."""

    yaml_implicit_resolvers: dict = {}


def local_config_path() -> Path:
    """Where the connections file of the current user lives."""
    return Path.home() / ".orvel" / "databases.yaml"


def get_local_database_config(name: str | None) -> dict[str, Any] | None:
    """The settings of the connection `name`, or None when the file or the name is missing."""
    path = local_config_path()
    try:
        with path.open(encoding="utf-8") as stream:
            # Loaded from a stream, parse errors carry no excerpt of the file (which holds passwords).
            data = yaml.load(stream, Loader=_TextLoader)
    except FileNotFoundError:
        return None
    except yaml.YAMLError as error:
        mark = getattr(error, "problem_mark", None)
        where = f" (line {mark.line + 1})" if mark is not None else ""
        raise ValueError(f"{path} is not valid YAML{where}") from None
    if data is None:
        return None
    connections = data.get("connections") if isinstance(data, dict) else None
    if connections is None:
        return None
    if not isinstance(connections, dict):
        raise ValueError(f"{path}: 'connections' must be a mapping of names to settings")
    if not isinstance(name, str) or name not in connections:
        return None
    config = connections[name]
    if not isinstance(config, dict):
        raise ValueError(f"{path}: connection {name!r} must be a mapping of settings")
    return dict(config)
