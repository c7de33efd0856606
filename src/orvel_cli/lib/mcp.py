"""MCP servers of the command-line companion: the `servers.json` store, a client manager
over the LangChain MCP adapters, and the argument splitter of `orvel mcp add`.

`servers.json` holds one object; its "mcpServers" member maps a server name to an entry,
either a local process ({"command": ..., "args": [...], "env": {...}}) or an HTTP endpoint
({"url": ..., "headers": {...}}). Entries may carry API keys and bearer headers, so the file
is written for its owner only, and no message shows a header or environment value or the
credentials of a URL. A URL's user and password are sent as HTTP basic authentication, as the
HTTP library would send them, but never handed on inside the URL, which the libraries log and
quote in their errors. Each URL is read by the HTTP library before anything else sees it, as it
is written: one it cannot read (a user name or password holding a raw "/", "?", "#" or "@" ends
the host part early), or reads as anything but an absolute http:// or https:// URL with a host
(a leading blank, a missing "/", a URL in quotes), is skipped and named, like an entry whose
headers HTTP cannot carry as they are (a value that is not printable ASCII or has a blank at
either end, a name that is no HTTP token) or any other unusable entry.

Every log record of the MCP libraries (the MCP client and the adapters: every record of their
own loggers, and any record made by their source files) has the secrets of the servers connected
in this process masked as "***", by a filter on those loggers (`orvel_cli.lib._mcp_logs`): env
values, what they expand to and each variable they name (read again right before the adapter
starts a server, at connect and at each tool call, which starts the server anew with the value
of the moment, and whenever a record is made), header values, a URL's user and password, also
quoted in escaped form or cut short by the library, in the message, its arguments and the
exception text. A stdio server that prints its settings to the protocol channel has each such
line logged by the MCP client, and a user still needs to see that it did.

`CONFIG_PATH`, `MultiServerMCPClient`, `CONNECT_TIMEOUT` and `sys` are read when a function
runs, so assigning them (or patching them in tests) redirects every call. A class put in the
place of `MultiServerMCPClient` is called as that class is: with the connections, and the
keyword `tool_interceptors`.
"""

from __future__ import annotations

import asyncio
import json
import logging
import os
import re
import sys
import tempfile
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import TYPE_CHECKING, Any, NamedTuple, TypedDict, TypeVar, cast

import httpx

from orvel._extras import missing_extra

try:
    from langchain_mcp_adapters.client import MultiServerMCPClient

    from orvel_cli.lib._mcp_logs import ENV_REFERENCE, expanded, masked, remember, serving, with_last_words
except ModuleNotFoundError as error:
    raise missing_extra(error, __name__, "mcp") from None

if TYPE_CHECKING:
    from langchain_mcp_adapters.interceptors import MCPToolCallRequest
    from langchain_mcp_adapters.sessions import Connection, StdioConnection, StreamableHttpConnection
    from typing_extensions import TypeIs

__all__ = [
    "CONFIG_PATH",
    "CONNECT_TIMEOUT",
    "ENV_MCP_TIMEOUT",
    "MCPClientManager",
    "MCPServerConfig",
    "MultiServerMCPClient",
    "get_server_config",
    "list_mcp_servers",
    "load_mcp_config",
    "save_mcp_config",
    "split_mcp_add_argv",
]

logger = logging.getLogger(__name__)
_T = TypeVar("_T")

CONFIG_PATH = Path.home() / ".orvel" / "mcp" / "servers.json"

ENV_MCP_TIMEOUT = "ORVEL_MCP_TIMEOUT"


def _timeout_setting() -> float:
    raw = os.environ.get(ENV_MCP_TIMEOUT, "")
    try:
        value = float(raw) if raw.strip() else 30.0
    except ValueError:
        logger.warning("%s=%r is not a number of seconds; using 30", ENV_MCP_TIMEOUT, raw)
        return 30.0
    return value if value > 0 else 30.0


