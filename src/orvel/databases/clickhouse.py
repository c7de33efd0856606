"""ClickHouse engines over clickhouse-connect's SQLAlchemy dialect (HTTP interface).

clickhouse-connect chooses TLS by the port: 443 and 8443 (ClickHouse Cloud) speak HTTPS,
8123 plain HTTP.
"""

from __future__ import annotations

import ipaddress
import re
from functools import lru_cache

from orvel._extras import missing_extra, require_module

try:
    from sqlalchemy import create_engine
    from sqlalchemy.engine import URL, Engine

    # The dialect is loaded by SQLAlchemy only when an engine is made: checked now.
    require_module("clickhouse_connect")
except ModuleNotFoundError as error:
    raise missing_extra(error, __name__, "clickhouse") from None

from orvel.databases.utils import _port, refuse_nul  # pyright: ignore[reportPrivateUsage]

__all__ = ["create_clickhouse_engine"]

BAD_HOST = "Invalid ClickHouse host: give a host name or an IP address alone (no scheme, user, port or path)"

_HOST_NAME = re.compile(r"[A-Za-z0-9._-]+")
_IPV6 = re.compile(r"\[?([0-9A-Fa-f:.]+(?:%[A-Za-z0-9._-]+)?)\]?")


def _is_host(host: str) -> bool:
    # The driver joins the host into "<scheme>://<host>:<port>": "a@b", "b:1/#" or "b/#"
    # would send the login, password included, to another host or port than the settings name.
    if _HOST_NAME.fullmatch(host):
        return True
    literal = _IPV6.fullmatch(host)
    if literal is None or host.startswith("[") != host.endswith("]"):
        return False
    try:
        return isinstance(ipaddress.ip_address(literal.group(1)), ipaddress.IPv6Address)
    except ValueError:
        return False


@lru_cache(maxsize=256)
def create_clickhouse_engine(*, username: str, password: str, host: str, port: str | int, database: str) -> Engine:
    """Create a SQLAlchemy Engine for ClickHouse."""
    if not username or not host:
        raise ValueError("username, host are required for ClickHouse")
    refuse_nul("ClickHouse", username=username, password=password, host=host, port=port, database=database)
    if not _is_host(host):
        raise ValueError(BAD_HOST)
    url = URL.create(
        "clickhousedb",
        username=username,
        password=password,
        host=host,
        port=_port(port),
        database=database or None,
    )
    return create_engine(url, pool_pre_ping=True)
