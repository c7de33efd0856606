"""The BigQuery, Snowflake and PostgreSQL engine factories: real engines from the real
dialects, offline; their checks, their caches and their Python-visible shape."""

from __future__ import annotations

import inspect
import json
import threading
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from sqlalchemy.engine import Engine

from orvel.databases import bigquery, postgres, snowflake
from orvel.databases.bigquery import create_bigquery_engine
from orvel.databases.postgres import create_postgres_engine
from orvel.databases.snowflake import create_snowflake_engine

SA_EMAIL = "loader@acme-analytics.iam.gserviceaccount.com"


@pytest.fixture(scope="module")
def service_account_key() -> str:
    """A service-account key of the shape Google issues, with a freshly made RSA key."""
    private = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = private.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    ).decode()
    return json.dumps(
        {
            "type": "service_account",
            "project_id": "acme-analytics",
            "private_key_id": "0123456789abcdef",
            "private_key": pem,
            "client_email": SA_EMAIL,
            "client_id": "1234567890",
            "token_uri": "https://oauth2.googleapis.com/token",
        }
    )


@pytest.fixture
def create_engine_calls(monkeypatch):
    """Records each call of a factory module's `create_engine` and hands it to the real one."""

    def spy_on(module):
        calls = []
        real = module.create_engine

        def recording(*args, **kwargs):
            calls.append((args, kwargs))
            return real(*args, **kwargs)

        monkeypatch.setattr(module, "create_engine", recording)
        return calls

    return spy_on


def pg_args(**changes):
    args = {"username": "analyst", "password": "s3cret", "host": "db.internal", "port": 5432, "database": "shop"}
    args.update(changes)
    return args


# --- BigQuery -----------------------------------------------------------------


def test_no_ambient_google_credentials_are_reachable():
    import google.auth
    from google.auth.compute_engine import _metadata
    from google.auth.exceptions import DefaultCredentialsError

    assert _metadata._NO_GCE_CHECK is True
    with pytest.raises(DefaultCredentialsError):
        google.auth.default()


@pytest.mark.parametrize(
    ("dataset", "location", "url", "dataset_id", "expected_location"),
    [
        ("", "", "bigquery://acme-analytics", None, None),
        ("sales", "EU", "bigquery://acme-analytics/sales", "sales", "EU"),
    ],
)
def test_bigquery_engine_from_a_real_key(
    service_account_key, create_engine_calls, dataset, location, url, dataset_id, expected_location
):
    calls = create_engine_calls(bigquery)
    engine = create_bigquery_engine(
        project_id="acme-analytics", credentials_json=service_account_key, dataset=dataset, location=location
    )

    assert isinstance(engine, Engine)
    assert calls == [
        (
            (url,),
            {
                "credentials_info": json.loads(service_account_key),
                "location": expected_location,
                "pool_pre_ping": True,
            },
        )
    ]
    # What the dialect would connect with: a client over exactly this key, never ambient credentials.
    _, connect_kwargs = engine.dialect.create_connect_args(engine.url)
    client = connect_kwargs["client"]
    assert client.project == "acme-analytics"
    assert client._credentials.service_account_email == SA_EMAIL
    assert client.location == expected_location
    assert engine.dialect.dataset_id == dataset_id
    assert "PRIVATE KEY" not in repr(engine) and "PRIVATE KEY" not in str(engine.url)


def test_bigquery_cache_keys(service_account_key):
    first = create_bigquery_engine(project_id="p1", credentials_json=service_account_key, dataset="", location="US")
    again = create_bigquery_engine(project_id="p1", credentials_json=service_account_key, dataset="", location="US")
    other_location = create_bigquery_engine(
        project_id="p1", credentials_json=service_account_key, dataset="", location="EU"
    )
    dataset_left_out = create_bigquery_engine(project_id="p1", credentials_json=service_account_key, location="US")
    reordered = create_bigquery_engine(
        credentials_json=service_account_key, project_id="p1", dataset="", location="US"
    )

    assert again is first
    assert len({id(first), id(other_location), id(dataset_left_out), id(reordered)}) == 4
    assert create_bigquery_engine.cache_info().currsize == 4


