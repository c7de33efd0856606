"""A NUL character in any text a factory is given: drivers hand these values to C code,
where the text would end there and silently drop the rest. Every factory refuses it, names
the field, shows no value and builds no engine."""

from __future__ import annotations

import pytest

from orvel.databases import bigquery, clickhouse, databricks, motherduck, postgres, snowflake
from orvel.databases.connections import _create_engine_from_config

KEY = '{"type": "service_account", "client_email": "sa@p.iam.gserviceaccount.com"}'

FACTORIES = {
    "PostgreSQL": (
        postgres,
        "create_postgres_engine",
        {"username": "analyst", "password": "s3cret", "host": "db.internal", "port": "5432", "database": "shop"},
    ),
    "Snowflake": (
        snowflake,
        "create_snowflake_engine",
        {"username": "u", "password": "s3cret", "account": "xy12345", "role": "R", "warehouse": "W",
         "database": "D", "schema": "S"},
    ),
    "BigQuery": (
        bigquery,
        "create_bigquery_engine",
        {"project_id": "acme", "credentials_json": KEY, "dataset": "ds", "location": "EU"},
    ),
    "ClickHouse": (
        clickhouse,
        "create_clickhouse_engine",
        {"username": "u", "password": "s3cret", "host": "ch.example", "port": "8443", "database": "d"},
    ),
    "Databricks": (
        databricks,
        "create_databricks_engine",
        {"host": "dbc.example", "http_path": "/sql/1", "token": "dapi-s3cret", "catalog": "c", "schema": "s"},
    ),
    "MotherDuck": (motherduck, "create_motherduck_engine", {"token": "md-s3cret", "database": "analytics"}),
}  # fmt: skip

CASES = [(kind, field) for kind, (_, _, kwargs) in FACTORIES.items() for field in kwargs]


@pytest.fixture
def engines_built(monkeypatch):
    """Every factory module's `create_engine` replaced by one that records its call."""
    built = []
    for module, _, _ in FACTORIES.values():
        monkeypatch.setattr(module, "create_engine", lambda *a, **kw: built.append((a, kw)))
    return built


@pytest.mark.parametrize(("kind", "field"), CASES)
def test_every_text_field_refuses_a_nul(engines_built, kind, field):
    module, name, kwargs = FACTORIES[kind]
    factory = getattr(module, name)
    value = kwargs[field] + "\x00tail"
    for _ in range(2):  # a refused call is not cached: it is refused again
        with pytest.raises(ValueError) as failure:
            factory(**{**kwargs, field: value})
        # The whole message: the field's name, never its value.
        assert str(failure.value) == f"Invalid {kind} {field}: it must not contain a NUL character"
    assert engines_built == []
    assert factory.cache_info().currsize == 0


def test_bigquery_key_file_path_with_a_nul_is_refused_before_anything_is_read(home):
    (home / "key.json").write_text(KEY)
    with pytest.raises(ValueError) as failure:
        _create_engine_from_config({"type": "BIGQUERY", "keyfile": "~/key.json\x00.bak"})  # no "host" either
    assert str(failure.value) == "Invalid BigQuery keyfile: it must not contain a NUL character"


def test_the_dispatcher_hands_a_nul_to_the_factory_that_refuses_it(engines_built):
    config = {"type": "POSTGRES", "host": "db.internal", "port": 5432, "username": "u", "password": "pw\x00x",
              "database": "d"}  # fmt: skip
    with pytest.raises(ValueError, match="^Invalid PostgreSQL password: it must not contain a NUL character$"):
        _create_engine_from_config(config)
    assert engines_built == []
