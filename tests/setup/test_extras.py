"""Install in parts: the required set and the extras as the installed distribution declares
them, the error of a module whose extra is missing, and what works with the required set
alone. Nothing is installed: missing dependencies are simulated in fresh interpreters by an
import finder that refuses them, as an interpreter without them would."""

from __future__ import annotations

import importlib.metadata as metadata
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

REPO = Path(__file__).resolve().parents[2]

REQUIRED = {"langchain", "langchain-core", "langgraph", "langgraph-checkpoint", "pydantic", "httpx", "pyyaml"}
WAREHOUSES = {
    "bigquery": {"sqlalchemy", "sqlalchemy-bigquery"},
    "snowflake": {"sqlalchemy", "snowflake-sqlalchemy"},
    "postgres": {"sqlalchemy", "psycopg[binary]"},
    "clickhouse": {"sqlalchemy", "clickhouse-connect[sqlalchemy]"},
    "motherduck": {"sqlalchemy", "duckdb-engine", "duckdb"},
}
GROUPS = {
    "e2b": {"e2b"},
    "research": {"tavily-python"},
    **WAREHOUSES,
    "warehouse": set().union(*WAREHOUSES.values()),
    "mcp": {"mcp", "langchain-mcp-adapters"},
    "web": {"pyjwt[crypto]", "cryptography", "fastapi"},
}
GROUPS["all"] = set().union(*(GROUPS[name] for name in ("e2b", "research", "warehouse", "mcp", "web")))


def label(requirement: Requirement) -> str:
    extras = f"[{','.join(sorted(requirement.extras))}]" if requirement.extras else ""
    return canonicalize_name(requirement.name) + extras


def declared() -> tuple[list[Requirement], dict[str, list[Requirement]]]:
    """orvel's requirements: those without an extra, and those of each extra, as its metadata states them."""
    meta = metadata.metadata("orvel")
    required: list[Requirement] = []
    extras: dict[str, list[Requirement]] = {name: [] for name in meta.get_all("Provides-Extra") or []}
    for text in meta.get_all("Requires-Dist") or []:
        requirement = Requirement(text)
        owners = [name for name in extras if requirement.marker and requirement.marker.evaluate({"extra": name})]
        if requirement.marker is None or requirement.marker.evaluate({"extra": ""}):
            required.append(requirement)
        for name in owners:
            extras[name].append(requirement)
    return required, extras


def members(extra: str, extras: dict[str, list[Requirement]]) -> set[str]:
    """What installing `orvel[extra]` brings directly, the extras it names of orvel itself resolved."""
    found: set[str] = set()
    for requirement in extras[extra]:
        if canonicalize_name(requirement.name) == "orvel":
            for inner in requirement.extras:
                found |= members(inner, extras)
        else:
            found.add(label(requirement))
    return found


def test_the_distribution_declares_the_required_set_and_each_extra() -> None:
    required, extras = declared()
    assert {label(r) for r in required} == REQUIRED
    assert set(extras) == {*GROUPS, "test"}
    for name, expected in GROUPS.items():
        assert members(name, extras) == expected, name
    # The tests exercise every module: `test` brings `all` and the test tools.
    test = members("test", extras)
    assert test - GROUPS["all"] == {
        "pytest", "pytest-asyncio", "pytest-httpx", "pytest-httpserver", "uvicorn", "mypy", "pyright[nodejs]", "types-pyyaml",
    }
    assert test >= GROUPS["all"]


def test_constraints_pin_every_declared_requirement_within_its_range() -> None:
    pins = {}
    for line in (REPO / "constraints.txt").read_text().splitlines():
        line = line.split("#")[0].strip()
        if line:
            name, version = line.split("==")
            pins[canonicalize_name(name)] = version
    required, extras = declared()
    for requirement in [*required, *(r for group in extras.values() for r in group)]:
        name = canonicalize_name(requirement.name)
        if name == "orvel":
            continue
        assert name in pins, f"{name} has no exact version in constraints.txt"
        assert requirement.specifier.contains(pins[name], prereleases=True), (name, pins[name])


# A finder put first on sys.meta_path that answers for the named modules (and those under
# them) as the import system does for a module that is not installed.
BLOCKER = """
import sys
class Missing:
    def __init__(self, names):
        self.names = set(names)
    def find_spec(self, name, path=None, target=None):
        if any(name == n or name.startswith(n + ".") for n in self.names):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None
sys.meta_path.insert(0, Missing(BLOCKED))
"""


