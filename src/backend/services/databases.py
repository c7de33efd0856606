"""Stored database connections of the web backend, in a SQLite file.

Each connection's settings are kept as one JSON document encrypted with Fernet, so the
file never holds a password, token or key in the clear. Settings, read at each call:

- `ORVEL_BACKEND_DB`: the SQLite file (default `~/.orvel/backend.sqlite3`);
- `ORVEL_BACKEND_SECRET_KEY`: the Fernet key (`Fernet.generate_key()`), required.
"""

from __future__ import annotations

import json
import os
import sqlite3
from contextlib import closing
from pathlib import Path
from typing import Any

from orvel._extras import missing_extra

try:
    from cryptography.fernet import Fernet, InvalidToken
except ModuleNotFoundError as error:
    raise missing_extra(error, __name__, "web") from None

__all__ = [
    "DB_ENV",
    "SECRET_KEY_ENV",
    "delete_database_config",
    "get_database_config",
    "save_database_config",
]

DB_ENV = "ORVEL_BACKEND_DB"
SECRET_KEY_ENV = "ORVEL_BACKEND_SECRET_KEY"

_SCHEMA = "CREATE TABLE IF NOT EXISTS connections (id TEXT PRIMARY KEY, sealed BLOB NOT NULL)"


def _db_path() -> Path:
    configured = os.environ.get(DB_ENV)
    return Path(configured).expanduser() if configured else Path.home() / ".orvel" / "backend.sqlite3"


def _fernet() -> Fernet:
    key = os.environ.get(SECRET_KEY_ENV)
    if not key:
        raise ValueError(f"{SECRET_KEY_ENV} is not set")
    try:
        return Fernet(key)
    except (ValueError, TypeError):
        raise ValueError(f"{SECRET_KEY_ENV} is not a valid Fernet key") from None


def _connect() -> sqlite3.Connection:
    path = _db_path()
    path.parent.mkdir(parents=True, exist_ok=True)
    connection = sqlite3.connect(path)
    connection.execute(_SCHEMA)
    return connection


def save_database_config(connection_id: str, config: dict[str, Any]) -> None:
    """Stores (or replaces) the settings of one connection. A "keyfile" is refused: a web
    connection gives a BigQuery key as text, in "password"."""
    if not connection_id:
        raise ValueError("connection_id is required")
    if config.get("keyfile"):
        # A path would be read on this server, with its rights: web connections carry the key itself.
        raise ValueError(
            f"connection {connection_id!r}, setting 'keyfile' is not accepted: "
            'web connections give the BigQuery key as text in "password"'
        )
    for key, value in config.items():
        # Engines are cached by their settings, which must then be single values; the
        # message names the setting, never its value (it may be a password).
        if isinstance(value, (list, dict)):
            raise ValueError(
                f"connection {connection_id!r}, setting {key!r} must be a single value, not a list or mapping"
            )
    sealed = _fernet().encrypt(json.dumps(config).encode("utf-8"))
    with closing(_connect()) as db, db:
        db.execute(
            "INSERT INTO connections (id, sealed) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET sealed = excluded.sealed",
            (connection_id, sealed),
        )


def get_database_config(connection_id: str) -> dict[str, Any] | None:
    """The settings of one connection, or None when there is none."""
    fernet = _fernet()
    with closing(_connect()) as db:
        row = db.execute("SELECT sealed FROM connections WHERE id = ?", (connection_id,)).fetchone()
    if row is None:
        return None
    try:
        config: dict[str, Any] = json.loads(fernet.decrypt(row[0]))
        return config
    except InvalidToken:
        raise ValueError(f"stored connection {connection_id!r} cannot be decrypted with {SECRET_KEY_ENV}") from None


def delete_database_config(connection_id: str) -> bool:
    """Removes one connection; True when it existed."""
    with closing(_connect()) as db, db:
        return db.execute("DELETE FROM connections WHERE id = ?", (connection_id,)).rowcount > 0
