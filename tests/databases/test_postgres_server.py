"""Engines from ~/.orvel/databases.yaml and from the web backend's store, against a real
PostgreSQL server."""

from __future__ import annotations

import json
import logging

import pytest
from cryptography.fernet import Fernet
from sqlalchemy import text
from sqlalchemy.exc import OperationalError

from orvel.databases.connections import get_db_engine


def pg_config(server, login, **changes):
    config = {
        "type": "POSTGRES",
        "host": server.host,
        "port": str(server.port),
        "username": login.role,
        "password": login.password,
        "database": login.database,
    }
    config.update(changes)
    return config


def test_awkward_names_and_password_connect_and_query(postgres_server, awkward_login, databases_yaml, caplog):
    databases_yaml({"shop": pg_config(postgres_server, awkward_login)})
    caplog.set_level(logging.DEBUG)

    engine = get_db_engine("shop", mode="cli")
    with engine.connect() as conn:
        row = conn.execute(text("SELECT current_user, current_database(), 6 * 7")).one()

    assert tuple(row) == (awkward_login.role, awkward_login.database, 42)
    assert awkward_login.password not in repr(engine) and awkward_login.password not in caplog.text
    assert get_db_engine("shop", "ignored-schema", "cli") is engine


def test_pre_ping_recovers_a_connection_the_server_ended(postgres_server, awkward_login, databases_yaml):
    databases_yaml({"shop": pg_config(postgres_server, awkward_login)})
    engine = get_db_engine("shop", mode="cli")
    with engine.connect() as conn:
        first_pid = conn.execute(text("SELECT pg_backend_pid()")).scalar_one()

    with postgres_server.admin_connect() as admin:
        admin.execute("SELECT pg_terminate_backend(%s)", (first_pid,))
        admin.execute("SELECT pg_sleep(0.2)")

    with get_db_engine("shop", mode="cli").connect() as conn:
        second_pid = conn.execute(text("SELECT pg_backend_pid()")).scalar_one()
    assert second_pid != first_pid


def test_wrong_password_fails_without_showing_it(postgres_server, awkward_login, databases_yaml, caplog):
    wrong = "wr0ng@pa:ss/word#" + "x" * 8
    databases_yaml({"shop": pg_config(postgres_server, awkward_login, password=wrong)})
    caplog.set_level(logging.DEBUG)

    engine = get_db_engine("shop", mode="cli")
    with pytest.raises(OperationalError) as failure:
        engine.connect()

    assert "password authentication failed" in str(failure.value)
    for shown in (str(failure.value), repr(failure.value), repr(engine), caplog.text):
        assert wrong not in shown
        assert awkward_login.password not in shown


def test_yaml_keeps_scalars_as_text(postgres_server, awkward_login, home, databases_yaml):
    """A password YAML would read as a flag or an octal number reaches the server as written."""
    from psycopg import sql

    with postgres_server.admin_connect() as admin:
        admin.execute(
            sql.SQL("ALTER ROLE {} PASSWORD {}").format(sql.Identifier(awkward_login.role), sql.Literal("0123"))
        )
    try:
        path = home / ".orvel" / "databases.yaml"
        path.parent.mkdir(parents=True)
        # Unquoted on purpose: YAML 1.1 reads 0123 as 83 and a bare port as an integer.
        path.write_text(
            "connections:\n"
            "  octal:\n"
            "    type: POSTGRES\n"
            f"    host: {postgres_server.host}\n"
            f"    port: {postgres_server.port}\n"
            f"    username: '{awkward_login.role}'\n"
            "    password: 0123\n"
            f"    database: '{awkward_login.database}'\n",
            encoding="utf-8",
        )
        with get_db_engine("octal", mode="cli").connect() as conn:
            assert conn.execute(text("SELECT 1")).scalar_one() == 1
    finally:
        with postgres_server.admin_connect() as admin:
            admin.execute(
                sql.SQL("ALTER ROLE {} PASSWORD {}").format(
                    sql.Identifier(awkward_login.role), sql.Literal(awkward_login.password)
                )
            )


def test_web_mode_reads_the_backend_store(postgres_server, awkward_login, tmp_path, monkeypatch):
    from backend.services import databases as store

    monkeypatch.setenv(store.DB_ENV, str(tmp_path / "backend.sqlite3"))
    monkeypatch.setenv(store.SECRET_KEY_ENV, Fernet.generate_key().decode())
    store.save_database_config("conn-7", pg_config(postgres_server, awkward_login))

    assert awkward_login.password.encode() not in (tmp_path / "backend.sqlite3").read_bytes()
    with get_db_engine("conn-7").connect() as conn:
        assert conn.execute(text("SELECT current_database()")).scalar_one() == awkward_login.database
    with pytest.raises(ValueError, match="No database configuration found"):
        get_db_engine("conn-unknown", mode="web")


@pytest.mark.parametrize("field", ["host", "username", "password", "database"])
def test_a_nul_in_a_setting_never_connects_anywhere(postgres_server, databases_yaml, listener, monkeypatch, field):
    """libpq would stop reading its connection string at the NUL and take what it lost from
    the environment: here the server's port, while the settings name the listener's."""
    server = postgres_server
    for name, value in (("PGHOST", server.host), ("PGPORT", str(server.port)), ("PGUSER", server.admin_user),
                        ("PGPASSWORD", server.admin_password), ("PGDATABASE", "postgres")):  # fmt: skip
        monkeypatch.setenv(name, value)
    config = {"type": "POSTGRES", "host": server.host, "port": str(listener.port), "username": server.admin_user,
              "password": server.admin_password, "database": "postgres"}  # fmt: skip
    config[field] += "\x00tail"
    databases_yaml({"admin": config})

    with pytest.raises(ValueError) as failure:
        with get_db_engine("admin", mode="cli").connect() as conn:  # reached only if the value was taken
            pytest.fail(f"connected to port {conn.execute(text('SELECT inet_server_port()')).scalar_one()}")
    assert str(failure.value) == f"Invalid PostgreSQL {field}: it must not contain a NUL character"
    assert listener.received == []


def test_connections_share_settings_through_merge_keys(postgres_server, awkward_login, home):
    path = home / ".orvel" / "databases.yaml"
    path.parent.mkdir(parents=True)
    path.write_text(
        "server: &server\n"
        "  type: POSTGRES\n"
        f"  host: {postgres_server.host}\n"
        f"  port: {postgres_server.port}\n"
        "  database: postgres\n"
        "connections:\n"
        "  shop:\n"
        "    <<: *server\n"
        f"    username: {json.dumps(awkward_login.role)}\n"
        f"    password: {json.dumps(awkward_login.password)}\n"
        f"    database: {json.dumps(awkward_login.database)}\n",
        encoding="utf-8",
    )
    with get_db_engine("shop", mode="cli").connect() as conn:
        assert conn.execute(text("SELECT current_database()")).scalar_one() == awkward_login.database
