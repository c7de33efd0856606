import json as json
from functools import _CacheInfo, _CacheParameters, lru_cache as lru_cache  # pyright: ignore[reportPrivateUsage]
from typing import Protocol, type_check_only

from sqlalchemy import create_engine as create_engine
from sqlalchemy.engine import URL as URL, Engine as Engine

# The cached factory as callers see it: keyword arguments only, checked by name and type.
@type_check_only
class _BigQueryEngineFactory(Protocol):
    def __call__(self, *, project_id: str, credentials_json: str, dataset: str = "", location: str = "") -> Engine: ...
    def cache_info(self) -> _CacheInfo: ...
    def cache_clear(self) -> None: ...
    def cache_parameters(self) -> _CacheParameters: ...

create_bigquery_engine: _BigQueryEngineFactory
