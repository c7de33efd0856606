"""ClickHouse engines over clickhouse-connect's SQLAlchemy dialect (HTTP interface).

clickhouse-connect chooses TLS by the port: 443 and 8443 (ClickHouse Cloud) speak HTTPS,
8123 plain HTTP.
"""

from __future__ import annotations

from functools import lru_cache

from orvel._extras import missing_extra, require_module

try:
    from sqlalchemy import create_engine
    from sqlalchemy.engine import URL, Engine

    # The dialect is loaded by SQLAlchemy only when an engine is made: checked now.
    require_module("clickhouse_connect")
except ModuleNotFoundError as error:
    raise missing_extra(error, __name__, "clickhouse") from None

from orvel.databases.utils import _port, is_host_name_or_address, refuse_nul  # pyright: ignore[reportPrivateUsage]

__all__ = ["create_clickhouse_engine"]

BAD_HOST = "Invalid ClickHouse host: give a host name or an IP address alone (no scheme, user, port or path)"

@lru_cache(maxsize=256)
def create_clickhouse_engine(*, username: str, password: str, host: str, port: str | int, database: str) -> Engine:
    """Create a SQLAlchemy Engine for ClickHouse."""
    if not username or not host:
        raise ValueError("username, host are required for ClickHouse")
    refuse_nul("ClickHouse", username=username, password=password, host=host, port=port, database=database)
    # The driver joins the host into "<scheme>://<host>:<port>": "a@b", "b:1/#" or "b/#"
    # would send the login, password included, to another host or port than the settings name.
    if not is_host_name_or_address(host):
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
