"""Web connections come from a web user: they must not make the server read its own files
or reach its local PostgreSQL. CLI connections are the user's own and keep both."""

from __future__ import annotations

import json
import sys
import types

import pytest
from cryptography.fernet import Fernet
from sqlalchemy import text

from orvel.databases import connections
from orvel.databases.connections import get_db_engine

WEB_KEYFILE = 'Invalid keyfile: web connections give the BigQuery key as text in "password", not as a file path'
WEB_HOST = (
    "Invalid PostgreSQL host: web connections give a host name or an IP address "
    "(no socket folder, host list, user, port or path)"
)
FACTORIES = ["create_bigquery_engine", "create_postgres_engine", "create_clickhouse_engine"]


@pytest.fixture
def stored(monkeypatch):
    """Both lookups replaced: the web store and the CLI file answer from one table."""
    table: dict = {}
    backend = types.ModuleType("backend.services.databases")
    backend.get_database_config = table.get
    monkeypatch.setitem(sys.modules, "backend.services.databases", backend)
    monkeypatch.setattr(connections, "get_local_database_config", table.get)
    return table


@pytest.fixture
def built(monkeypatch):
    """The factories record their calls; `Path` records every file it is asked to open."""
    calls = []
    for name in FACTORIES:
        monkeypatch.setattr(connections, name, lambda _name=name, **kw: calls.append((_name, kw)) or "engine")
    real_path = connections.Path
    monkeypatch.setattr(connections, "Path", lambda p: calls.append(("Path", p)) or real_path(p))
    return calls


@pytest.fixture
def key_files(home):
    (home / "keys").mkdir()
    (home / "keys" / "sa.json").write_text('{"type": "service_account", "private_key": "SERVER-KEY"}')
    (home / "notes.txt").write_text("not a key: db password hunter2")
    return home


@pytest.mark.parametrize(
    "keyfile",
    ["~/keys/sa.json", "{home}/keys/sa.json", "{home}/notes.txt", "{home}/missing.json", "/etc/shadow", True],
)
@pytest.mark.parametrize("kind", ["BIGQUERY", "POSTGRES"])
def test_web_mode_refuses_a_key_file_before_touching_it(stored, built, key_files, keyfile, kind):
    if isinstance(keyfile, str):
        keyfile = keyfile.format(home=key_files)
    stored["c1"] = {"type": kind, "host": "acme", "password": "{}", "keyfile": keyfile}
    with pytest.raises(ValueError) as failure:
        get_db_engine("c1", mode="web")
    assert str(failure.value) == WEB_KEYFILE
    assert failure.value.__context__ is None
    assert built == []


@pytest.mark.parametrize("keyfile", ["", None])
def test_web_mode_without_a_key_file_uses_the_key_text(stored, built, keyfile):
    stored["c1"] = {"type": "BIGQUERY", "host": "acme", "password": '{"k": 1}', "keyfile": keyfile}
    assert get_db_engine("c1") == "engine"
    assert built == [("create_bigquery_engine", {"project_id": "acme", "credentials_json": '{"k": 1}', "dataset": "",
                                                 "location": ""})]  # fmt: skip


def test_cli_mode_reads_the_key_file(stored, built, key_files):
    stored["local"] = {"type": "BIGQUERY", "host": "acme", "keyfile": "~/keys/sa.json"}
    get_db_engine("local", mode="cli")
    assert built[0] == ("Path", "~/keys/sa.json")
    assert "SERVER-KEY" in built[1][1]["credentials_json"]


POSTGRES = {"type": "POSTGRES", "port": "5432", "username": "u", "password": "p", "database": "d"}


@pytest.mark.parametrize(
    "host",
    [
        "/var/run/postgresql",  # a socket folder
        "@pg-abstract",  # an abstract socket
        "db1.internal,db2.internal",  # a host list
        "db1.internal,/var/run/postgresql",
        "db.internal ",
        " db.internal",
        "db internal",
        "db.internal/x",
        "db.internal?sslmode=disable",
        "db.internal#x",
        "admin@db.internal",
        "db.internal:5433",
        "host=db.internal",
        "ｄb.internal",  # a look-alike letter
        "[::1",
        5432,
    ],
)
def test_web_mode_refuses_postgres_hosts_that_are_not_one_host(stored, built, host):
    stored["c1"] = {**POSTGRES, "host": host}
    with pytest.raises(ValueError) as failure:
        get_db_engine("c1", mode="web")
    assert str(failure.value) == WEB_HOST
    assert built == []


