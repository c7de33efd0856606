"""Connection URLs for the Snowflake and PostgreSQL engine factories, and the value checks
the factories and the dispatcher share (among them the hosts a web connection may reach).

Each builder returns a SQLAlchemy `URL` object made with `URL.create`, which keeps every
part literal: a user name, password or database holding "@", ":", "/", "#", "?", "%",
"&", "=", "+", a space or non-ASCII letters reaches the driver as given. Hand the object
itself to `create_engine`; its text form (`str(url)`) masks the password and would not
connect.
"""

from __future__ import annotations

import ipaddress
import os
import re
import socket

from sqlalchemy.engine import URL

__all__ = [
    "ALLOW_LOOPBACK_ENV",
    "POSTGRES_DRIVERNAME",
    "SNOWFLAKE_DRIVERNAME",
    "build_postgres_url",
    "build_snowflake_url",
    "is_host_name_or_address",
    "refuse_nul",
    "web_host_addresses",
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


# Set to "1" on a development machine, whose warehouse runs on the machine itself.
ALLOW_LOOPBACK_ENV = "ORVEL_WEB_ALLOW_LOOPBACK"

# Metadata services outside the loopback, unspecified and link-local ranges (169.254.169.254,
# the usual one, is link-local): Amazon's IPv6 endpoint.
_METADATA = frozenset({ipaddress.ip_address("fd00:ec2::254")})


def _refused(address: ipaddress.IPv4Address | ipaddress.IPv6Address, allow_loopback: bool) -> bool:
    if isinstance(address, ipaddress.IPv6Address):
        if address.ipv4_mapped is not None:  # "::ffff:127.0.0.1" is reached as 127.0.0.1
            address = address.ipv4_mapped
        else:
            address = ipaddress.IPv6Address(int(address))  # without its zone
    if address in _METADATA or address.is_unspecified or address.is_link_local:
        return True
    return address.is_loopback and not allow_loopback


def web_host_addresses(kind: str, host: str) -> list[str]:
    """The addresses a web connection to `host` (one host name or address) is to use, as the
    system resolver gives them; empty when the name does not resolve (the driver then fails on
    it as it would have).

    Raises ValueError when `host` is, or resolves to, an address that reaches the server
    itself or its cloud's metadata service: a loopback address (allowed when
    ORVEL_WEB_ALLOW_LOOPBACK is "1"), an unspecified address (a connection to it reaches the
    machine itself), a link-local address or a metadata address. Every spelling the resolver
    takes counts ("127.1", "2130706433", "::ffff:127.0.0.1", a zone index), since it is the
    resolver's result that is judged. The message never shows the host.
    """
    allow_loopback = os.environ.get(ALLOW_LOOPBACK_ENV, "").strip() == "1"
    refusal = (
        f"Invalid {kind} host: web connections do not reach the server itself or its cloud's metadata "
        "service (a loopback, unspecified, link-local or metadata address, or a name that resolves to one)"
    )
    name = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    # A literal is judged as written too: the resolver refuses a zone that names no interface
    # here, and the driver may still take it.
    try:
        literal = ipaddress.ip_address(name)
    except ValueError:
        pass
    else:
        if _refused(literal, allow_loopback):
            raise ValueError(refusal)
    try:
        found = socket.getaddrinfo(name, None, type=socket.SOCK_STREAM)
    except (OSError, UnicodeError):  # no such name, or none the resolver can take
        return []
    versions: list[int] = []  # the resolver's preferred address family first
    addresses: dict[str, tuple[int, int]] = {}
    for *_, sockaddr in found:
        address = ipaddress.ip_address(sockaddr[0])
        if _refused(address, allow_loopback):
            raise ValueError(refusal)
        text = str(address)
        if len(sockaddr) == 4 and sockaddr[3]:  # a scoped IPv6 address keeps its interface
            text += f"%{sockaddr[3]}"
        if address.version not in versions:
            versions.append(address.version)
        addresses[text] = (versions.index(address.version), int(address))
    # One order for one set of addresses, however a name server rotates them: the factory
    # builds an engine, with its pool, for each order it is given.
    return sorted(addresses, key=addresses.__getitem__)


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
