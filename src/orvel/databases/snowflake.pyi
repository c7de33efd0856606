from functools import _lru_cache_wrapper, lru_cache as lru_cache  # pyright: ignore[reportPrivateUsage]

from sqlalchemy import create_engine as create_engine
from sqlalchemy.engine import Engine as Engine

from orvel.databases.utils import build_snowflake_url as build_snowflake_url

# Called with keywords only: username, password, account, role, warehouse, database, schema.
create_snowflake_engine: _lru_cache_wrapper[Engine]