WEB_LOGIN = {"hostaddr": "", "password_only": True}


def web_refusal(kind):
    return (
        f"Invalid {kind} host: web connections do not reach the server itself or its cloud's metadata service "
        "(a loopback, unspecified, link-local or metadata address, or a name that resolves to one)"
    )


CLICKHOUSE = {"type": "CLICKHOUSE", "port": "8443", "username": "u", "password": "p", "database": "d"}
KINDS = {"POSTGRES": ("PostgreSQL", POSTGRES), "CLICKHOUSE": ("ClickHouse", CLICKHOUSE)}
NAMES = {  # what the resolver gives for the names of these tests
    "metadata.google.internal": ["169.254.169.254"],
    "imds.example": ["fd00:ec2::254"],
    "rebound.example": ["10.0.0.5", "127.0.0.1"],
    "all.example": ["0.0.0.0"],
    "warehouse.internal": ["10.1.2.3"],
    "replicas.internal": ["10.0.0.2", "10.0.0.1", "10.0.0.2"],
    "dual.internal": ["2001:db8::9", "10.0.0.9", "2001:db8::3", "10.0.0.3"],
    "six.internal": ["2001:db8::7"],
}
LOOPBACK = ["127.0.0.1", "127.1", "2130706433", "0x7f000001", "0177.0.0.1", "127.42.0.9", "localhost", "::1", "[::1]",
            "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1", "[::ffff:7f00:1]", "rebound.example"]  # fmt: skip
NEVER = ["0.0.0.0", "0", "::", "[::]", "::ffff:0.0.0.0", "all.example", "169.254.169.254", "169.254.0.1",
         "2852039166", "::ffff:169.254.169.254", "fe80::1", "fe80::1%eth0", "fe80::1%nosuch9", "[fe80::1%eth0]",
         "FE80::a:b", "metadata.google.internal", "fd00:ec2::254", "[fd00:ec2::254]", "imds.example"]  # fmt: skip


@pytest.fixture
def names(resolver):
    resolver.update(NAMES)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("allow", [None, "true"])
@pytest.mark.parametrize("host", LOOPBACK + NEVER)
def test_web_mode_refuses_hosts_that_reach_the_server_itself(stored, built, names, monkeypatch, kind, allow, host):
    if allow is not None:
        monkeypatch.setenv("ORVEL_WEB_ALLOW_LOOPBACK", allow)
    name, config = KINDS[kind]
    stored["c1"] = {**config, "host": host}
    with pytest.raises(ValueError) as failure:
        get_db_engine("c1", mode="web")
    assert str(failure.value) == web_refusal(name)
    assert built == []

    # The user's own settings, in CLI mode, reach the factory as they are.
    stored["local"] = stored["c1"]
    assert get_db_engine("local", mode="cli") == "engine"
    assert built == [(f"create_{kind.lower()}_engine", {k: v for k, v in stored["c1"].items() if k != "type"})]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("host", LOOPBACK + NEVER)
def test_a_development_machine_allows_loopback_hosts_only(stored, built, names, monkeypatch, kind, host):
    monkeypatch.setenv("ORVEL_WEB_ALLOW_LOOPBACK", "1")
    name, config = KINDS[kind]
    stored["c1"] = {**config, "host": host}
    if host in NEVER:
        with pytest.raises(ValueError, match=f"^Invalid {name} host: web connections do not reach"):
            get_db_engine("c1", mode="web")
        assert built == []
    else:
        assert get_db_engine("c1", mode="web") == "engine"
        assert built[0][1]["host"] == host


@pytest.mark.parametrize(
    ("host", "hostaddr"),
    [
        ("10.0.0.7", "10.0.0.7"),
        ("192.168.1.20", "192.168.1.20"),
        ("172.16.5.4", "172.16.5.4"),
        ("100.64.0.1", "100.64.0.1"),
        ("8.8.8.8", "8.8.8.8"),
        ("2001:db8::5", "2001:db8::5"),
        ("[fd12:3456::1]", "fd12:3456::1"),
        ("warehouse.internal", "10.1.2.3"),
        ("replicas.internal", "10.0.0.1,10.0.0.2"),  # in one order, however the name server rotates them
        ("dual.internal", "2001:db8::3,2001:db8::9,10.0.0.3,10.0.0.9"),  # the resolver's preferred family first
        ("six.internal", "2001:db8::7"),
        ("db.nowhere", ""),  # does not resolve: the driver fails on it as before
    ],
)
@pytest.mark.parametrize("kind", KINDS)
def test_web_mode_takes_private_and_public_hosts(stored, built, names, kind, host, hostaddr):
    stored["c1"] = {**KINDS[kind][1], "host": host}
    assert get_db_engine("c1") == "engine"
    row = {k: v for k, v in stored["c1"].items() if k != "type"}
    if kind == "POSTGRES":  # connected to the addresses checked, by the user's password alone
        assert built == [("create_postgres_engine", {**row, **WEB_LOGIN, "hostaddr": hostaddr})]
    else:
        assert built == [("create_clickhouse_engine", row)]


