"""Databricks SQL warehouse engines over the `databricks` SQLAlchemy dialect.

The dialect (`databricks-sqlalchemy`) is not a dependency of this package: it brings
pandas and pyarrow along. Install it where Databricks connections are used; without it the
factory raises `ImportError` saying so.
"""

from __future__ import annotations

from functools import lru_cache

from orvel._extras import missing_extra

try:
    from sqlalchemy import create_engine
    from sqlalchemy.engine import URL, Engine
    from sqlalchemy.exc import NoSuchModuleError
except ModuleNotFoundError as error:
    # Databricks has no extra of its own: SQLAlchemy comes with the dispatcher's.
    raise missing_extra(error, __name__, "warehouse") from None

from orvel.databases.utils import refuse_nul

__all__ = ["MISSING_DIALECT", "create_databricks_engine"]

MISSING_DIALECT = (
    "The Databricks SQLAlchemy dialect is not installed; install databricks-sqlalchemy to use Databricks connections"
)


@lru_cache(maxsize=256)
def create_databricks_engine(*, host: str, http_path: str, token: str, catalog: str, schema: str) -> Engine:
    """Create a SQLAlchemy Engine for a Databricks SQL warehouse."""
    if not host or not http_path or not token:
        raise ValueError("Missing required Databricks credentials: host, http_path, token")
    refuse_nul("Databricks", host=host, http_path=http_path, token=token, catalog=catalog, schema=schema)
    query = {key: value for key, value in (("http_path", http_path), ("catalog", catalog), ("schema", schema)) if value}
    # The dialect's own form: user "token", the access token as password (masked by repr).
    url = URL.create("databricks", username="token", password=token, host=host, query=query)
    try:
        return create_engine(url, pool_pre_ping=True)
    except NoSuchModuleError:
        raise ImportError(MISSING_DIALECT) from None
