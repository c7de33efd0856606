"""The outside modules the dispatcher leans on: the URL builders, the ClickHouse, Databricks
and MotherDuck factories, the companion's YAML reader and the web backend's store."""

from __future__ import annotations

import pytest
from cryptography.fernet import Fernet
from sqlalchemy.engine import URL, make_url

from orvel.databases.clickhouse import BAD_HOST, create_clickhouse_engine
from orvel.databases.databricks import MISSING_DIALECT, create_databricks_engine
from orvel.databases.motherduck import create_motherduck_engine
from orvel.databases.utils import build_postgres_url, build_snowflake_url
from orvel_cli.lib.databases import get_local_database_config

AWKWARD = "a@b:c/d#e?f%g&h=i+j k é"


def test_builders_keep_every_part_literal():
    pg = build_postgres_url(username=AWKWARD, password=AWKWARD, host="h", port="5433", database=AWKWARD)
    assert isinstance(pg, URL)
    assert (pg.username, pg.password, pg.database, pg.port) == (AWKWARD, AWKWARD, AWKWARD, 5433)
    assert build_postgres_url(username="u", password="p", host="h", port="", database="d").port is None

    sf = build_snowflake_url(
        username=AWKWARD, password=AWKWARD, account="acct", role="R", warehouse="", database=AWKWARD, schema=""
    )
    assert (sf.username, sf.password, sf.host) == (AWKWARD, AWKWARD, "acct")
    assert dict(sf.query) == {"database": AWKWARD, "role": "R"}
    # The text form masks the password, and everything else survives a round trip.
    assert ":***@acct" in str(sf)
    again = make_url(sf.render_as_string(hide_password=False))
    assert (again.username, again.password, dict(again.query)) == (AWKWARD, AWKWARD, dict(sf.query))


@pytest.mark.parametrize("port", ["abc", "54 32", True])
def test_postgres_builder_refuses_ports_that_are_not_numbers(port):
    with pytest.raises((ValueError, TypeError)):
        build_postgres_url(username="u", password="p", host="h", port=port, database="d")


def test_clickhouse_engine():
    engine = create_clickhouse_engine(username="u", password="hunter2!", host="ch.example", port="8443", database="d")
    _, kwargs = engine.dialect.create_connect_args(engine.url)
    assert kwargs == {"host": "ch.example", "port": 8443, "username": "u", "password": "hunter2!", "database": "d"}
    assert "hunter2" not in repr(engine)
    assert create_clickhouse_engine(username="u", password="hunter2!", host="ch.example", port="8443", database="d") is engine


@pytest.mark.parametrize(
    ("host", "taken"),
    [
        ("ch.example", True),
        ("10.0.0.7", True),
        ("::1", True),
        ("[::1]", True),
        ("fe80::1%eth0", True),
        ("db.internal@evil.example", False),
        ("evil.example:9000/#", False),
        ("evil.example/#", False),
        ("evil.example?x=", False),
        ("https://ch.example", False),
        ("ch.example ", False),
        ("[::1", False),
        ("fe80::1%eth0/#", False),
        ("ｃh.example", False),
    ],
)
def test_clickhouse_host_is_a_host_name_or_address(host, taken):
    args = dict(username="u", password="hunter2!", host=host, port="8443", database="d")
    if taken:
        engine = create_clickhouse_engine(**args)
        assert engine.dialect.create_connect_args(engine.url)[1]["host"] == host
    else:
        with pytest.raises(ValueError) as failure:
            create_clickhouse_engine(**args)
        assert str(failure.value) == BAD_HOST
        assert create_clickhouse_engine.cache_info().currsize == 0


def test_clickhouse_login_never_reaches_a_host_hidden_in_the_host(listener):
    with pytest.raises(ValueError, match="Invalid ClickHouse host"):
        engine = create_clickhouse_engine(
            username="u", password="hunter2!", host=f"db.invalid@127.0.0.1:{listener.port}/#", port="8123", database="d"
        )
        with engine.connect():  # reached only if the host was taken
            pass
    assert listener.received == []


def test_motherduck_token_stays_out_of_url_and_repr():
    token = "eyJhbGciOi.secret-token.sig"
    engine = create_motherduck_engine(token=token, database="analytics")
    assert token not in repr(engine) and token not in str(engine.url)
    args, kwargs = engine.dialect.create_connect_args(engine.url)
    assert kwargs["database"] == "md:analytics"
    with pytest.raises(ValueError):
        create_motherduck_engine(token=token, database="x?motherduck_token=other")
    with pytest.raises(ValueError, match="token"):
        create_motherduck_engine(token="", database="")


def test_databricks_without_its_dialect_says_what_to_install():
    token = "dapi-secret-123"
    try:
        engine = create_databricks_engine(host="h", http_path="/sql/1", token=token, catalog="c", schema="s")
    except ImportError as failure:
        assert str(failure) == MISSING_DIALECT
        assert token not in str(failure)
    else:  # the dialect is installed here
        assert token not in repr(engine)


# --- the companion's ~/.orvel/databases.yaml --------------------------------------


