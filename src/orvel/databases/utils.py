"""Connection URLs for the Snowflake and PostgreSQL engine factories, and the value checks
the factories and the dispatcher share.

Each builder returns a SQLAlchemy `URL` object made with `URL.create`, which keeps every
part literal: a user name, password or database holding "@", ":", "/", "#", "?", "%",
"&", "=", "+", a space or non-ASCII letters reaches the driver as given. Hand the object
itself to `create_engine`; its text form (`str(url)`) masks the password and would not
connect.
"""

from __future__ import annotations

import ipaddress
import re

from sqlalchemy.engine import URL

__all__ = [
    "POSTGRES_DRIVERNAME",
    "SNOWFLAKE_DRIVERNAME",
    "build_postgres_url",
    "build_snowflake_url",
    "is_host_name_or_address",
    "refuse_nul",
]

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


_HOST_NAME = re.compile(r"[A-Za-z0-9._-]+")
_IPV6 = re.compile(r"\[?([0-9A-Fa-f:.]+(?:%[A-Za-z0-9._-]+)?)\]?")


def is_host_name_or_address(host: object) -> bool:
    """Whether `host` is a text naming one host: a host name (ASCII letters, digits, ".",
    "-", "_"), an IPv4 address or an IPv6 address (bare or in brackets, with an optional
    zone). Nothing else: no scheme, user, port, path, blank or list, and no socket folder
    ("/run/postgresql") or abstract socket ("@name"), which libpq would take as such."""
    if not isinstance(host, str):
        return False
    if _HOST_NAME.fullmatch(host):
        return True
    literal = _IPV6.fullmatch(host)
    if literal is None or host.startswith("[") != host.endswith("]"):
        return False
    try:
        return isinstance(ipaddress.ip_address(literal.group(1)), ipaddress.IPv6Address)
    except ValueError:
        return False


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