@pytest.mark.parametrize(
    ("project_id", "credentials_json", "error", "message"),
    [
        ("", '{"type": "service_account"}', ValueError, "Missing required BigQuery credentials"),
        ("p", "", ValueError, "Missing required BigQuery credentials"),
        ("", "not json", ValueError, "Missing required BigQuery credentials"),  # tested before parsing
        ("p", "not json at all", json.JSONDecodeError, "Expecting value"),
        # Anything but a non-empty object would leave the dialect to the server's own identity.
        ("p", "{}", ValueError, "expected a non-empty JSON object"),
        ("p", "[]", ValueError, "expected a non-empty JSON object"),
        ("p", '["k"]', ValueError, "expected a non-empty JSON object"),
        ("p", "0", ValueError, "expected a non-empty JSON object"),
        ("p", "null", ValueError, "expected a non-empty JSON object"),
        ("p", "false", ValueError, "expected a non-empty JSON object"),
        ("p", '"text"', ValueError, "expected a non-empty JSON object"),
    ],
)
def test_bigquery_refuses_missing_or_unusable_keys(project_id, credentials_json, error, message):
    for _ in range(2):  # nothing is cached for a failed call: it fails again
        with pytest.raises(error, match=message) as failure:
            create_bigquery_engine(project_id=project_id, credentials_json=credentials_json)
        if credentials_json and error is ValueError:
            assert credentials_json not in str(failure.value)
    assert create_bigquery_engine.cache_info().currsize == 0


BAD_PROJECT = "Invalid BigQuery project_id: use only letters, digits, '-', '_', '.' and ':', and not '.' or '..' alone"


@pytest.mark.parametrize(
    "project_id",
    [
        "p@q",
        "acme/analytics",
        "p?credentials_path=/srv/key.json",
        "@evil",
        # Brackets read as an address literal: the project inside them, and nothing after.
        "[victim-project]",
        "[victim-project]-sandbox",
        "acme]",
        "[acme",
        # The client puts the project into its request paths unescaped: "#" ends the path
        # at "victim", "%2F" adds a segment, "." and ".." are dot segments that drop it.
        "victim#x",
        "victim%2Fdatasets",
        ".",
        "..",
        "acme analytics",
        "acmé",
        "acme\u200b",
        7,
    ],
)
def test_bigquery_refuses_projects_that_would_change_the_url(service_account_key, create_engine_calls, project_id):
    calls = create_engine_calls(bigquery)
    with pytest.raises(ValueError) as failure:
        create_bigquery_engine(project_id=project_id, credentials_json=service_account_key, dataset="ds")
    assert str(failure.value) == BAD_PROJECT
    assert calls == []


def test_bigquery_every_project_not_refused_reaches_the_engine_unchanged(service_account_key, monkeypatch):
    from sqlalchemy.engine import make_url

    # What create_engine does first with a URL text: parse it back.
    monkeypatch.setattr(bigquery, "create_engine", lambda url, **kwargs: make_url(url))
    pieces = [chr(c) for c in range(1, 128)] + ["é", "\u3000", "%41", "::", "#x", "[victim]", "[::1]:8", ".", ".."]
    allowed = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:")
    for piece in pieces:
        for project_id in (f"acme{piece}p", f"{piece}acme", f"acme{piece}", piece):
            try:
                url = create_bigquery_engine(project_id=project_id, credentials_json=service_account_key, dataset="d/s")
            except ValueError as failure:
                assert str(failure) == BAD_PROJECT, repr(project_id)
                assert not set(project_id) <= allowed or project_id in (".", ".."), repr(project_id)
                continue
            assert set(project_id) <= allowed, repr(project_id)
            assert (url.host, url.database, dict(url.query)) == (project_id, "d/s", {}), repr(project_id)
    domain_scoped = create_bigquery_engine(
        project_id="example.com:analytics", credentials_json=service_account_key, dataset="d"
    )
    assert domain_scoped.host == "example.com:analytics"


def test_bigquery_hostile_dataset_stays_literal(service_account_key, create_engine_calls):
    calls = create_engine_calls(bigquery)
    engine = create_bigquery_engine(
        project_id="example.com:acme",
        credentials_json=service_account_key,
        dataset="ds?credentials_path=/srv/key.json",
    )

    url = calls[0][0][0]
    assert url == "bigquery://[example.com:acme]/ds%3Fcredentials_path%3D/srv/key.json"
    assert dict(engine.url.query) == {}
    assert engine.url.host == "example.com:acme"
    assert engine.url.database == "ds?credentials_path=/srv/key.json"
    _, connect_kwargs = engine.dialect.create_connect_args(engine.url)
    assert engine.dialect.credentials_path is None
    assert connect_kwargs["client"]._credentials.service_account_email == SA_EMAIL


# --- Snowflake ----------------------------------------------------------------


def test_snowflake_engine_hands_every_part_to_the_connector():
    password = "p@ss:/#?%&=+ wörd"
    engine = create_snowflake_engine(
        username="ana@acme",
        password=password,
        account="xy12345",
        role="ANALYST",
        warehouse="COMPUTE_WH",
        database="RAW/2024",
        schema="PUBLIC",
    )

    _, kwargs = engine.dialect.create_connect_args(engine.url)
    assert {k: kwargs[k] for k in ("user", "password", "account", "role", "warehouse", "database", "schema")} == {
        "user": "ana@acme",
        "password": password,
        "account": "xy12345",
        "role": "ANALYST",
        "warehouse": "COMPUTE_WH",
        "database": "RAW/2024",
        "schema": "PUBLIC",
    }
    assert kwargs["host"] == "xy12345.snowflakecomputing.com"
    assert password not in repr(engine)


