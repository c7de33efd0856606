"""The connection dispatcher: where configurations are read, the dispatch table with its
reading order, the BigQuery key file, and the module's Python-visible shape."""

from __future__ import annotations

import inspect
import sys

import pytest

from orvel.databases import connections
from orvel.databases.connections import _create_engine_from_config, get_db_engine

FACTORIES = [
    "create_bigquery_engine",
    "create_clickhouse_engine",
    "create_databricks_engine",
    "create_motherduck_engine",
    "create_postgres_engine",
    "create_snowflake_engine",
]

NO_CONFIG = "No database configuration found. Set up ~/.orvel/databases.yaml for CLI mode."


@pytest.fixture
def factory_calls(monkeypatch):
    """Every factory replaced (as a module attribute) by one that records its call."""
    calls = []
    for name in FACTORIES:

        def record(*args, _name=name, **kwargs):
            assert not args
            calls.append((_name, list(kwargs.items())))
            return f"engine from {_name}"

        monkeypatch.setattr(connections, name, record)
    return calls


@pytest.fixture
def lookups(monkeypatch):
    """The CLI lookup replaced by one that records its argument and answers from a table."""
    seen = []
    answers: dict = {}

    def lookup(name):
        seen.append(name)
        return answers.get(name)

    monkeypatch.setattr(connections, "get_local_database_config", lookup)
    return seen, answers


@pytest.mark.parametrize(
    ("config", "factory", "kwargs"),
    [
        (
            {"type": "SNOWFLAKE", "host": "acct", "username": "u", "password": "p", "role": "r", "warehouse": "w",
             "database": "d", "extra": "ignored"},
            "create_snowflake_engine",
            [("username", "u"), ("password", "p"), ("account", "acct"), ("role", "r"), ("warehouse", "w"),
             ("database", "d"), ("schema", "SCH")],
        ),
        (
            {"type": "DATABRICKS", "host": "h", "warehouse": "/sql/1", "password": "tok", "database": "cat"},
            "create_databricks_engine",
            [("host", "h"), ("http_path", "/sql/1"), ("token", "tok"), ("catalog", "cat"), ("schema", "SCH")],
        ),
        (
            {"type": "POSTGRES", "host": "h", "port": 5432, "username": "u", "password": "p", "database": "d"},
            "create_postgres_engine",
            [("username", "u"), ("password", "p"), ("host", "h"), ("port", 5432), ("database", "d")],
        ),
        (
            {"type": "BIGQUERY", "host": "proj", "password": '{"k": 1}'},
            "create_bigquery_engine",
            [("project_id", "proj"), ("credentials_json", '{"k": 1}'), ("dataset", ""), ("location", "")],
        ),
        (
            {"type": "CLICKHOUSE", "host": "h", "username": "u", "password": "p", "database": "d"},
            "create_clickhouse_engine",
            [("username", "u"), ("password", "p"), ("host", "h"), ("port", "8443"), ("database", "d")],
        ),
        (
            {"type": "MOTHERDUCK", "password": "tok"},
            "create_motherduck_engine",
            [("token", "tok"), ("database", "")],
        ),
    ],
)  # fmt: skip
def test_dispatch_table(factory_calls, config, factory, kwargs):
    assert _create_engine_from_config(config, "SCH") == f"engine from {factory}"
    assert factory_calls == [(factory, kwargs)]


@pytest.mark.parametrize(
    ("config", "missing"),
    [
        ({}, "type"),
        ({"type": "SNOWFLAKE", "host": "a"}, "username"),
        ({"type": "SNOWFLAKE", "username": "u", "password": "p", "host": "a", "warehouse": "w", "database": "d"},
         "role"),
        ({"type": "DATABRICKS", "host": "h", "password": "t", "database": "c"}, "warehouse"),
        ({"type": "POSTGRES", "username": "u", "password": "p", "host": "h", "database": "d"}, "port"),
        ({"type": "POSTGRES", "database": "d"}, "username"),
        ({"type": "BIGQUERY", "password": "{}"}, "host"),
        ({"type": "CLICKHOUSE", "username": "u", "password": "p", "host": "h", "port": "9"}, "database"),
        ({"type": "MOTHERDUCK", "database": "d"}, "password"),
    ],
)  # fmt: skip
def test_first_missing_key_in_reading_order(factory_calls, config, missing):
    with pytest.raises(KeyError) as failure:
        _create_engine_from_config(config)
    assert failure.value.args == (missing,)
    assert factory_calls == []


@pytest.mark.parametrize("kind", ["snowflake", " POSTGRES", "POSTGRES ", None, 7])
def test_unsupported_types(factory_calls, kind):
    with pytest.raises(ValueError) as failure:
        _create_engine_from_config({"type": kind, "password": "hunter2"})
    assert str(failure.value) == f"Unsupported connection type: {kind}"