def run(blocked: list[str], script: str, env: dict[str, str] | None = None) -> tuple[object, str]:
    """Runs `script` in a fresh interpreter where `blocked` cannot be imported; returns the
    JSON value of its last printed line and its standard error."""
    code = f"BLOCKED = {blocked!r}\n" + BLOCKER + textwrap.dedent(script)
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1]), done.stderr


@pytest.mark.parametrize(
    ("module", "dependency", "extra"),
    [
        ("orvel.backends.e2b", "e2b", "e2b"),
        ("orvel.clients.tavily", "tavily", "research"),
        ("orvel.databases.bigquery", "sqlalchemy", "bigquery"),
        ("orvel.databases.bigquery", "sqlalchemy_bigquery", "bigquery"),
        ("orvel.databases.snowflake", "snowflake.sqlalchemy", "snowflake"),
        ("orvel.databases.postgres", "psycopg", "postgres"),
        ("orvel.databases.clickhouse", "clickhouse_connect", "clickhouse"),
        ("orvel.databases.motherduck", "duckdb_engine", "motherduck"),
        ("orvel.databases.databricks", "sqlalchemy", "warehouse"),
        ("orvel.databases.connections", "sqlalchemy", "warehouse"),
        ("orvel_cli.lib.mcp", "langchain_mcp_adapters", "mcp"),
        ("backend.core.auth", "jwt", "web"),
        ("backend.core.auth", "fastapi", "web"),
        ("backend.services.databases", "cryptography", "web"),
    ],
)
def test_a_module_whose_extra_is_missing_says_what_to_install(module: str, dependency: str, extra: str) -> None:
    out, _ = run(
        [dependency],
        f"""
        import importlib, json
        def attempt():
            try:
                importlib.import_module({module!r})
            except BaseException as error:
                return [type(error).__name__, error.name, str(error), error.__cause__ is None, {module!r} in sys.modules]
            return ["loaded"]
        first = attempt()
        sys.meta_path.pop(0)  # the extra installed since: the next import tries again and loads
        print(json.dumps([first, attempt()]))
        """,
    )
    message = f"No module named '{dependency}': {module} needs the '{extra}' extra; install it with: pip install 'orvel[{extra}]'"
    assert out == [["ModuleNotFoundError", dependency, message, True, False], ["loaded"]]


@pytest.mark.parametrize(
    ("module", "dependency", "fakes", "bound"),
    [
        ("orvel.clients.tavily", "tavily", "TavilyClient", {"TavilySDK": "TavilyClient"}),
        ("orvel.clients.docrelay", "httpx", "", {"httpx": None}),
        ("orvel.backends.e2b", "e2b", "Sandbox CommandExitException",
         {"Sandbox": "Sandbox", "CommandExitException": "CommandExitException"}),
    ],
)
def test_a_module_dropped_from_sys_modules_loads_its_dependency_afresh(
    module: str, dependency: str, fakes: str, bound: dict[str, str | None]
) -> None:
    out, _ = run(
        [],
        f"""
        import importlib, json, types
        first = importlib.import_module({module!r})
        fake = types.ModuleType({dependency!r})
        for name in {fakes!r}.split():
            setattr(fake, name, type(name, (Exception,), {{}}))
        sys.modules[{dependency!r}] = fake
        del sys.modules[{module!r}]
        again = importlib.import_module({module!r})
        bound = {{attr: getattr(again, attr) is (getattr(fake, name) if name else fake) for attr, name in {bound!r}.items()}}
        print(json.dumps([again is not first, bound]))
        """,
    )
    assert out == [True, {attr: True for attr in bound}]