def test_snowflake_leaves_out_empty_optional_parts(monkeypatch):
    seen = []
    real = snowflake.build_snowflake_url
    monkeypatch.setattr(snowflake, "build_snowflake_url", lambda **kw: seen.append(kw) or real(**kw))
    engine = create_snowflake_engine(
        username="u", password="p", account="acct", role="", warehouse="", database="", schema=""
    )

    assert seen == [
        {"username": "u", "password": "p", "account": "acct", "role": "", "warehouse": "", "database": "", "schema": ""}
    ]
    _, kwargs = engine.dialect.create_connect_args(engine.url)
    assert not {"role", "warehouse", "database", "schema"} & set(kwargs)


@pytest.mark.parametrize("missing", ["username", "password", "account"])
def test_snowflake_requires_its_credentials(monkeypatch, missing):
    monkeypatch.setattr(snowflake, "build_snowflake_url", lambda **kw: pytest.fail("builder called"))
    args = dict(username="u", password="hunter2", account="a", role="r", warehouse="w", database="d", schema="s")
    args[missing] = ""
    with pytest.raises(ValueError) as failure:
        create_snowflake_engine(**args)
    assert str(failure.value) == "Missing required Snowflake credentials: username, password, account"


BAD_ACCOUNT = "Invalid Snowflake account: use only letters, digits, '-', '_' and '.'"
FOREIGN_ACCOUNT_HOST = "Invalid Snowflake account: '.snowflakecomputing.com' may only end it"


def sf_args(**changes):
    args = dict(username="u", password="hunter2", account="xy12345", role="", warehouse="", database="", schema="")
    args.update(changes)
    return args


@pytest.mark.parametrize(
    ("account", "message"),
    [
        ("evil.example:443/#", BAD_ACCOUNT),
        ("evil.example/", BAD_ACCOUNT),
        ("evil.example?", BAD_ACCOUNT),
        ("xy12345@evil.example", BAD_ACCOUNT),
        ("evil.example#", BAD_ACCOUNT),
        ("xy 12345", BAD_ACCOUNT),
        ("xy12345\n", BAD_ACCOUNT),
        ("xy１２３", BAD_ACCOUNT),  # full-width digits: not ASCII
        ("ｅvil.example／", BAD_ACCOUNT),  # full-width letters and solidus
        # Letters, digits and dots alone, but the dialect then takes the whole text as the host.
        ("xy12345.snowflakecomputing.com.evil.example", FOREIGN_ACCOUNT_HOST),
    ],
)
def test_snowflake_refuses_accounts_that_name_another_host(create_engine_calls, account, message):
    calls = create_engine_calls(snowflake)
    with pytest.raises(ValueError) as failure:
        create_snowflake_engine(**sf_args(account=account))
    assert str(failure.value) == message
    assert calls == [] and create_snowflake_engine.cache_info().currsize == 0


@pytest.mark.parametrize(
    "account",
    ["xy12345", "xy12345.eu-west-1", "myorg-account_1", "xy12345.eu-west-1.privatelink", "XY12345.EU-WEST-1.AWS",
     "xy12345.eu-west-1.snowflakecomputing.com"],
)  # fmt: skip
def test_snowflake_accounts_stay_under_the_service_domain(account):
    engine = create_snowflake_engine(**sf_args(account=account))
    _, kwargs = engine.dialect.create_connect_args(engine.url)
    assert kwargs["host"].startswith(account) and kwargs["host"].endswith(".snowflakecomputing.com")


def test_snowflake_login_never_reaches_a_host_named_in_the_account(listener):
    import snowflake.connector

    with pytest.raises(ValueError, match="Invalid Snowflake account"):
        engine = create_snowflake_engine(**sf_args(account=f"127.0.0.1:{listener.port}/#"))
        # Reached only if the account was taken: try the login, briefly.
        _, kwargs = engine.dialect.create_connect_args(engine.url)
        snowflake.connector.connect(**kwargs, login_timeout=5)
    assert listener.received == []


# --- PostgreSQL ---------------------------------------------------------------


@pytest.mark.parametrize("missing", ["username", "password", "host", "database"])
def test_postgres_requires_its_credentials(missing):
    with pytest.raises(ValueError) as failure:
        create_postgres_engine(**pg_args(**{missing: ""}))
    assert str(failure.value) == "username, password, host, database are required for Postgres"
    assert "s3cret" not in str(failure.value)