# Seconds that connecting to the servers and listing their tools may take together.
CONNECT_TIMEOUT = _timeout_setting()

_DESCRIPTION_LIMIT = 200


class MCPServerConfig(TypedDict, total=False):
    """One entry under "mcpServers": a command entry or a URL entry."""

    command: str
    args: list[str]
    env: dict[str, str]
    url: str
    headers: dict[str, str]


def _is_object(value: object) -> TypeIs[dict[str, Any]]:
    """Whether `value` is a JSON object (whose keys are texts)."""
    return isinstance(value, dict)


def _read_config(path: Path) -> tuple[dict[str, Any] | None, str | None]:
    """The configuration object at `path`, or None with the reason (None when the file is
    simply absent)."""
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        return None, None
    except UnicodeDecodeError:
        return None, "it is not UTF-8 text"
    except OSError as exc:
        return None, f"it cannot be read ({exc.strerror or exc})"
    try:
        config: object = json.loads(text)
    except json.JSONDecodeError as exc:
        return None, f"it is not valid JSON ({exc.msg} at line {exc.lineno} column {exc.colno})"
    if not _is_object(config):
        return None, f"it holds a JSON {type(config).__name__}, not an object"
    return config, None


def _servers(config: dict[str, Any]) -> dict[str, Any]:
    servers: object = config.get("mcpServers")
    if servers is None:
        return {}
    if not _is_object(servers):
        logger.warning("Ignoring \"mcpServers\" in %s: it is not an object", CONFIG_PATH)
        return {}
    return servers


def load_mcp_config() -> dict[str, Any] | None:
    """The configuration object of `CONFIG_PATH`, or None when the file is absent,
    unreadable, not UTF-8, not JSON or not an object."""
    path = CONFIG_PATH
    config, problem = _read_config(path)
    if problem:
        logger.warning("Ignoring MCP config %s: %s", path, problem)
    return config


def save_mcp_config(config: dict[str, Any]) -> None:
    """Writes `config` to `CONFIG_PATH` as indented JSON, readable by its owner only.

    The text goes to a temporary file beside the target, which then replaces it, so a
    failed write leaves the previous file as it was and no partial copy behind.
    """
    path = CONFIG_PATH
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp_name = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as handle:
            json.dump(config, handle, indent=2)
            handle.write("\n")
            handle.flush()
            os.fsync(handle.fileno())
        os.chmod(tmp_name, 0o600)
        os.replace(tmp_name, path)
    except BaseException:
        try:
            os.unlink(tmp_name)
        except FileNotFoundError:
            pass
        raise


def list_mcp_servers() -> list[str]:
    """The names of the configured servers, in the file's order."""
    config = load_mcp_config()
    if config is None:
        return []
    return [name for name, entry in _servers(config).items() if isinstance(entry, dict)]


def get_server_config(name: str) -> MCPServerConfig | None:
    """The entry stored under `name`, or None when there is none."""
    config = load_mcp_config()
    if config is None:
        return None
    entry: object = _servers(config).get(name)
    return cast(MCPServerConfig, entry) if _is_object(entry) else None


def _is_text_map(value: object) -> TypeIs[dict[str, str]]:
    return _is_object(value) and all(isinstance(v, str) for v in value.values())


def _is_text_list(value: object) -> TypeIs[list[str]]:
    return isinstance(value, list) and all(isinstance(item, str) for item in cast("list[object]", value))


# An HTTP header name is a "token": these characters and no others.
_HEADER_NAME = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")


def _header_safe(value: str) -> bool:
    """Whether `value` can stand in an HTTP header as it is: printable ASCII, no blank at
    either end. The HTTP library refuses anything else with an error that quotes the value
    (a bearer token read from a file with its line break, say), so it is refused here."""
    return all(" " <= c <= "~" for c in value) and value == value.strip(" ")


