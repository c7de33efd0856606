"""MotherDuck engines over duckdb-engine.

The access token goes to DuckDB in the connection's configuration, never into the URL,
so the engine's `repr` and URL do not show it.
"""

from __future__ import annotations

from functools import lru_cache

from orvel._extras import missing_extra, require_module

try:
    from sqlalchemy import create_engine
    from sqlalchemy.engine import URL, Engine

    # The dialect is loaded by SQLAlchemy only when an engine is made: checked now.
    require_module("duckdb_engine")
except ModuleNotFoundError as error:
    raise missing_extra(error, __name__, "motherduck") from None

from orvel.databases.utils import refuse_nul

__all__ = ["create_motherduck_engine"]


@lru_cache(maxsize=256)
def create_motherduck_engine(*, token: str, database: str) -> Engine:
    """Create a SQLAlchemy Engine for MotherDuck; an empty database means the default one."""
    if not token:
        raise ValueError("Missing required MotherDuck credentials: token")
    refuse_nul("MotherDuck", token=token, database=database)
    # "md:" opens MotherDuck; options in a "?" part of the name would reach the service.
    if "?" in database:
        raise ValueError("MotherDuck database name must not contain '?'")
    url = URL.create("duckdb", database=f"md:{database}")
    return create_engine(url, connect_args={"config": {"motherduck_token": token}}, pool_pre_ping=True)