@pytest.mark.parametrize("port", ["", 0, "5432", 6543])
def test_postgres_port_is_handed_on_unchanged(monkeypatch, port):
    seen = []
    real = postgres.build_postgres_url
    monkeypatch.setattr(postgres, "build_postgres_url", lambda **kw: seen.append(kw) or real(**kw))
    engine = create_postgres_engine(**pg_args(port=port))

    assert seen[0]["port"] == port and list(seen[0]) == ["username", "password", "host", "port", "database"]
    assert engine.url.drivername == "postgresql+psycopg"
    assert engine.url.port == (None if port == "" else int(port))


def test_postgres_cache_keys_keep_keyword_order_and_port_type():
    engine = create_postgres_engine(**pg_args())
    assert create_postgres_engine(**pg_args()) is engine
    as_text = create_postgres_engine(**pg_args(port="5432"))
    reordered = create_postgres_engine(**dict(reversed(list(pg_args().items()))))

    assert len({id(engine), id(as_text), id(reordered)}) == 3
    assert create_postgres_engine.cache_info().currsize == 3


@pytest.mark.parametrize("others", [255, 256])
def test_least_recently_used_entry_goes_after_256_others(others):
    kept = create_postgres_engine(**pg_args())
    for n in range(others):
        create_postgres_engine(**pg_args(database=f"db{n}"))

    again = create_postgres_engine(**pg_args())
    assert (again is kept) is (others == 255)


def test_one_engine_kept_per_key_under_concurrent_first_calls(monkeypatch):
    real = postgres.create_engine
    built = []

    def slow_create_engine(*args, **kwargs):
        time.sleep(0.01)  # keep the build window open so the threads overlap
        engine = real(*args, **kwargs)
        built.append(engine)
        return engine

    monkeypatch.setattr(postgres, "create_engine", slow_create_engine)
    start = threading.Barrier(32)
    results: list[Engine] = [None] * 32  # type: ignore[list-item]

    def call(i: int) -> None:
        start.wait()
        results[i] = create_postgres_engine(**pg_args(database=f"db{i % 4}"))

    threads = [threading.Thread(target=call, args=(i,)) for i in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    assert create_postgres_engine.cache_info().currsize == 4
    for key in range(4):
        kept = create_postgres_engine(**pg_args(database=f"db{key}"))
        assert kept in built
        assert all(create_postgres_engine(**pg_args(database=f"db{key}")) is kept for _ in range(3))
        assert kept.url.database == f"db{key}"


# --- Shape as Python sees it ----------------------------------------------------


@pytest.mark.parametrize(
    ("factory", "signature", "doc"),
    [
        (
            create_bigquery_engine,
            "(*, project_id: 'str', credentials_json: 'str', dataset: 'str' = '', location: 'str' = '') -> 'Engine'",
            "Create a SQLAlchemy Engine for BigQuery.",
        ),
        (
            create_snowflake_engine,
            "(*, username: 'str', password: 'str', account: 'str', role: 'str', warehouse: 'str', "
            "database: 'str', schema: 'str') -> 'Engine'",
            "Create a SQLAlchemy Engine for Snowflake.",
        ),
        (
            create_postgres_engine,
            "(*, username: 'str', password: 'str', host: 'str', port: 'str | int', database: 'str', "
            "hostaddr: 'str' = '', password_only: 'bool' = False) -> 'Engine'",
            "Create a SQLAlchemy Engine for PostgreSQL.",
        ),
    ],
)
def test_factories_are_lru_cache_wrappers_with_keyword_only_parameters(factory, signature, doc):
    import functools

    assert type(factory) is type(functools.lru_cache(maxsize=256)(len))
    assert factory.cache_parameters() == {"maxsize": 256, "typed": False}
    assert str(inspect.signature(factory)) == signature
    assert factory.__doc__.startswith(doc)
    with pytest.raises(TypeError):
        factory("positional")
    with pytest.raises(TypeError):
        factory(unknown="x")


def test_snowflake_without_schema_is_refused():
    with pytest.raises(TypeError, match="schema"):
        create_snowflake_engine(username="u", password="p", account="a", role="", warehouse="", database="")


def test_module_attributes_bound_at_load():
    import functools

    import sqlalchemy

    for module, builder in ((snowflake, "build_snowflake_url"), (postgres, "build_postgres_url")):
        assert module.lru_cache is functools.lru_cache
        assert module.create_engine is sqlalchemy.create_engine
        assert module.Engine is Engine
        assert callable(getattr(module, builder))
    assert bigquery.json is json and bigquery.lru_cache is functools.lru_cache
