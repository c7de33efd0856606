"""Engines from ~/.orvel/databases.yaml and from the web backend's store, against a real
PostgreSQL server."""

from __future__ import annotations

import json
import logging
from pathlib import Path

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


@pytest.fixture
def web_store(tmp_path, monkeypatch):
    """The web backend's store, in a file of the test's own."""
    from backend.services import databases as store

    monkeypatch.setenv(store.DB_ENV, str(tmp_path / "backend.sqlite3"))
    monkeypatch.setenv(store.SECRET_KEY_ENV, Fernet.generate_key().decode())
    return store


@pytest.fixture
def loopback_allowed(monkeypatch):
    """A development machine: the test server is on 127.0.0.1."""
    monkeypatch.setenv("ORVEL_WEB_ALLOW_LOOPBACK", "1")


def test_web_mode_reads_the_backend_store(postgres_server, awkward_login, web_store, loopback_allowed, tmp_path):
    store = web_store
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


# --- a web login is the web user's: nothing of the server's own identity ------------------------


@pytest.fixture
def server_identity(home, certificate_logins):
    """The certificate and key of the role the server admits by certificate, where libpq looks
    for this process's own (~/.postgresql)."""
    folder = home / ".postgresql"
    folder.mkdir()
    (folder / "postgresql.crt").write_bytes(certificate_logins.client_cert)
    key = folder / "postgresql.key"
    key.write_bytes(certificate_logins.client_key)
    key.chmod(0o600)
    return folder


@pytest.mark.parametrize("admitted_by", ["certificate", "trust"])
def test_web_logins_take_no_identity_but_the_users_password(
    postgres_server, certificate_logins, server_identity, web_store, databases_yaml, loopback_allowed, admitted_by
):
    """A database that asks for no password, or admits this process's certificate, must not let
    a web user in as whoever they name; a CLI user's certificate is their own."""
    role = certificate_logins.cert_role if admitted_by == "certificate" else certificate_logins.trust_role
    config = {"type": "POSTGRES", "host": postgres_server.host, "port": str(postgres_server.port), "username": role,
              "password": "any password at all", "database": "postgres"}  # fmt: skip
    databases_yaml({"mine": config})
    with get_db_engine("mine", mode="cli").connect() as conn:
        assert conn.execute(text("SELECT current_user")).scalar_one() == role

    web_store.save_database_config("c1", config)
    with pytest.raises(OperationalError):
        with get_db_engine("c1").connect() as conn:
            pytest.fail(f"logged in as {conn.execute(text('SELECT current_user')).scalar_one()}")


def test_a_web_login_by_password_shows_nothing_of_the_server(
    postgres_server, awkward_login, certificate_logins, server_identity, web_store, loopback_allowed, resolver
):
    """The user's password logs in; the server's certificate is not presented, and libpq
    connects to the address that was checked, not to whatever the name later resolves to."""
    resolver["localhost"] = ["127.0.0.1"]
    web_store.save_database_config("c1", pg_config(postgres_server, awkward_login, host="localhost"))
    with get_db_engine("c1").connect() as conn:
        user, client_dn = conn.execute(
            text("SELECT current_user, client_dn FROM pg_stat_ssl WHERE pid = pg_backend_pid()")
        ).one()
        options = {o.keyword.decode(): o.val for o in conn.connection.dbapi_connection.pgconn.info}

    assert (user, client_dn) == (awkward_login.role, None)
    assert {key: options[key] for key in ("host", "hostaddr", "sslcertmode", "require_auth", "gssencmode")} == {
        "host": b"localhost",
        "hostaddr": b"127.0.0.1",
        "sslcertmode": b"disable",
        "require_auth": b"scram-sha-256,md5,password",
        "gssencmode": b"disable",
    }
    assert not Path(options["passfile"].decode()).exists()


def test_each_checked_address_is_tried_in_turn(postgres_server, awkward_login):
    """A name that resolved to several addresses keeps libpq's failover across them."""
    from orvel.databases.postgres import create_postgres_engine

    engine = create_postgres_engine(username=awkward_login.role, password=awkward_login.password, host="localhost",
                                    port=postgres_server.port, database=awkward_login.database,
                                    hostaddr="127.0.0.2,127.0.0.1")  # fmt: skip
    with engine.connect() as conn:
        assert conn.execute(text("SELECT host(inet_server_addr())")).scalar_one() == "127.0.0.1"