def test_the_dispatcher_with_one_warehouse_extra() -> None:
    """As with `orvel[postgres]` alone: PostgreSQL engines are made; every other warehouse
    names its extra when asked for, and the names stay bound."""
    out, _ = run(
        ["sqlalchemy_bigquery", "snowflake.sqlalchemy", "clickhouse_connect", "duckdb_engine", "duckdb"],
        """
        import json
        from orvel.databases import connections
        config = {"username": "u", "password": "p", "host": "h", "port": "5432", "database": "d",
                  "role": "", "warehouse": ""}
        results = {}
        for kind in ["POSTGRES", "BIGQUERY", "SNOWFLAKE", "CLICKHOUSE", "MOTHERDUCK"]:
            try:
                engine = connections._create_engine_from_config({**config, "type": kind, "password": "{}"})
            except ModuleNotFoundError as error:
                results[kind] = [error.name, str(error)]
            else:
                results[kind] = engine.url.drivername
        names = [callable(getattr(connections, f"create_{k}_engine")) for k in
                 ["bigquery", "clickhouse", "databricks", "motherduck", "postgres", "snowflake"]]
        print(json.dumps([results, names]))
        """,
    )
    hint = "needs the '{0}' extra; install it with: pip install 'orvel[{0}]'"
    assert out == [
        {
            "POSTGRES": "postgresql+psycopg",
            "BIGQUERY": ["sqlalchemy_bigquery",
                         "No module named 'sqlalchemy_bigquery': orvel.databases.bigquery " + hint.format("bigquery")],
            "SNOWFLAKE": ["snowflake.sqlalchemy",
                          "No module named 'snowflake.sqlalchemy': orvel.databases.snowflake " + hint.format("snowflake")],
            "CLICKHOUSE": ["clickhouse_connect",
                           "No module named 'clickhouse_connect': orvel.databases.clickhouse " + hint.format("clickhouse")],
            "MOTHERDUCK": ["duckdb_engine",
                           "No module named 'duckdb_engine': orvel.databases.motherduck " + hint.format("motherduck")],
        },
        [True] * 6,
    ]


def test_a_missing_module_of_the_package_still_fails_the_dispatcher() -> None:
    out, _ = run(
        ["orvel.databases.postgres"],
        """
        import json
        try:
            import orvel.databases.connections
        except ModuleNotFoundError as error:
            print(json.dumps(error.name))
        """,
    )
    assert out == "orvel.databases.postgres"


def optional_modules() -> list[str]:
    """The top-level modules that only the extras bring: those of every distribution that
    `orvel[all]` needs and the required set does not."""

    def closure(extras: frozenset[str]) -> set[str]:
        seen: dict[str, frozenset[str]] = {}
        todo = [("orvel", extras)]
        while todo:
            name, wanted = todo.pop()
            if name in seen and wanted <= seen[name]:
                continue
            wanted = seen[name] = seen.get(name, frozenset()) | wanted
            for text in metadata.requires(name) or []:
                requirement = Requirement(text)
                envs = [{"extra": extra} for extra in wanted or {""}]
                if requirement.marker is None or any(requirement.marker.evaluate(env) for env in envs):
                    todo.append((canonicalize_name(requirement.name), frozenset(requirement.extras)))
        return set(seen)

    optional = closure(frozenset({"all"})) - closure(frozenset())
    return sorted(
        module
        for module, dists in metadata.packages_distributions().items()
        if all(canonicalize_name(d) in optional for d in dists)
    )


def test_the_required_set_alone_runs_the_example_and_the_web_agent(tmp_path: Path) -> None:
    blocked = optional_modules()
    assert {"e2b", "tavily", "sqlalchemy", "mcp", "langchain_mcp_adapters", "jwt", "fastapi"} <= set(blocked)
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVEL_")}
    env.update(HOME=str(tmp_path), ORVEL_WORKSPACE=str(tmp_path), TAVILY_API_KEY="tvly-key",
               ORVEL_WEB_URL="https://app.example", ORVEL_ACCESS_TOKEN="token")
    out, stderr = run(
        blocked,
        f"""
        import contextlib, importlib, io, json, runpy
        shown = io.StringIO()
        with contextlib.redirect_stdout(shown):
            runpy.run_path({str(REPO / "examples" / "filesystem_agent.py")!r}, run_name="__main__")
        modules = ["orvel.middleware." + m for m in
                   ["filesystem", "bash", "kubernetes", "github", "gitlab", "mnemo", "askbox", "reasoning"]]
        modules += ["orvel.clients.docrelay", "orvel.clients.tavily_proxy",
                    "orvel.subagents.scout", "orvel.subagents.librarian", "orvel.subagents.pathfinder"]
        for name in modules:
            importlib.import_module(name)
        import orvel.agents
        agent = orvel.agents.orvel_web_agent
        reply = agent.invoke({{"messages": [("user", "hello")]}})["messages"][-1].content
        task = agent.nodes["tools"].bound.tools_by_name["task"]
        print(json.dumps([shown.getvalue(), reply[:28], task.description.count("\\n- ")]))
        """,
        env=env,
    )
    example, reply, subagents = out
    assert example.endswith("orders.sql now reads:\nselect id, status from raw.orders\nwhere status = 'open'\n\n")
    assert reply == "No chat model is configured."
    assert subagents == 2  # docs and explore; research needs its extra
    assert (
        "The research subagent is left out: No module named 'tavily': orvel.clients.tavily needs the "
        "'research' extra; install it with: pip install 'orvel[research]'"
    ) in stderr