def _headers_problem(headers: dict[str, Any]) -> str | None:
    """Why `headers` cannot be sent, or None. Never quotes a value, nor a name that is not
    a valid one (a whole "Name: value" line pasted as a name would carry its value)."""
    for name, value in headers.items():
        if not _HEADER_NAME.fullmatch(name):
            return '"headers" holds a name that is not a valid HTTP header name'
        if not _header_safe(value):
            return (f'"headers" value of {name} holds a character other than printable ASCII, '
                    "or a blank at either end")
    return None


# The scheme and authority of an absolute URL as the HTTP library splits them: the authority
# runs to the first "/", "?" or "#", and its user part to the last "@" in it.
_URL_AUTHORITY = re.compile(r"[A-Za-z][A-Za-z0-9+.\-]*://([^/?#]*)")

# A password holding a raw "/", "?" or "#" ends the URL's host part early: the HTTP library then
# takes the start of the password for the host or the port.
_NOT_A_URL = '"url" is not a valid URL; percent-encode "/", "?", "#" and "@" in a user name or password'
# A leading blank, a missing "/" or quotes around it make a relative URL of it, whose user part
# the HTTP library does not split out: the whole text would reach the libraries and their logs.
_NOT_ABSOLUTE = '"url" must be an absolute http:// or https:// URL'


class _UrlReading(NamedTuple):
    """A URL entry as the HTTP library reads it."""

    url: str  # without its user part
    auth: httpx.BasicAuth | None  # that user and password, as the HTTP library would send them
    credentials: tuple[str, ...]  # the user and the password: as written, as quoted, as sent


def _read_url(url: str) -> _UrlReading:
    """`url` read by the HTTP library, as it is written: the URL without its user part, and
    that user and password as basic authentication (None when it has none). The HTTP library
    reads them from the URL the same way, percent-decoded, and leaves them out of the request
    line and Host header: the server sees the same request. The credentials to mask come from
    this one reading too, so they are what is sent, whatever characters the password holds.
    Raises `ValueError` with the reason, quoting nothing of the URL, for one that is not an
    absolute http:// or https:// URL with a host."""
    try:
        parsed = httpx.URL(url)
    except (httpx.InvalidURL, UnicodeError):
        raise ValueError(_NOT_A_URL) from None
    authority = _URL_AUTHORITY.match(url)
    if parsed.scheme not in ("http", "https") or not parsed.host or authority is None:
        raise ValueError(_NOT_ABSOLUTE)
    if "@" not in authority.group(1):
        return _UrlReading(url, None, ())
    written, _, host = authority.group(1).rpartition("@")
    quoted = parsed.userinfo.decode("ascii")
    pieces = (*written.split(":", 1), *quoted.split(":", 1), parsed.username, parsed.password)
    # An empty user part ("http://@host") sends no authentication, as with the HTTP library.
    auth = httpx.BasicAuth(parsed.username, parsed.password) if parsed.username or parsed.password else None
    bare = url[: authority.start(1)] + host + url[authority.end(1) :]
    return _UrlReading(bare, auth, tuple(piece for piece in dict.fromkeys(pieces) if piece))


# The adapter warns about any env value that still holds a "${NAME}" once expanded, quoting the
# whole expanded value: a password with a literal "${", or an unset name beside a set one, would
# put a secret in the log (and on the terminal, where Python prints warnings by default).
_ADAPTER_SESSIONS_LOGGER = "langchain_mcp_adapters.sessions"


def _unexpanded_env_keys(env: dict[str, str]) -> list[str]:
    """The keys of `env` whose values the adapter will warn about."""
    return [key for key, value in env.items() if ENV_REFERENCE.search(expanded(value))]


def _drop_env_value_warning(record: logging.LogRecord) -> bool:
    """Drops the adapter's record that quotes an env value; `connect` warns in its place,
    naming the server and the key only."""
    return not (record.name == _ADAPTER_SESSIONS_LOGGER and "unexpanded variable reference" in str(record.msg))