def test_a_clickhouse_host_that_is_no_host_is_left_to_the_factory(stored):
    stored["c1"] = {**CLICKHOUSE, "host": "admin@127.0.0.1"}
    with pytest.raises(ValueError, match="^Invalid ClickHouse host: give a host name or an IP address alone"):
        get_db_engine("c1", mode="web")


def test_an_internal_service_never_gets_a_web_clickhouse_request(stored, httpserver):
    """The driver would show the service's reply body in its error text."""
    httpserver.expect_request("/").respond_with_data("INTERNAL ADMIN PAGE: token=abc123", status=500)
    stored["c1"] = {**CLICKHOUSE, "host": "127.0.0.1", "port": str(httpserver.port)}
    with pytest.raises(ValueError) as failure:
        with get_db_engine("c1").connect():
            pass
    assert str(failure.value) == web_refusal("ClickHouse")
    assert httpserver.log == []


@pytest.mark.parametrize("host", ["/var/run/postgresql", "db1.internal,db2.internal", "@pg-abstract"])
def test_cli_mode_keeps_socket_folders_and_host_lists(stored, built, host):
    stored["local"] = {**POSTGRES, "host": host}
    assert get_db_engine("local", mode="cli") == "engine"
    assert built == [("create_postgres_engine", {**{k: v for k, v in POSTGRES.items() if k != "type"}, "host": host})]


def test_web_mode_leaves_a_missing_host_to_the_dispatch(stored, built):
    stored["c1"] = dict(POSTGRES)
    with pytest.raises(KeyError, match="host"):
        get_db_engine("c1")


def test_the_servers_local_socket_is_reached_from_cli_mode_only(postgres_server, stored):
    """The server trusts local logins: a web user naming its socket folder, with any
    password, would otherwise be connected as its administrator."""
    config = {"type": "POSTGRES", "host": postgres_server.socket_dir, "port": str(postgres_server.port),
              "username": postgres_server.admin_user, "password": "not-the-password", "database": "postgres"}  # fmt: skip
    stored["local"] = stored["c1"] = config

    with get_db_engine("local", mode="cli").connect() as conn:
        assert conn.execute(text("SELECT current_user")).scalar_one() == postgres_server.admin_user
    with pytest.raises(ValueError, match="Invalid PostgreSQL host"):
        get_db_engine("c1", mode="web")


@pytest.mark.parametrize(("keyfile", "saved"), [("/srv/sa.json", False), ("~/sa.json", False), ("", True), (None, True)])
def test_the_web_store_refuses_to_save_a_key_file(tmp_path, monkeypatch, keyfile, saved):
    from backend.services import databases as store

    monkeypatch.setenv(store.DB_ENV, str(tmp_path / "backend.sqlite3"))
    monkeypatch.setenv(store.SECRET_KEY_ENV, Fernet.generate_key().decode())
    config = {"type": "BIGQUERY", "host": "acme", "password": "{}", "keyfile": keyfile}
    if saved:
        store.save_database_config("c1", config)
        assert store.get_database_config("c1") == config
    else:
        with pytest.raises(ValueError, match="connection 'c1', setting 'keyfile' is not accepted"):
            store.save_database_config("c1", config)
        assert store.get_database_config("c1") is None


# --- a web user's BigQuery key must not choose where the server sends requests --------------------

WEB_TOKEN_URI = (
    'Invalid BigQuery key in "password": web connections take a "token_uri" that is an https URL on '
    "googleapis.com or accounts.google.com, with no user part and no port but 443"
)
WEB_UNIVERSE = 'Invalid BigQuery key in "password": web connections take no "universe_domain" but googleapis.com'
KEY = {
    "type": "service_account",
    "project_id": "acme",
    "private_key": "-----BEGIN PRIVATE KEY-----\nSERVER-KEY\n-----END PRIVATE KEY-----\n",
    "client_email": "loader@acme.iam.gserviceaccount.com",
    "token_uri": "https://oauth2.googleapis.com/token",
    "universe_domain": "googleapis.com",
}
MISSING = object()