def test_bigquery_key_file_under_home_wins_over_password(factory_calls, home, monkeypatch):
    opened = []
    real_path = connections.Path
    monkeypatch.setattr(connections, "Path", lambda p: opened.append(p) or real_path(p))
    key = home / "keys" / "sa.json"
    key.parent.mkdir()
    key.write_text('{"type": "service_account"}')
    config = {"type": "BIGQUERY", "host": "proj", "password": "unused", "keyfile": "~/keys/sa.json",
              "database": "ds", "warehouse": "EU"}  # fmt: skip

    _create_engine_from_config(config, schema="ignored")
    key.write_text('{"type": "service_account", "rotated": true}')
    _create_engine_from_config(config)

    assert [dict(kwargs)["credentials_json"] for _, kwargs in factory_calls] == [
        '{"type": "service_account"}',
        '{"type": "service_account", "rotated": true}',
    ]
    assert dict(factory_calls[0][1])["dataset"] == "ds" and dict(factory_calls[0][1])["location"] == "EU"
    assert opened == ["~/keys/sa.json", "~/keys/sa.json"]  # the module's Path, looked up at each call


def test_bigquery_key_file_is_read_before_host(factory_calls, home):
    with pytest.raises(FileNotFoundError):
        _create_engine_from_config({"type": "BIGQUERY", "keyfile": "~/missing.json"})


def test_bigquery_empty_keyfile_and_no_password_reach_the_real_factory(home):
    with pytest.raises(ValueError, match="Missing required BigQuery credentials"):
        _create_engine_from_config({"type": "BIGQUERY", "host": "proj", "keyfile": ""})


def test_cli_mode_reads_the_local_lookup_with_the_id_as_given(factory_calls, lookups):
    seen, answers = lookups
    answers["pg"] = {"type": "MOTHERDUCK", "password": "t"}

    assert get_db_engine("pg", "S", "cli") == "engine from create_motherduck_engine"
    with pytest.raises(ValueError) as failure:
        get_db_engine(None, mode="cli")
    assert str(failure.value) == NO_CONFIG
    with pytest.raises(ValueError, match="No database configuration found"):
        get_db_engine("", mode="cli")
    assert seen == ["pg", None, ""]


def test_empty_config_is_handed_to_the_dispatch(lookups):
    _, answers = lookups
    answers["empty"] = {}
    with pytest.raises(KeyError, match="type"):
        get_db_engine("empty", mode="cli")


@pytest.mark.parametrize("mode", ["web", "CLI", None, "anything"])
@pytest.mark.parametrize("connection_id", [None, ""])
def test_web_mode_without_an_id_looks_nothing_up(monkeypatch, lookups, mode, connection_id):
    for name in [m for m in sys.modules if m == "backend.services.databases"]:
        monkeypatch.delitem(sys.modules, name)
    with pytest.raises(ValueError) as failure:
        get_db_engine(connection_id, "", mode)
    assert str(failure.value) == NO_CONFIG
    assert "backend.services.databases" not in sys.modules
    assert lookups[0] == []


def test_web_mode_imports_the_backend_at_call_time(monkeypatch, factory_calls):
    import types

    asked = []
    fake_backend = types.ModuleType("backend.services.databases")
    fake_backend.get_database_config = lambda cid: asked.append(cid) or {"type": "MOTHERDUCK", "password": "t"}
    monkeypatch.setitem(sys.modules, "backend.services.databases", fake_backend)

    assert get_db_engine("c-1") == "engine from create_motherduck_engine"
    fake_backend.get_database_config = lambda cid: None
    with pytest.raises(ValueError, match="No database configuration found"):
        get_db_engine("c-2", mode="CLI")
    del fake_backend.get_database_config
    with pytest.raises(ImportError):
        get_db_engine("c-3")
    assert asked == ["c-1"]


def test_dispatch_goes_through_the_module_attribute(monkeypatch, lookups):
    _, answers = lookups
    answers["x"] = {"type": "POSTGRES"}
    seen = []
    monkeypatch.setattr(connections, "_create_engine_from_config", lambda c, schema: seen.append((c, schema)) or "e")
    assert get_db_engine("x", "S", mode="cli") == "e"
    assert seen == [({"type": "POSTGRES"}, "S")]


def test_shape_and_module_attributes():
    assert str(inspect.signature(get_db_engine)) == (
        "(connection_id: 'str | None' = None, schema: 'str' = '', mode: \"Literal['cli', 'web']\" = 'web')"
        " -> 'Engine'"
    )
    assert str(inspect.signature(_create_engine_from_config)) == (
        "(config: 'dict[str, Any]', schema: 'str' = '') -> 'Engine'"
    )
    assert _create_engine_from_config.__doc__ == "Create engine from config dict. Engines are cached at source."
    doc = get_db_engine.__doc__
    assert "connection_id" in doc and "schema" in doc and "mode" in doc
    for name in ["get_local_database_config", *FACTORIES, "Path", "Any", "Literal", "Engine"]:
        assert hasattr(connections, name)
    from orvel.databases import bigquery, postgres

    assert connections.create_bigquery_engine is bigquery.create_bigquery_engine
    assert connections.create_postgres_engine is postgres.create_postgres_engine
