"""Fixtures for the warehouse-connection tests: a real PostgreSQL server, a private home
directory, and a process that cannot reach ambient Google credentials."""

from __future__ import annotations

import glob
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import threading
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest
import yaml

# Names and a password that a URL joined by hand would break: URL delimiters, "%",
# a space and non-ASCII letters.
AWKWARD_ROLE = "ana@l:y/s#t?%&=+ é"
AWKWARD_DATABASE = "shop@d:b/x#y?%&=+ ü"
AWKWARD_PASSWORD = "p@ss:w/o#r?d%&=+ ñö"


@dataclass
class PostgresServer:
    host: str
    port: int
    admin_user: str
    admin_password: str
    socket_dir: str  # where its local socket lies; any login there is trusted, as is common

    def admin_connect(self, dbname: str = "postgres") -> Any:
        import psycopg

        return psycopg.connect(
            host=self.host,
            port=self.port,
            user=self.admin_user,
            password=self.admin_password,
            dbname=dbname,
            autocommit=True,
        )


def _postgres_bin_dir() -> Path | None:
    found = shutil.which("initdb")
    if found:
        return Path(os.path.realpath(found)).parent
    candidates = sorted(
        glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(Path(p).parent.parent.name or 0)
    )
    return Path(candidates[-1]).parent if candidates else None


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _server_user() -> str | None:
    """initdb refuses root: as root, the server runs as `postgres` (created when missing)."""
    if os.geteuid() != 0:
        return None
    try:
        pwd.getpwnam("postgres")
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "postgres"], check=True)
    return "postgres"


@pytest.fixture(scope="session")
def postgres_server() -> Iterator[PostgresServer]:
    """A PostgreSQL server of its own, on 127.0.0.1 and a free port, and on a socket in a
    folder of its own that trusts every local login; stopped at the end."""
    bin_dir = _postgres_bin_dir()
    if bin_dir is None:
        pytest.fail("PostgreSQL server programs (initdb, pg_ctl) not found: install Debian's postgresql package")
    user = _server_user()
    base = Path(tempfile.mkdtemp(prefix="orvel-pg-"))
    os.chmod(base, 0o700)
    if user is not None:
        shutil.chown(base, user=user)
    data, log, pwfile = base / "data", base / "server.log", base / "pwfile"
    admin_password = "admin-" + os.urandom(8).hex()
    pwfile.write_text(admin_password + "\n")
    if user is not None:
        shutil.chown(pwfile, user=user)
    port = _free_port()

    # The server programs are not ours: a sanitizer runtime preloaded for this process (the
    # sanitized test run) would only slow them to a halt.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}

    def run(*argv: str) -> None:
        subprocess.run(list(argv), check=True, user=user, capture_output=True, cwd=base, env=env, timeout=120)

    run(
        str(bin_dir / "initdb"),
        "-D", str(data),
        "-U", "orvel_admin",
        f"--pwfile={pwfile}",
        "--auth-host=scram-sha-256",
        "--auth-local=trust",
        "--encoding=UTF8",
        "--locale=C.UTF-8",
    )  # fmt: skip
    options = f"-c listen_addresses=127.0.0.1 -c port={port} -c unix_socket_directories={base}"
    try:
        run(str(bin_dir / "pg_ctl"), "-D", str(data), "-l", str(log), "-o", options, "-w", "-t", "60", "start")
    except subprocess.CalledProcessError:
        pytest.fail("PostgreSQL did not start:\n" + (log.read_text() if log.exists() else ""))
    try:
        yield PostgresServer("127.0.0.1", port, "orvel_admin", admin_password, str(base))
    finally:
        subprocess.run(
            [str(bin_dir / "pg_ctl"), "-D", str(data), "-m", "fast", "-w", "stop"],
            user=user,
            capture_output=True,
            cwd=base,
            env=env,
            timeout=120,
        )
        shutil.rmtree(base, ignore_errors=True)


@dataclass
class AwkwardLogin:
    role: str
    password: str
    database: str


@pytest.fixture(scope="session")
def awkward_login(postgres_server: PostgresServer) -> AwkwardLogin:
    """A role and a database whose names and password hold URL delimiters and non-ASCII letters."""
    from psycopg import sql

    with postgres_server.admin_connect() as admin:
        admin.execute(
            sql.SQL("CREATE ROLE {} LOGIN PASSWORD {}").format(
                sql.Identifier(AWKWARD_ROLE), sql.Literal(AWKWARD_PASSWORD)
            )
        )
        admin.execute(
            sql.SQL("CREATE DATABASE {} OWNER {}").format(sql.Identifier(AWKWARD_DATABASE), sql.Identifier(AWKWARD_ROLE))
        )
    return AwkwardLogin(AWKWARD_ROLE, AWKWARD_PASSWORD, AWKWARD_DATABASE)


class LoopbackListener:
    """A TCP listener on 127.0.0.1 that records the first bytes of every connection it gets."""

    def __init__(self) -> None:
        self._socket = socket.create_server(("127.0.0.1", 0))
        self._socket.settimeout(0.1)
        self.port: int = self._socket.getsockname()[1]
        self.received: list[bytes] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                conn, _ = self._socket.accept()
            except TimeoutError:
                continue
            with conn:
                conn.settimeout(2)
                try:
                    self.received.append(conn.recv(4096))
                except OSError:
                    self.received.append(b"")

    def close(self) -> None:
        self._stop.set()
        self._thread.join()
        self._socket.close()


@pytest.fixture
def listener() -> Iterator[LoopbackListener]:
    """Stands where a redirected login would land: it must receive nothing."""
    server = LoopbackListener()
    try:
        yield server
    finally:
        server.close()


@pytest.fixture
def home(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A home directory of the test's own, so ~/.orvel/databases.yaml is the test's file."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return home


@pytest.fixture
def databases_yaml(home: Path) -> Any:
    """Writes ~/.orvel/databases.yaml with the given connections."""

    def write(connections: dict[str, dict[str, Any]]) -> Path:
        path = home / ".orvel" / "databases.yaml"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(yaml.safe_dump({"connections": connections}, allow_unicode=True), encoding="utf-8")
        return path

    return write


def _shut_out_ambient_google_credentials() -> None:
    """google.auth finds no credentials of this machine: no key file variable, an empty
    gcloud configuration, no metadata-server probe, and a metadata address on loopback.

    Done when this file is loaded, before google.auth is imported: it reads the metadata
    settings once, at import.
    """
    for name in ("GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_CLOUD_PROJECT", "GCLOUD_PROJECT"):
        os.environ.pop(name, None)
    os.environ["CLOUDSDK_CONFIG"] = os.path.join(os.devnull, "gcloud")  # a folder that cannot exist
    os.environ["NO_GCE_CHECK"] = "true"
    for name in ("GCE_METADATA_HOST", "GCE_METADATA_ROOT", "GCE_METADATA_IP"):
        os.environ[name] = "127.0.0.1:9"


_shut_out_ambient_google_credentials()


@pytest.fixture(autouse=True)
def fresh_engine_caches() -> Iterator[None]:
    """Each test starts with empty factory caches."""
    from orvel.databases import bigquery, clickhouse, motherduck, postgres, snowflake

    factories = [
        bigquery.create_bigquery_engine,
        snowflake.create_snowflake_engine,
        postgres.create_postgres_engine,
        clickhouse.create_clickhouse_engine,
        motherduck.create_motherduck_engine,
    ]
    for factory in factories:
        factory.cache_clear()
    yield
    for factory in factories:
        factory.cache_clear()

