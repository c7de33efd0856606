from functools import _CacheInfo, _CacheParameters, lru_cache as lru_cache  # pyright: ignore[reportPrivateUsage]
from typing import Protocol, type_check_only

from sqlalchemy import create_engine as create_engine
from sqlalchemy.engine import Engine as Engine

from orvel.databases.utils import build_postgres_url as build_postgres_url

# The cached factory as callers see it: keyword arguments only, checked by name and type.
@type_check_only
class _PostgresEngineFactory(Protocol):
    def __call__(
        self,
        *,
        username: str,
        password: str,
        host: str,
        port: str | int,
        database: str,
        hostaddr: str = "",
        password_only: bool = False,
    ) -> Engine: ...
    def cache_info(self) -> _CacheInfo: ...
    def cache_clear(self) -> None: ...
    def cache_parameters(self) -> _CacheParameters: ...

create_postgres_engine: _PostgresEngineFactory