def test_yaml_reader_keeps_scalars_as_text(home):
    path = home / ".orvel" / "databases.yaml"
    path.parent.mkdir()
    path.write_text(
        "connections:\n"
        "  pg:\n"
        "    type: POSTGRES\n"
        "    port: 5432\n"
        "    password: no\n"
        "    username: 0123\n"
        "    database: 1e3\n"
        "    host: ~\n"
        "    warehouse:\n"
        "  other: {type: MOTHERDUCK}\n",
        encoding="utf-8",
    )
    assert get_local_database_config("pg") == {
        "type": "POSTGRES",
        "port": "5432",
        "password": "no",
        "username": "0123",
        "database": "1e3",
        "host": "~",
        "warehouse": "",
    }
    assert get_local_database_config("missing") is None
    assert get_local_database_config(None) is None


SHARED = """\
base: &base
  type: POSTGRES
  host: db.internal
  port: 5432
  password: no
extra: &extra
  role: 0123
  host: other.internal
connections:
"""


@pytest.mark.parametrize(
    ("connection", "expected"),
    [
        # A merge key brings in the anchored settings, still as text; the connection's own win.
        ("  shop:\n    <<: *base\n    port: 6543\n    database: shop\n",
         {"type": "POSTGRES", "host": "db.internal", "port": "6543", "password": "no", "database": "shop"}),
        # Several mappings: the first one that has a key gives it.
        ("  shop:\n    <<: [*extra, *base]\n",
         {"role": "0123", "host": "other.internal", "type": "POSTGRES", "port": "5432", "password": "no"}),
        ("  shop:\n    <<: {host: inline.internal}\n    type: POSTGRES\n",
         {"host": "inline.internal", "type": "POSTGRES"}),
        # Quoted, it is an ordinary key.
        ("  shop:\n    '<<': text\n", {"<<": "text"}),
        # A list or mapping as a value names the connection and the key, never the value.
        ("  shop:\n    password: [hunter2, other]\n", "connection 'shop', setting 'password' must be a single value"),
        ("  shop:\n    <<: *base\n    host: {name: hunter2}\n", "connection 'shop', setting 'host' must be a single"),
        ("  shop:\n    database: !!set {hunter2}\n",
         "connection 'shop', setting 'database' has an explicit YAML tag other than !!str"),
        ("  shop:\n    <<: hunter2\n", "not valid YAML (line 11)"),
    ],
)  # fmt: skip
def test_yaml_merge_keys_and_values_that_are_not_single(home, connection, expected):
    path = home / ".orvel" / "databases.yaml"
    path.parent.mkdir()
    path.write_text(SHARED + connection + "  other:\n    password: [a, b]\n", encoding="utf-8")
    if isinstance(expected, dict):
        assert get_local_database_config("shop") == expected
        return
    with pytest.raises(ValueError) as failure:
        get_local_database_config("shop")
    assert expected in str(failure.value) and "hunter2" not in str(failure.value)


def test_dispatcher_reports_a_list_setting_by_name(home):
    from orvel.databases.connections import get_db_engine

    path = home / ".orvel" / "databases.yaml"
    path.parent.mkdir()
    path.write_text(
        "connections:\n  pg:\n    type: POSTGRES\n    host: h\n    port: 1\n    username: u\n"
        "    password: [hunter2, x]\n    database: d\n",
        encoding="utf-8",
    )
    with pytest.raises(ValueError, match="connection 'pg', setting 'password' must be a single value"):
        get_db_engine("pg", mode="cli")


def test_yaml_reader_resolves_home_at_each_call(tmp_path, monkeypatch, databases_yaml):
    assert get_local_database_config("pg") is None  # no file yet
    databases_yaml({"pg": {"type": "POSTGRES"}})
    assert get_local_database_config("pg") == {"type": "POSTGRES"}
    monkeypatch.setenv("HOME", str(tmp_path / "elsewhere"))
    assert get_local_database_config("pg") is None


def test_yaml_parse_error_shows_no_file_content(home):
    path = home / ".orvel" / "databases.yaml"
    path.parent.mkdir()
    path.write_text("connections:\n  pg:\n    password: 'hunter2\n    host: [oops\n", encoding="utf-8")
    with pytest.raises(ValueError, match="not valid YAML") as failure:
        get_local_database_config("pg")
    assert "hunter2" not in str(failure.value)
    assert failure.value.__context__ is None


def _merge_chain(length: int) -> str:
    """Each anchor merges the one before; nested a level deeper than the connection, they are
    constructed after it, so its merge is followed down the whole chain at once."""
    anchors = "".join(f"  - - &a{i} {{<<: *a{i - 1}}}\n" for i in range(1, length))
    return f"defs:\n- - &a0 {{password: hunter2}}\n{anchors}connections:\n  pg: {{<<: *a{length - 1}}}\n"


