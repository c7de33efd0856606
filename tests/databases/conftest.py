"""Fixtures for the warehouse-connection tests: a real PostgreSQL server (with roles that log
in by certificate and by trust), a private home directory, a resolver that asks no name
server, and a process that cannot reach ambient Google credentials."""

from __future__ import annotations

import glob
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import threading
import time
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
    data_dir: str
    server_user: str | None  # the account the server runs as (None: this process's)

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
        yield PostgresServer("127.0.0.1", port, "orvel_admin", admin_password, str(base), str(data), user)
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


@dataclass
class CertificateLogins:
    """Roles the server admits without a password, over 127.0.0.1: `cert_role` by a client
    certificate its CA signed (TLS on), `trust_role` by trust. `client_cert` and `client_key`
    (PEM) are `cert_role`'s certificate and key."""

    cert_role: str
    trust_role: str
    client_cert: bytes
    client_key: bytes


def _certificate(subject: str, key: Any, issuer: tuple[str, Any] | None = None, ca: bool = False) -> Any:
    import datetime

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.x509.oid import NameOID

    def named(common_name: str) -> Any:
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])

    name = named(subject)
    issuer_name, issuer_key = (named(issuer[0]), issuer[1]) if issuer else (name, key)
    now = datetime.datetime.now(datetime.timezone.utc)
    return (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(issuer_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
        .sign(issuer_key, hashes.SHA256())
    )


def _pem(obj: Any) -> bytes:
    from cryptography.hazmat.primitives import serialization

    if hasattr(obj, "private_bytes"):
        return obj.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
    return obj.public_bytes(serialization.Encoding.PEM)


@pytest.fixture(scope="session")
def certificate_logins(postgres_server: PostgresServer) -> CertificateLogins:
    """Turns TLS on (a CA of its own, which also signs client certificates) and adds a role
    admitted by certificate and one admitted by trust, ahead of the password rules."""
    from cryptography.hazmat.primitives.asymmetric import ec

    cert_role, trust_role = "orvel_cert", "orvel_trust"
    ca_key, server_key, client_key = (ec.generate_private_key(ec.SECP256R1()) for _ in range(3))
    ca = _certificate("orvel test CA", ca_key, ca=True)
    base = Path(postgres_server.socket_dir)
    for name, content in (("ca.crt", _pem(ca)), ("server.crt", _pem(_certificate("127.0.0.1", server_key, ("orvel test CA", ca_key)))),
                          ("server.key", _pem(server_key))):  # fmt: skip
        path = base / name
        path.write_bytes(content)
        path.chmod(0o600)
        if postgres_server.server_user is not None:
            shutil.chown(path, user=postgres_server.server_user)
    hba = Path(postgres_server.data_dir) / "pg_hba.conf"
    hba.write_text(
        f"hostssl all {cert_role} 127.0.0.1/32 cert\nhost all {trust_role} 127.0.0.1/32 trust\n" + hba.read_text()
    )
    with postgres_server.admin_connect() as admin:
        for setting, value in (("ssl_cert_file", base / "server.crt"), ("ssl_key_file", base / "server.key"),
                               ("ssl_ca_file", base / "ca.crt"), ("ssl", "on")):  # fmt: skip
            admin.execute(f"ALTER SYSTEM SET {setting} = '{value}'")
        admin.execute(f"CREATE ROLE {cert_role} LOGIN")
        admin.execute(f"CREATE ROLE {trust_role} LOGIN")
        admin.execute("SELECT pg_reload_conf()")
    deadline = time.monotonic() + 30
    while True:  # the server reloads its settings in the background
        with postgres_server.admin_connect() as admin:
            if admin.execute("SHOW ssl").fetchone() == ("on",):
                break
        if time.monotonic() > deadline:
            pytest.fail("PostgreSQL did not turn TLS on")
        time.sleep(0.1)
    client_cert = _certificate(cert_role, client_key, ("orvel test CA", ca_key))
    return CertificateLogins(cert_role, trust_role, _pem(client_cert), _pem(client_key))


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


@pytest.fixture(autouse=True)
def resolver(monkeypatch: pytest.MonkeyPatch) -> dict[str, list[str]]:
    """The system resolver for addresses and "localhost" alone, so that no test asks a name
    server; a name the test adds (name: addresses) resolves to those addresses, any other
    name does not resolve."""
    real = socket.getaddrinfo
    names: dict[str, list[str]] = {}

    def getaddrinfo(host: Any, port: Any, family: int = 0, type: int = 0, proto: int = 0, flags: int = 0) -> Any:
        if host in names:
            found = []
            for address in names[host]:
                found += real(address, port, family, type, proto, flags | socket.AI_NUMERICHOST)
            return found
        if host != "localhost":
            flags |= socket.AI_NUMERICHOST
        return real(host, port, family, type, proto, flags)

    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
    return names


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