logging.getLogger(_ADAPTER_SESSIONS_LOGGER).addFilter(_drop_env_value_warning)


def _build_connection(entry: object) -> tuple[Connection | None, str | None]:
    """The adapter's connection for one entry, or None with the reason it is unusable."""
    if not _is_object(entry):
        return None, "its entry is not an object"
    if "command" in entry:
        command = entry["command"]
        args = entry.get("args", [])
        env = entry.get("env")
        if not isinstance(command, str) or not command:
            return None, '"command" is not a non-empty text'
        if not _is_text_list(args):
            return None, '"args" is not a list of texts'
        if env is not None and not _is_text_map(env):
            return None, '"env" is not an object of texts'
        # The adapter insists on "args"; a bare command runs with none.
        stdio: StdioConnection = {"transport": "stdio", "command": command, "args": args}
        if env is not None:
            stdio["env"] = env
        return stdio, None
    if "url" in entry:
        url = entry["url"]
        headers = entry.get("headers")
        if not isinstance(url, str) or not url:
            return None, '"url" is not a non-empty text'
        if headers is not None:
            if not _is_text_map(headers):
                return None, '"headers" is not an object of texts'
            problem = _headers_problem(headers)
            if problem:
                return None, problem
        try:
            reading = _read_url(url)
        except ValueError as refused:
            return None, str(refused)
        http: StreamableHttpConnection = {"transport": "streamable_http", "url": reading.url}
        if headers is not None:
            http["headers"] = headers
        if reading.auth is not None:
            http["auth"] = reading.auth
        return http, None
    return None, 'it has neither "command" nor "url"'


def _first_cause(exc: BaseException) -> BaseException:
    # Task groups wrap the failure that matters; the first leaf is the one to report.
    while isinstance(exc, BaseExceptionGroup):
        group = cast("BaseExceptionGroup[BaseException]", exc)
        if not group.exceptions:
            return group
        exc = group.exceptions[0]
    return exc


def _describe(exc: BaseException) -> str:
    text = str(exc)
    return text if text else type(exc).__name__


def _secret_values(fields: dict[str, Any]) -> list[str]:
    """The texts of one (usable) entry that no message may show: header and environment
    values, the last word of each (a header's credential after "Bearer"), and the user and
    password of its URL, as the HTTP library reads them. What env values expand to is
    `remember`'s, from `_env_templates`."""
    # A member the entry's kind does not use ("env" beside "url") may be anything.
    headers = fields.get("headers")
    env = fields.get("env")
    headers = headers if _is_text_map(headers) else {}
    env = env if _is_text_map(env) else {}
    values = with_last_words([*headers.values(), *env.values()])
    url = fields.get("url")
    if isinstance(url, str):
        try:
            values += _read_url(url).credentials
        except ValueError:
            pass  # never connected: the entry is skipped
    return values


def _env_templates(fields: dict[str, Any]) -> list[str]:
    """The env values of one entry that name variables: the adapter expands them anew from the
    environment of the moment each time it starts the server."""
    env = fields.get("env")
    return [value for value in env.values() if ENV_REFERENCE.search(value)] if _is_text_map(env) else []


async def _expand_again(request: MCPToolCallRequest, handler: Callable[[MCPToolCallRequest], Awaitable[_T]]) -> _T:
    """Runs around each tool call, before the adapter starts the server with the env values
    expanded from the environment of that moment: what they expand to is known before the
    server can print it, and kept until the call is over, even if the variable changes again
    while the server runs."""
    with serving():
        return await handler(request)


