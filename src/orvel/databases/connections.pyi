from pathlib import Path as Path
from typing import Any as Any, Literal as Literal

from sqlalchemy.engine import Engine as Engine

from orvel.databases.bigquery import create_bigquery_engine as create_bigquery_engine
from orvel.databases.clickhouse import create_clickhouse_engine as create_clickhouse_engine
from orvel.databases.databricks import create_databricks_engine as create_databricks_engine
from orvel.databases.motherduck import create_motherduck_engine as create_motherduck_engine
from orvel.databases.postgres import create_postgres_engine as create_postgres_engine
from orvel.databases.snowflake import create_snowflake_engine as create_snowflake_engine
from orvel_cli.lib.databases import get_local_database_config as get_local_database_config

def get_db_engine(
    connection_id: str | None = None, schema: str = "", mode: Literal["cli", "web"] = "web"
) -> Engine:
    """Get a SQLAlchemy engine for a stored database connection."""

def _create_engine_from_config(config: dict[str, Any], schema: str = "") -> Engine:
    """Create engine from config dict. Engines are cached at source."""
