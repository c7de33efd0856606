"""Connection URLs for the Snowflake and PostgreSQL engine factories.

Each builder returns a SQLAlchemy `URL` object made with `URL.create`, which keeps every
part literal: a user name, password or database holding "@", ":", "/", "#", "?", "%",
"&", "=", "+", a space or non-ASCII letters reaches the driver as given. Hand the object
itself to `create_engine`; its text form (`str(url)`) masks the password and would not
connect.
"""

from __future__ import annotations

from sqlalchemy.engine import URL

__all__ = ["POSTGRES_DRIVERNAME", "SNOWFLAKE_DRIVERNAME", "build_postgres_url", "build_snowflake_url", "refuse_nul"]

# The driver is named so that a SQLAlchemy release with another default driver changes nothing.
POSTGRES_DRIVERNAME = "postgresql+psycopg"
SNOWFLAKE_DRIVERNAME = "snowflake"


def build_snowflake_url(
    *, username: str, password: str, account: str, role: str, warehouse: str, database: str, schema: str
) -> URL:
    """URL for the Snowflake dialect; empty role, warehouse, database or schema are left out.

    Database and schema travel as query parameters rather than as the "db/schema" path,
    so a name holding "/" or quotes is not split or decoded on the way.
    """
    query = {
        key: value
        for key, value in (("database", database), ("schema", schema), ("warehouse", warehouse), ("role", role))
        if value
    }
    return URL.create(SNOWFLAKE_DRIVERNAME, username=username, password=password, host=account, query=query)


def build_postgres_url(*, username: str, password: str, host: str, port: str | int, database: str) -> URL:
    """URL for PostgreSQL through psycopg 3; an empty or absent port means the default one."""
    return URL.create(
        POSTGRES_DRIVERNAME,
        username=username,
        password=password,
        host=host,
        port=_port(port),
        database=database,
    )


def refuse_nul(kind: str, **fields: object) -> None:
    """Raises ValueError naming the first field whose value is a text holding a NUL character.

    Drivers hand these values to C code, where a NUL ends the text: the rest of the value,
    and whatever setting follows it, would be dropped without a word. The message never
    shows the value (it may be a password or token).
    """
    for name, value in fields.items():
        if isinstance(value, str) and "\x00" in value:
            raise ValueError(f"Invalid {kind} {name}: it must not contain a NUL character")


def _port(port: str | int | None) -> int | None:
    if port is None or port == "":
        return None
    if isinstance(port, bool):
        raise TypeError("port must be text or an integer")
    if isinstance(port, int):
        return port
    text = str(port).strip()
    if not text.isdigit():
        raise ValueError("port must be a number")
    return int(text)
