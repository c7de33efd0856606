"""Calls of the cached engine factories as a user would write them, checked (not run) by
mypy --strict and pyright: each line marked `# mistake` must be reported as an error, and
no other line may be."""

from __future__ import annotations

from sqlalchemy.engine import Engine

from orvel.databases import connections
from orvel.databases.bigquery import create_bigquery_engine
from orvel.databases.postgres import create_postgres_engine
from orvel.databases.snowflake import create_snowflake_engine

KEY = '{"type": "service_account"}'


def correct_calls() -> list[Engine]:
    engines = [
        create_postgres_engine(username="u", password="p", host="h", port=5432, database="d"),
        create_postgres_engine(database="d", port="5432", host="h", password="p", username="u"),
        create_snowflake_engine(username="u", password="p", account="a", role="", warehouse="", database="", schema=""),
        create_bigquery_engine(project_id="p", credentials_json=KEY),
        create_bigquery_engine(project_id="p", credentials_json=KEY, dataset="ds", location="EU"),
        connections.create_postgres_engine(username="u", password="p", host="h", port=5432, database="d"),
    ]
    hits: int = create_postgres_engine.cache_info().hits
    size: int | None = create_bigquery_engine.cache_info().maxsize
    maxsize: int = create_snowflake_engine.cache_parameters()["maxsize"]
    print(hits, size, maxsize)
    create_postgres_engine.cache_clear()
    create_snowflake_engine.cache_clear()
    create_bigquery_engine.cache_clear()
    return engines


def mistakes() -> None:
    create_postgres_engine(usr="u", password="p", host="h", port=5432, database="d")  # mistake
    create_postgres_engine("u", "p", "h", 5432, "d")  # mistake
    create_postgres_engine(username="u", password="p", host="h", port=5432)  # mistake
    create_postgres_engine(username="u", password="p", host="h", port=5432.0, database="d")  # mistake
    create_postgres_engine(username="u", password=None, host="h", port=5432, database="d")  # mistake
    create_snowflake_engine(username="u", password="p", account="a", role="", warehouse="", database="")  # mistake
    create_snowflake_engine("u", "p", "a", "", "", "", "")  # mistake
    create_snowflake_engine(username="u", password="p", acount="a", role="", warehouse="", database="", schema="")  # mistake
    create_bigquery_engine("p", KEY)  # mistake
    create_bigquery_engine(project_id="p")  # mistake
    create_bigquery_engine(project_id="p", credentials_json=KEY, dataset=1)  # mistake
    create_bigquery_engine(project="p", credentials_json=KEY)  # mistake
    connections.create_postgres_engine(user="u", password="p", host="h", port=5432, database="d")  # mistake
    create_postgres_engine.cache_info().hit  # mistake
    create_postgres_engine.cache_clear(True)  # mistake
    engine: str = create_bigquery_engine(project_id="p", credentials_json=KEY)  # mistake
    print(engine)
