import json as json
from functools import _lru_cache_wrapper, lru_cache as lru_cache  # pyright: ignore[reportPrivateUsage]

from sqlalchemy import create_engine as create_engine
from sqlalchemy.engine import URL as URL, Engine as Engine

# Called with keywords only: project_id, credentials_json, dataset="", location="".
create_bigquery_engine: _lru_cache_wrapper[Engine]