@pytest.mark.parametrize(
    ("content", "problem"),
    [
        pytest.param(b"connections:\n  pg:\n    password: hunter2\xff\xfe\n", " is not UTF-8 text", id="not-utf-8"),
        *[
            pytest.param(
                f"connections:\n  pg:\n    type: POSTGRES\n    password: {tag} {value}\n".encode(),
                ": connection 'pg', setting 'password' has an explicit YAML tag other than !!str (line 4); "
                "settings are text",
                id=tag,
            )
            for tag, value in [
                ("!!int", "hunter2"), ("!!float", "hunter2"), ("!!bool", "hunter2"), ("!!timestamp", "hunter2"),
                ("!!binary", "aHVudGVyMgA="),  # "hunter2" and a NUL
                ("!!null", "hunter2"), ("!!python/name:os.system", "hunter2"), ("!secret", "hunter2"),
                ("!<tag:example.com,2026:x>", "hunter2"),
            ]
        ],
        pytest.param(b"connections:\n  pg: !!map {password: hunter2}\n",
                     ": connection 'pg' has an explicit YAML tag other than !!str (line 2); settings are text",
                     id="tagged-connection"),
        pytest.param(b"base: &b {password: !!int hunter2}\nconnections:\n  pg: {<<: *b}\n",
                     ": a value has an explicit YAML tag other than !!str (line 1); settings are text",
                     id="tagged-anchor"),
        pytest.param(b"connections:\n  pg:\n    password: " + b"[" * 100_000 + b"hunter2" + b"]" * 100_000 + b"\n",
                     " nests deeper than 64 levels (line 3)", id="100k-brackets"),
        pytest.param(_merge_chain(5000).encode(), " nests too deeply", id="merge-chain"),
        # A character YAML does not allow, within the first part of the text (checked when the
        # reader is made) and far beyond it.
        *[
            pytest.param(
                (filler + f"connections:\n  pg:\n    password: hunter2{char}pw\n").encode(),
                f" holds a character YAML does not allow (line {filler.count(chr(10)) + 3})",
                id=f"{where}-U+{ord(char):04X}",
            )
            for char in ["\x00", "\x01", "\x08", "\x0b", "\x0c", "\x1b", "\x1f", "\x7f", "\x80", "\x9f"]
            for where, filler in [("early", ""), ("late", "# a comment line\n" * 2000)]
        ],
        pytest.param("connections:\r\n  pg:\r\n\r\r\n    password: hunter2\x1b\n".encode(),
                     " holds a character YAML does not allow (line 5)", id="crlf-and-cr-lines"),
        *[
            pytest.param("connections:\n  pg:\n    password: hunter2\n".encode(codec),
                         " holds a character YAML does not allow (line 1)", id=f"{codec}-without-bom")
            for codec in ["utf-16-le", "utf-16-be"]
        ],
    ],
)  # fmt: skip
def test_yaml_errors_quote_nothing_of_the_file(home, content, problem):
    import traceback

    path = home / ".orvel" / "databases.yaml"
    path.parent.mkdir()
    path.write_bytes(content)
    with pytest.raises(ValueError) as failure:
        get_local_database_config("pg")
    error = failure.value
    assert type(error) is ValueError
    assert error.args == (f"{path}{problem}",)
    assert error.__context__ is None and error.__cause__ is None
    shown = "".join([str(error), repr(error), *traceback.format_exception(error)])
    for secret in ("hunter2", "aHVudGVy", "\\xff"):
        assert secret not in shown


@pytest.mark.parametrize(("written", "read"), [("!!str 0123", "0123"), ("! 5432", "5432"), ("!!str", "")])
def test_yaml_str_tags_stay_allowed(home, written, read):
    path = home / ".orvel" / "databases.yaml"
    path.parent.mkdir()
    path.write_text(f"connections:\n  pg:\n    port: {written}\n", encoding="utf-8")
    assert get_local_database_config("pg") == {"port": read}


# --- the web backend's store ----------------------------------------------------------


def test_backend_store_round_trip_encrypted(tmp_path, monkeypatch):
    from backend.services import databases as store

    db = tmp_path / "backend.sqlite3"
    monkeypatch.setenv(store.DB_ENV, str(db))
    monkeypatch.delenv(store.SECRET_KEY_ENV, raising=False)
    with pytest.raises(ValueError, match=store.SECRET_KEY_ENV):
        store.get_database_config("c1")

    monkeypatch.setenv(store.SECRET_KEY_ENV, Fernet.generate_key().decode())
    config = {"type": "SNOWFLAKE", "password": "hunter2-secret", "host": "acct"}
    store.save_database_config("c1", config)
    store.save_database_config("c1", {**config, "role": "R"})

    assert store.get_database_config("c1") == {**config, "role": "R"}
    assert store.get_database_config("c2") is None
    assert b"hunter2-secret" not in db.read_bytes()

    with pytest.raises(ValueError, match=r"connection 'c1', setting 'password' must be a single value") as failure:
        store.save_database_config("c1", {**config, "password": ["hunter2-secret"]})
    assert "hunter2" not in str(failure.value)
    assert store.get_database_config("c1") == {**config, "role": "R"}

    monkeypatch.setenv(store.SECRET_KEY_ENV, Fernet.generate_key().decode())
    with pytest.raises(ValueError, match="cannot be decrypted"):
        store.get_database_config("c1")
    assert store.delete_database_config("c1") is True
    assert store.get_database_config("c1") is None