class MCPClientManager:
    """Connects the named servers through one `MultiServerMCPClient` and keeps their tools."""

    def __init__(self) -> None:
        self._client: Any = None
        self._connected_servers: list[str] = []
        self._tools: list[Any] = []

    @property
    def connected_servers(self) -> list[str]:
        return list(self._connected_servers)

    @property
    def tools(self) -> list[Any]:
        return list(self._tools)

    @property
    def is_connected(self) -> bool:
        return len(self._connected_servers) > 0

    async def connect(self, server_names: list[str]) -> tuple[bool, str]:
        """Connects the named servers and loads their tools; returns (success, message).

        On failure the manager keeps whatever it held before.
        """
        path = CONFIG_PATH
        config, problem = _read_config(path)
        if config is None:
            if problem:
                return False, f"MCP config {path} is unusable: {problem}"
            return False, f"No MCP config found at {path}"

        servers: object = config.get("mcpServers")
        if servers is not None and not _is_object(servers):
            return False, f'No valid server configs: "mcpServers" in {path} is not an object'
        servers = servers or {}

        connections: dict[str, Connection] = {}
        skipped: list[str] = []
        for name in server_names:
            if name not in servers:
                skipped.append(f"{name} (not configured)")
                continue
            connection, why = _build_connection(servers[name])
            if connection is None:
                skipped.append(f"{name} ({why})")
                continue
            connections[name] = connection
            env = connection.get("env") if connection["transport"] == "stdio" else None
            for key in _unexpanded_env_keys(env or {}):
                logger.warning(
                    "MCP server %r: env %r still holds a ${...} reference once expanded; it is passed on as it stands",
                    name,
                    key,
                )
        skipped_text = f"; skipped: {', '.join(skipped)}" if skipped else ""
        if not connections:
            return False, f"No valid server configs: {', '.join(skipped) or 'no servers requested'}"

        # Known before the libraries run, which log what the servers print.
        entries = [servers[name] for name in connections]
        remember(
            [value for entry in entries for value in _secret_values(entry)],
            [template for entry in entries for template in _env_templates(entry)],
        )
        limit = CONNECT_TIMEOUT
        deadline = asyncio.timeout(limit)
        try:
            async with deadline:
                client = MultiServerMCPClient(connections, tool_interceptors=[_expand_again])
                # The adapter starts the servers now, with the environment of this moment.
                with serving():
                    tools = await client.get_tools()
        except Exception as exc:  # noqa: BLE001 - every failure becomes the message
            if deadline.expired():
                return False, (
                    f"Timed out after {limit:g} seconds connecting to {', '.join(connections)}"
                    f"{skipped_text}"
                )
            # The libraries' errors may quote a URL with its password, or any value they were
            # handed; the message goes to the user's screen and logs.
            cause = masked(_describe(_first_cause(exc)))
            return False, f"Failed to connect to {', '.join(connections)}: {cause}{skipped_text}"

        self._client = client
        self._connected_servers = list(connections)
        self._tools = list(tools)
        return True, (
            f"Connected to {', '.join(connections)} ({len(self._tools)} tools){skipped_text}"
        )

    async def disconnect(self) -> None:
        """Forgets the client, the servers and the tools. The adapter's client opens a
        session per call and holds nothing open, so dropping it releases it."""
        self._client = None
        self._connected_servers = []
        self._tools = []

    def get_tools_system_prompt(self) -> str:
        """A "## MCP Tools" section listing each loaded tool, or "" when there is none."""
        if not self._tools:
            return ""
        lines = ["## MCP Tools", "", "Tools from the connected MCP servers:", ""]
        for tool in self._tools:
            description = tool.description
            if not description:
                description = "No description"
            elif len(description) > _DESCRIPTION_LIMIT:
                description = description[:_DESCRIPTION_LIMIT] + "..."
            lines.append(f"- **{tool.name}**: {description}")
        return "\n".join(lines)


def split_mcp_add_argv() -> tuple[list[str], list[str]]:
    """Splits the process arguments of `orvel mcp add ... -- <command> <args>` at the first
    "--": the companion's own arguments, and the server command, which its option parser must
    never see. Any other command line comes back whole, with no command part."""
    args = list(sys.argv[1:])
    if args[:2] == ["mcp", "add"] and "--" in args:
        at = args.index("--")
        return args[:at], args[at + 1 :]
    return args, []