def bigquery_with(field, value):
    key = dict(KEY)
    if value is MISSING:
        del key[field]
    else:
        key[field] = value
    password = json.dumps(key)
    return {"type": "BIGQUERY", "host": "acme", "password": password}, password


@pytest.mark.parametrize(
    ("field", "value", "refusal"),
    [
        *[
            ("token_uri", uri, WEB_TOKEN_URI)
            for uri in [
                "http://127.0.0.1:8080/internal-admin",
                "http://oauth2.googleapis.com/token",  # not https
                "https://127.0.0.1/token",
                "https://[::1]/token",
                "https://metadata.google.internal/token",
                "https://google.com/token",
                "https://evilgoogleapis.com/token",
                "https://oauth2.googleapis.com.evil.example/token",
                "https://accounts.google.com.evil.example/token",
                "https://oauth2.googleapis.com./token",
                "https://.googleapis.com/token",
                "https://a..googleapis.com/token",
                "https://admin@oauth2.googleapis.com/token",  # a user part
                "https://oauth2.googleapis.com:pw@evil.example/token",
                "https://oauth2.googleapis.com:8443/token",  # a port but 443
                "https://oauth2.googleapis.com:/token",
                "https://evil.example\\@oauth2.googleapis.com/token",
                "https://evil.example\\.googleapis.com/token",
                "https://evil.example#@oauth2.googleapis.com/token",
                "https://evil.example?.googleapis.com/token",
                " https://oauth2.googleapis.com/token",
                "https://oauth2.googleapis.com/token\n",
                "https://oauth2.googleapis.com\t.evil.example/token",
                "https://ｏauth2.googleapis.com/token",  # a look-alike letter
                "https:oauth2.googleapis.com/token",
                "//oauth2.googleapis.com/token",
                "",
                None,
                443,
                ["https://oauth2.googleapis.com/token"],
            ]
        ],
        *[
            ("universe_domain", domain, WEB_UNIVERSE)
            for domain in ["example.com", "googleapis.com.evil.example", "127.0.0.1:8080", "GOOGLEAPIS.COM", "", None]
        ],
    ],
)  # fmt: skip
def test_web_mode_refuses_a_key_that_sends_requests_elsewhere(stored, built, field, value, refusal):
    stored["c1"], password = bigquery_with(field, value)
    with pytest.raises(ValueError) as failure:
        get_db_engine("c1", mode="web")
    assert str(failure.value) == refusal
    assert failure.value.__context__ is None
    assert built == []

    # The user's own key, in CLI mode, goes to the factory as it stands.
    stored["local"] = stored["c1"]
    assert get_db_engine("local", mode="cli") == "engine"
    assert built == [("create_bigquery_engine", {"project_id": "acme", "credentials_json": password, "dataset": "",
                                                 "location": ""})]  # fmt: skip


@pytest.mark.parametrize(
    ("field", "value"),
    [
        ("token_uri", "https://oauth2.googleapis.com/token"),
        ("token_uri", "https://accounts.google.com/o/oauth2/token"),
        ("token_uri", "https://oauth2.googleapis.com:443/token"),
        ("token_uri", "HTTPS://OAuth2.GoogleAPIs.com/token"),
        ("token_uri", "https://sts.googleapis.com/v1/token?x=1"),
        ("token_uri", MISSING),  # the auth library refuses it itself, before any request
        ("universe_domain", MISSING),
    ],
)
def test_web_mode_takes_keys_of_google_hosts(stored, built, field, value):
    stored["c1"], password = bigquery_with(field, value)
    assert get_db_engine("c1", mode="web") == "engine"
    assert built[0][1]["credentials_json"] == password


@pytest.mark.parametrize("password", ["not json", '["https://127.0.0.1/"]', "", "[" * 100_000])
def test_web_mode_leaves_a_key_that_is_no_json_object_to_the_factory(stored, built, password):
    stored["c1"] = {"type": "BIGQUERY", "host": "acme", "password": password}
    assert get_db_engine("c1", mode="web") == "engine"
    assert built[0][1]["credentials_json"] == password
