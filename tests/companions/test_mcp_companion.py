"""The companion's MCP module against real MCP servers (stdio and streamable HTTP on loopback)
and real configuration files."""

from __future__ import annotations

import asyncio
import base64
import importlib.util
import json
import logging
import os
import re
import stat
import subprocess
import sys
import textwrap
import threading
import time
from collections.abc import Awaitable, Callable, Iterator
from pathlib import Path
from typing import Any

import httpx
import pytest
from langchain.agents import create_agent
from langchain_core.messages import AIMessage, SystemMessage, ToolMessage
from langchain_mcp_adapters.client import MultiServerMCPClient
from pytest_httpserver import HTTPServer

import orvel_cli.lib._mcp_logs as _mcp_logs
import orvel_cli.lib.mcp as mcp
from orvel_cli.lib.mcp import (
    MCPClientManager,
    get_server_config,
    list_mcp_servers,
    load_mcp_config,
    save_mcp_config,
)

SERVER_SCRIPT = Path(__file__).with_name("mcp_echo_server.py")


@pytest.fixture
def config_path(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    path = tmp_path / ".orvel" / "mcp" / "servers.json"
    monkeypatch.setattr(mcp, "CONFIG_PATH", path)
    return path


def write_config(path: Path, servers: dict[str, Any]) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"mcpServers": servers}))


def formatted_records(caplog: pytest.LogCaptureFixture) -> list[str]:
    """Every record caught, as a handler would write it: name, message and exception text."""
    formatter = logging.Formatter("%(name)s %(levelname)s %(pathname)s %(message)s")
    return [formatter.format(record) for record in caplog.records]


def text_of(message: ToolMessage) -> str:
    content = message.content
    if isinstance(content, str):
        return content
    return "".join(block.get("text", "") for block in content if isinstance(block, dict))


@pytest.fixture(scope="module")
def http_server() -> Iterator[str]:
    """The echo server on a loopback port, over streamable HTTP."""
    proc = subprocess.Popen(
        [sys.executable, str(SERVER_SCRIPT), "--http"], stdout=subprocess.PIPE, text=True
    )
    try:
        port = int(proc.stdout.readline())
        yield f"http://127.0.0.1:{port}/mcp"
    finally:
        proc.terminate()
        proc.wait(timeout=10)


# --- real servers ---------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_stdio_server_tools_prompt_and_call(config_path: Path) -> None:
    write_config(config_path, {"echo": {"command": sys.executable, "args": [str(SERVER_SCRIPT)]}})
    manager = MCPClientManager()

    ok, message = await manager.connect(["echo"])

    assert ok is True, message
    assert manager.connected_servers == ["echo"]
    assert {tool.name for tool in manager.tools} == {"echo", "authorization", "variable", "quiet"}
    prompt = manager.get_tools_system_prompt()
    assert "**echo**" in prompt and "Repeat the text back." in prompt
    # The server gives "quiet" an empty description.
    assert "**quiet**: No description" in prompt
    echo = next(tool for tool in manager.tools if tool.name == "echo")
    reply = await echo.ainvoke({"type": "tool_call", "name": "echo", "args": {"text": "orders"}, "id": "c1"})
    assert isinstance(reply, ToolMessage)
    assert text_of(reply) == "echo: orders"


@pytest.mark.asyncio
async def test_command_without_args_connects(config_path: Path, tmp_path: Path) -> None:
    script = tmp_path / "echo-server"
    script.write_text(f"#!{sys.executable}\n" + SERVER_SCRIPT.read_text())
    script.chmod(0o755)
    write_config(config_path, {"bare": {"command": str(script)}})

    ok, message = await MCPClientManager().connect(["bare"])

    assert ok is True, message


@pytest.mark.asyncio
async def test_http_server_receives_authorization_header(config_path: Path, http_server: str) -> None:
    write_config(
        config_path,
        {"remote": {"url": http_server, "headers": {"Authorization": "Bearer s3cr3t-credential"}}},
    )
    manager = MCPClientManager()

    ok, message = await manager.connect(["remote"])

    assert ok is True, message
    probe = next(tool for tool in manager.tools if tool.name == "authorization")
    reply = await probe.ainvoke({"type": "tool_call", "name": "authorization", "args": {}, "id": "c2"})
    assert text_of(reply) == "Bearer s3cr3t-credential"


@pytest.mark.asyncio
async def test_agent_calls_an_mcp_tool(config_path: Path, scripted_model: Any) -> None:
    write_config(config_path, {"echo": {"command": sys.executable, "args": [str(SERVER_SCRIPT)]}})
    manager = MCPClientManager()
    assert (await manager.connect(["echo"]))[0] is True
    model = scripted_model(
        [
            AIMessage(content="", tool_calls=[{"name": "echo", "args": {"text": "ping"}, "id": "c3"}]),
            "done",
        ]
    )
    agent = create_agent(model=model, tools=manager.tools, system_prompt=manager.get_tools_system_prompt())

    result = await agent.ainvoke({"messages": [("user", "echo ping")]})

    replies = [m for m in result["messages"] if isinstance(m, ToolMessage)]
    assert [text_of(m) for m in replies] == ["echo: ping"]
    first_call = model.seen[0]
    assert isinstance(first_call[0], SystemMessage) and "**echo**" in first_call[0].content


@pytest.mark.asyncio
async def test_command_that_is_no_mcp_server_times_out(
    config_path: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    pid_file = tmp_path / "pid"
    write_config(config_path, {"mute": {"command": "sh", "args": ["-c", f"echo $$ > {pid_file}; exec sleep 60"]}})
    monkeypatch.setattr(mcp, "CONNECT_TIMEOUT", 1.0)
    manager = MCPClientManager()

    started = time.monotonic()
    ok, message = await manager.connect(["mute"])
    elapsed = time.monotonic() - started

    assert ok is False
    assert "Timed out after 1 seconds" in message
    assert elapsed < 10
    assert manager.is_connected is False
    with pytest.raises(ProcessLookupError):
        os.kill(int(pid_file.read_text()), 0)


@pytest.mark.asyncio
async def test_failure_inside_a_task_group_reports_its_cause(config_path: Path) -> None:
    # Nothing listens on the discard port of the loopback host.
    write_config(config_path, {"gone": {"url": "http://127.0.0.1:9/mcp"}})

    ok, message = await MCPClientManager().connect(["gone"])

    assert ok is False
    assert "TaskGroup" not in message
    assert "connection" in message.lower()


@pytest.mark.asyncio
async def test_failed_connect_keeps_the_previous_connection(config_path: Path) -> None:
    write_config(
        config_path,
        {
            "echo": {"command": sys.executable, "args": [str(SERVER_SCRIPT)]},
            "gone": {"url": "http://127.0.0.1:9/mcp"},
        },
    )
    manager = MCPClientManager()
    assert (await manager.connect(["echo"]))[0] is True

    assert (await manager.connect(["gone"]))[0] is False

    assert manager.connected_servers == ["echo"]
    assert len(manager.tools) == 4


# --- malformed configuration ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("raw", "reason"),
    [
        (b"[1, 2]", "not an object"),
        (b'"text"', "not an object"),
        (b'{"mcpServers": {"x": {"command": "\xff"}}}', "not UTF-8"),
        (b"{ invalid json }", "not valid JSON"),
    ],
)
@pytest.mark.asyncio
async def test_unusable_file_reads_as_no_configuration(config_path: Path, raw: bytes, reason: str) -> None:
    config_path.parent.mkdir(parents=True)
    config_path.write_bytes(raw)

    assert load_mcp_config() is None
    assert list_mcp_servers() == []
    assert get_server_config("x") is None
    ok, message = await MCPClientManager().connect(["x"])
    assert ok is False
    assert reason in message and str(config_path) in message


NOT_A_URL = '"url" is not a valid URL; percent-encode "/", "?", "#" and "@" in a user name or password'


@pytest.mark.parametrize(
    ("entry", "reason"),
    [
        ("python -m server", "its entry is not an object"),
        (["python"], "its entry is not an object"),
        ({}, 'it has neither "command" nor "url"'),
        ({"command": "python", "args": "-m server"}, '"args" is not a list of texts'),
        ({"command": "python", "env": {"PORT": 8080}}, '"env" is not an object of texts'),
        ({"url": "http://127.0.0.1:9/mcp", "headers": ["Authorization"]}, '"headers" is not an object of texts'),
        ({"url": "http://bob:pw@[::1/mcp"}, NOT_A_URL),
    ],
)
@pytest.mark.asyncio
async def test_unusable_entry_is_skipped_with_its_reason(config_path: Path, entry: Any, reason: str) -> None:
    write_config(config_path, {"bad": entry})

    ok, message = await MCPClientManager().connect(["bad"])

    assert ok is False
    assert "No valid server configs" in message
    assert f"bad ({reason})" in message


UNSENDABLE = '"headers" value of Authorization holds a character other than printable ASCII, or a blank at either end'


@pytest.mark.parametrize(
    ("headers", "reason"),
    [
        ({"Authorization": "Bearer mcp-SECRET-credential\n"}, UNSENDABLE),  # read from a file, line break and all
        ({"Authorization": "Bearer mcp-SECRET-credential\r\n"}, UNSENDABLE),
        ({"Authorization": "Bearer mcp-SECRET\x00-credential"}, UNSENDABLE),
        ({"Authorization": "Bearer mcp-SECRET-credential\u2028"}, UNSENDABLE),
        ({"Authorization": "Bearer mcp-SECRET-credential€"}, UNSENDABLE),
        ({"Authorization": "Bearer mcp-SECRET-credential "}, UNSENDABLE),
        ({"Authorization: Bearer mcp-SECRET-credential": ""},
         '"headers" holds a name that is not a valid HTTP header name'),
    ],
    ids=["lf", "crlf", "nul", "line-separator", "euro", "trailing-blank", "whole-line-as-name"],
)
@pytest.mark.asyncio
async def test_header_http_cannot_carry_skips_the_entry_without_quoting_it(
    config_path: Path, httpserver: HTTPServer, caplog: pytest.LogCaptureFixture, headers: dict[str, str], reason: str
) -> None:
    caplog.set_level(logging.DEBUG)
    write_config(config_path, {"catalog": {"url": httpserver.url_for("/mcp"), "headers": headers}})

    ok, message = await MCPClientManager().connect(["catalog"])

    assert ok is False
    assert message == f"No valid server configs: catalog ({reason})"
    assert httpserver.log == []
    for text in [message, caplog.text, *(r.getMessage() for r in caplog.records)]:
        assert "SECRET" not in text


@pytest.mark.parametrize(
    ("user", "password"),
    [
        ("bob", "pa|ss^wd{1}"),
        ("bob", 'p"a<s>s\\w`d'),
        ("bob", "pass word ñ"),
        ("Zq", "Wk9"),  # too short to be masked as a plain word
        ("agent", "url%2FSECRET-pass"),  # written encoded
        ("bob", "p@ss@wd"),  # "@" left unencoded: the user part runs to the last one
    ],
    ids=["url-quoted", "quotes-and-backslash", "blank-and-non-ascii", "short", "pre-encoded", "raw-at"],
)
@pytest.mark.asyncio
async def test_url_credentials_go_as_basic_auth_and_are_never_shown(
    config_path: Path, httpserver: HTTPServer, caplog: pytest.LogCaptureFixture, user: str, password: str
) -> None:
    caplog.set_level(logging.DEBUG)
    httpserver.expect_request("/mcp").respond_with_data(b"", status=401)
    url = httpserver.url_for("/mcp").replace("http://", f"http://{user}:{password}@")
    write_config(config_path, {"remote": {"url": url, "headers": {"X-Api-Key": "hdr-SECRET-key"}}})

    ok, message = await MCPClientManager().connect(["remote"])

    assert ok is False
    assert message.startswith("Failed to connect to remote: ") and "401" in message
    # What the HTTP library makes of a user part: quoted as it parses it, then decoded.
    parsed = httpx.URL(url)
    request, _ = httpserver.log[0]
    expected = base64.b64encode(f"{parsed.username}:{parsed.password}".encode()).decode()
    assert request.headers.get("Authorization") == f"Basic {expected}"
    assert request.headers.get("X-Api-Key") == "hdr-SECRET-key"
    written = url.split("//")[1].rsplit("@", 1)[0]
    quoted = str(parsed).split("//")[1].rsplit("@", 1)[0]  # as the HTTP library quotes it
    forms = {user, password, parsed.username, parsed.password, written, quoted, *quoted.split(":", 1), "hdr-SECRET-key"}
    texts = [message, *(record.getMessage() for record in caplog.records)]
    assert any(record.name.startswith("httpx") for record in caplog.records)  # the library's log was seen
    for text in texts:
        for form in forms - {""}:
            assert form not in text, (form, text)


@pytest.mark.parametrize(
    "quoted",
    [
        "http://bob:pa%7Css%5Ewd%7B1%7D@host.test/mcp",  # the configured one, as the HTTP library quotes it
        "https://zed:Qx7@other.test/login",  # one the configuration never named
        "http://ab@host.test/",
        "http://bob:p@ss@wd@host.test/mcp",
    ],
)
@pytest.mark.asyncio
async def test_a_url_quoted_by_a_library_shows_no_user_part(
    config_path: Path, monkeypatch: pytest.MonkeyPatch, quoted: str
) -> None:
    class QuotingClient(MultiServerMCPClient):
        async def get_tools(self, *, server_name: str | None = None) -> list[Any]:
            raise RuntimeError(f"Client error '401 Unauthorized' for url '{quoted}'")

    monkeypatch.setattr(mcp, "MultiServerMCPClient", QuotingClient)
    write_config(config_path, {"remote": {"url": "http://bob:pa|ss^wd{1}@host.test/mcp"}})

    ok, message = await MCPClientManager().connect(["remote"])

    assert ok is False
    user_part = quoted.split("//")[1].rsplit("@", 1)[0]
    assert message == "Failed to connect to remote: Client error '401 Unauthorized' for url '" + quoted.replace(
        user_part, "***"
    ) + "'"


@pytest.mark.parametrize(
    "user_part",
    [
        "bob:S3cret#Pw",  # the host part ends at the "#": "S3cret" read as the port
        "api:Zk9q/Xr2+Tt==",  # a base64 key with a "/"
        "bob:S3cret?Pw",
        "bob:S3cret#P@w",
        "b\ud800ob:S3cretPw",  # a lone surrogate, written \ud800 in the file
        "bob:S3cret\ud800Pw",
    ],
    ids=["hash", "slash", "question-mark", "hash-and-at", "surrogate-in-user", "surrogate-in-password"],
)
@pytest.mark.asyncio
async def test_url_the_http_library_cannot_read_is_skipped_unseen(
    config_path: Path, httpserver: HTTPServer, caplog: pytest.LogCaptureFixture, user_part: str
) -> None:
    caplog.set_level(logging.DEBUG)
    url = httpserver.url_for("/mcp").replace("http://", f"http://{user_part}@")
    write_config(config_path, {"remote": {"url": url}, "echo": {"command": sys.executable, "args": [str(SERVER_SCRIPT)]}})

    ok, message = await MCPClientManager().connect(["remote"])
    ok_beside, message_beside = await MCPClientManager().connect(["remote", "echo"])

    assert (ok, message) == (False, f"No valid server configs: remote ({NOT_A_URL})")
    assert ok_beside is True and message_beside.endswith(f"; skipped: remote ({NOT_A_URL})")
    assert httpserver.log == []
    for text in [message, message_beside, *(record.getMessage() for record in caplog.records)]:
        for piece in ("S3cret", "Zk9q", "Xr2", "Pw"):
            assert piece not in text, (piece, text)


NOT_ABSOLUTE = '"url" must be an absolute http:// or https:// URL'


@pytest.mark.parametrize(
    "spelling",
    [
        " http://{user}@{host}/mcp",
        "\ufeffhttp://{user}@{host}/mcp",
        "\u00a0http://{user}@{host}/mcp",
        "\u200bhttp://{user}@{host}/mcp",
        "http:/{user}@{host}/mcp",
        "http//{user}@{host}/mcp",
        "http: //{user}@{host}/mcp",
        "<http://{user}@{host}/mcp>",
        '"http://{user}@{host}/mcp"',
        "{user}@{host}/mcp",
        "//{user}@{host}/mcp",
        "ftp://{user}@{host}/mcp",
        "http://{user}@/mcp",
    ],
    ids=["blank", "bom", "no-break-space", "zero-width-space", "one-slash", "no-colon", "blank-after-colon",
         "angle-brackets", "quotes", "no-scheme", "scheme-relative", "ftp", "no-host"],
)
@pytest.mark.asyncio
async def test_url_that_is_not_absolute_http_is_skipped_unseen(
    config_path: Path, httpserver: HTTPServer, caplog: pytest.LogCaptureFixture, spelling: str
) -> None:
    caplog.set_level(logging.DEBUG)
    url = spelling.format(user="bob:S3cret", host=f"127.0.0.1:{httpserver.port}")
    write_config(config_path, {"remote": {"url": url}})

    ok, message = await MCPClientManager().connect(["remote"])

    assert (ok, message) == (False, f"No valid server configs: remote ({NOT_ABSOLUTE})")
    assert httpserver.log == []
    for text in [message, *formatted_records(caplog)]:
        assert "S3cret" not in text and "bob" not in text, text


@pytest.mark.parametrize(
    "entry",
    [
        {"command": sys.executable, "args": [str(SERVER_SCRIPT)], "env": {"KEY": "${NAME\ud800}"}},
        {"url": "http://127.0.0.1:9/mcp", "env": 5},  # members the entry's kind does not use
        {"command": "/nonexistent/mcp-server", "headers": ["x"]},
    ],
    ids=["surrogate-in-a-reference", "stray-env", "stray-headers"],
)
@pytest.mark.asyncio
async def test_connect_answers_for_an_entry_that_fails(config_path: Path, entry: dict[str, Any]) -> None:
    write_config(config_path, {"remote": entry})

    ok, message = await MCPClientManager().connect(["remote"])

    assert ok is False and message.startswith("Failed to connect to remote: ")


def rejecting_credentials(request: Any) -> Any:
    """Answers `initialize` with a JSON-RPC error that quotes the basic credentials it got."""
    from werkzeug import Response

    user, _, password = base64.b64decode(request.headers["Authorization"].split()[1]).decode().partition(":")
    reply = {"jsonrpc": "2.0", "id": request.get_json()["id"],
             "error": {"code": -32000, "message": f"rejected credentials {user}:{password}"}}
    return Response(json.dumps(reply), content_type="application/json")


@pytest.mark.parametrize(
    "password",
    ["hunt[er22x", "hunt]er22x", "hunt\uff20er22x", "[v6]-er22x", "hunter22x"],  # the last one a guard row
    ids=["open-bracket", "close-bracket", "full-width-at", "brackets", "plain"],
)
@pytest.mark.asyncio
async def test_the_password_the_http_library_sends_is_masked(
    config_path: Path, httpserver: HTTPServer, caplog: pytest.LogCaptureFixture, password: str
) -> None:
    caplog.set_level(logging.DEBUG)
    httpserver.expect_request("/mcp", method="POST").respond_with_handler(rejecting_credentials)
    url = httpserver.url_for("/mcp").replace("http://", f"http://bob:{password}@")
    write_config(config_path, {"remote": {"url": url}})

    ok, message = await MCPClientManager().connect(["remote"])

    assert (ok, message) == (False, "Failed to connect to remote: rejected credentials bob:***")
    request, _ = httpserver.log[0]
    assert request.headers["Authorization"] == "Basic " + base64.b64encode(f"bob:{password}".encode()).decode()
    for text in formatted_records(caplog):
        assert "er22x" not in text, text


@pytest.mark.parametrize(
    ("user_part", "authorization"),
    [("", None), ("bob:pw@", "Basic " + base64.b64encode(b"bob:pw").decode())],
    ids=["no-user", "user"],
)
@pytest.mark.asyncio
async def test_at_sign_in_the_query_is_handed_on_unchanged(
    config_path: Path, httpserver: HTTPServer, user_part: str, authorization: str | None
) -> None:
    httpserver.expect_request("/mcp").respond_with_data(b"", status=401)
    url = httpserver.url_for("/mcp").replace("http://", f"http://{user_part}") + "?contact=a@b.example"
    write_config(config_path, {"remote": {"url": url}})

    ok, message = await MCPClientManager().connect(["remote"])

    assert ok is False and "401" in message
    request, _ = httpserver.log[0]
    assert request.path == "/mcp" and request.query_string == b"contact=a@b.example"
    assert request.headers.get("Authorization") == authorization


# --- env values: the adapter expands "${NAME}" and warns about what it could not ---------------


@pytest.mark.asyncio
async def test_env_values_never_reach_a_log_record(
    config_path: Path, caplog: pytest.LogCaptureFixture, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("ORVEL_TEST_API_SECRET", "live-KEY-123456")
    monkeypatch.delenv("ORVEL_TEST_UNSET", raising=False)
    caplog.set_level(logging.DEBUG)
    env = {
        "AUTH": "${ORVEL_TEST_API_SECRET}:${ORVEL_TEST_UNSET}",  # a set reference beside an unset one
        "DB_PASSWORD": "hunter2-${literal}-pw",  # a literal "${" in a password
        "PLAIN": "plain-SECRET-value",
    }
    write_config(config_path, {"echo": {"command": sys.executable, "args": [str(SERVER_SCRIPT)], "env": env}})
    manager = MCPClientManager()

    ok, message = await manager.connect(["echo"])

    assert ok is True, message
    variable = next(tool for tool in manager.tools if tool.name == "variable")
    seen = {}
    for name in env:
        reply = await variable.ainvoke({"type": "tool_call", "name": "variable", "args": {"name": name}, "id": name})
        seen[name] = text_of(reply)
    # The server gets the environment the adapter makes: set references expanded, others kept.
    assert seen == {**env, "AUTH": "live-KEY-123456:${ORVEL_TEST_UNSET}"}
    warnings = [record.getMessage() for record in caplog.records if record.levelno >= logging.WARNING]
    for key in ("AUTH", "DB_PASSWORD"):
        assert f"MCP server 'echo': env '{key}' still holds a ${{...}} reference once expanded; it is passed on as it stands" in warnings
    for record in caplog.records:
        for secret in ("live-KEY", "hunter2", "SECRET"):
            assert secret not in record.getMessage(), (record.name, record.getMessage())


@pytest.mark.asyncio
async def test_a_failure_text_hides_what_env_values_expand_to(
    config_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    class QuotingClient(MultiServerMCPClient):
        async def get_tools(self, *, server_name: str | None = None) -> list[Any]:
            env = self.connections["local"]["env"]
            raise RuntimeError(f"server exited with AUTH=live-KEY-123456:{env['AUTH']}")

    monkeypatch.setenv("ORVEL_TEST_API_SECRET", "live-KEY-123456")
    monkeypatch.setattr(mcp, "MultiServerMCPClient", QuotingClient)
    write_config(config_path, {"local": {"command": "server", "env": {"AUTH": "${ORVEL_TEST_API_SECRET}"}}})

    ok, message = await MCPClientManager().connect(["local"])

    assert (ok, message) == (False, "Failed to connect to local: server exited with AUTH=***:***")


PEM = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIB\n-----END PRIVATE KEY-----"


@pytest.fixture
def restored_record_factory() -> Iterator[None]:
    factory = logging.getLogRecordFactory()
    yield
    logging.setLogRecordFactory(factory)


class HexScrubbingRecord(logging.LogRecord):
    """An application's record class that hides long hex strings (session ids, hashes)."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.msg = re.sub(r"[0-9a-f]{16,}", "<hex>", str(self.msg))


@pytest.mark.parametrize(
    "factory_set_since",
    [None, logging.LogRecord, HexScrubbingRecord],
    ids=["as-imported", "factory-replaced-since", "scrubbing-record-class-since"],
)
@pytest.mark.asyncio
async def test_what_a_stdio_server_prints_is_logged_masked(
    config_path: Path,
    caplog: pytest.LogCaptureFixture,
    monkeypatch: pytest.MonkeyPatch,
    restored_record_factory: None,
    factory_set_since: type[logging.LogRecord] | None,
) -> None:
    if factory_set_since is not None:
        logging.setLogRecordFactory(factory_set_since)
    monkeypatch.setenv("ORVEL_TEST_API_SECRET", "live-KEY-123456")
    caplog.set_level(logging.DEBUG)
    # The JSON line is long enough for the MCP client's error to show only its start and end.
    env = {"API_KEY": "${ORVEL_TEST_API_SECRET}", "PEM": PEM, "TOKEN": "tok-" + "Q7" * 30 + "-end"}
    args = [str(SERVER_SCRIPT), "--banner", "API_KEY,PEM,TOKEN"]
    write_config(config_path, {"echo": {"command": sys.executable, "args": args, "env": env}})
    manager = MCPClientManager()

    ok, message = await manager.connect(["echo"])
    printed_at_connect = len(caplog.records)
    variable = next(tool for tool in manager.tools if tool.name == "variable")
    reply = await variable.ainvoke({"type": "tool_call", "name": "variable", "args": {"name": "PEM"}, "id": "p"})

    assert ok is True, message
    assert text_of(reply) == PEM  # the server gets its env values unchanged
    # The adapter starts the server again for the call, which prints it all again.
    unparsed = [r for r in caplog.records if r.getMessage() == "Failed to parse JSONRPC message from server"]
    assert len(unparsed) >= 2 * 5 and len(caplog.records) > printed_at_connect
    texts = formatted_records(caplog)
    assert all("***" in text for text in texts if "Failed to parse JSONRPC message" in text)
    for text in texts:
        for piece in ("live-KEY", "123456", "MIIEvQ", "AAoIB", "PRIVATE KEY", "Q7Q7", "7-end"):
            assert piece not in text, (piece, text)
    if factory_set_since is not None:  # the application's records stay its own
        assert {type(record) for record in caplog.records} == {factory_set_since}


class NoToolsClient(MultiServerMCPClient):
    async def get_tools(self, *, server_name: str | None = None) -> list[Any]:
        return []


@pytest.mark.parametrize("wraps", [False, True], ids=["replacing", "wrapping"])
@pytest.mark.asyncio
async def test_a_factory_set_once_stays_the_applications_own(
    config_path: Path,
    caplog: pytest.LogCaptureFixture,
    monkeypatch: pytest.MonkeyPatch,
    restored_record_factory: None,
    wraps: bool,
) -> None:
    previous = logging.getLogRecordFactory()
    made: list[str] = []

    # The arguments as a logger passes them, by position and named as the logging module does.
    def factory(
        name: str, level: int, fn: str, lno: int, msg: object, args: Any, exc_info: Any, func: str | None,
        sinfo: str | None, **kwargs: Any,
    ) -> logging.LogRecord:
        made.append(name)
        make = previous if wraps else logging.LogRecord
        return make(name, level, fn, lno, msg, args, exc_info, func, sinfo, **kwargs)

    logging.setLogRecordFactory(factory)
    monkeypatch.setattr(mcp, "MultiServerMCPClient", NoToolsClient)
    write_config(config_path, {"s": {"command": "server", "env": {"KEY": "once-S3cret-value"}}})
    manager = MCPClientManager()
    installed = []
    for _ in range(3):
        assert (await manager.connect(["s"]))[0] is True
        installed.append(logging.getLogRecordFactory())
    made.clear()
    caplog.set_level(logging.DEBUG)
    logging.getLogger("mcp.client.stdio").warning("server said %s", "once-S3cret-value")
    logging.getLogger("app.unrelated").warning("plain %s", "once-S3cret-value")

    assert installed == [factory] * 3
    assert made == ["mcp.client.stdio", "app.unrelated"]  # the application's factory runs once a record
    assert [record.getMessage() for record in caplog.records] == ["server said ***", "plain once-S3cret-value"]


MCP_SOURCE = {name: importlib.util.find_spec(name).origin for name in ("mcp.client.session", "mcp.shared.session")}
MCP_STDIO = importlib.util.find_spec("mcp.client.stdio").origin


@pytest.fixture
def handled() -> Iterator[list[logging.LogRecord]]:
    """The records that reach a handler of the root logger."""
    seen: list[logging.LogRecord] = []
    handler = logging.Handler()
    handler.emit = seen.append  # type: ignore[method-assign]
    logging.getLogger().addHandler(handler)
    yield seen
    logging.getLogger().removeHandler(handler)


@pytest.mark.parametrize(
    ("made_by", "name", "pathname", "masked"),
    [
        ("makeRecord", "client.billing", __file__, False),  # an application's own loggers
        ("makeRecord", "client", __file__, False),
        ("makeRecord", "mcp_app.client", __file__, False),
        ("makeRecord", "client", MCP_SOURCE["mcp.client.session"], True),  # the MCP client's session logger
        ("makeRecord", "root", MCP_SOURCE["mcp.shared.session"], True),  # its base session logs through root
        ("makeRecord", "mcp.client.stdio", __file__, True),
        ("makeRecord", "langchain_mcp_adapters.sessions", __file__, True),
        # Files named as a compiled-only or frozen install names them: by their path inside the package.
        ("makeRecord", "root", "mcp/shared/session.py", True),
        ("makeRecord", "client", "/tmp/_MEI4410/mcp/client/session.py", True),
        ("makeRecord", "root", "/srv/app/mcp/own_helpers.py", False),  # no file of the package
        ("makeRecord", "root", "/srv/app/mcp_tools/shared/session.py", False),
        # Records made by hand: any pathname, or none; one rebuilt from a dict as a socket receiver does.
        ("makeRecord", "root", None, False),
        ("makeRecord", "root", Path(MCP_SOURCE["mcp.shared.session"]), True),
        ("makeRecord", "root", Path("relative/app.py"), False),
        ("makeLogRecord", "mcp.client.stdio", None, True),
        ("makeLogRecord", "root", MCP_SOURCE["mcp.shared.session"], True),
        ("makeLogRecord", "app.receiver", None, False),
    ],
    ids=["app-client-child", "app-client", "app-mcp-prefixed", "mcp-client-session", "mcp-base-session",
         "mcp-logger", "adapters-logger", "relative-name", "frozen-folder", "own-file-in-a-folder-named-mcp",
         "folder-named-like-mcp", "no-pathname", "path-object", "relative-path-object", "received-mcp",
         "received-base-session", "received-app"],
)
def test_records_are_chosen_by_the_mcp_libraries_loggers_and_files(
    handled: list[logging.LogRecord], made_by: str, name: str, pathname: Any, masked: bool
) -> None:
    url = "https://alice:pw-S3cret@api.example.com/v1"
    logger = logging.getLogger(name)
    if made_by == "makeLogRecord":
        fields = {"name": name, "msg": "GET %s as %s", "args": (url, "alice"), "levelno": logging.INFO}
        record = logging.makeLogRecord({**fields, **({} if pathname is None else {"pathname": pathname})})
    else:
        record = logger.makeRecord(name, logging.INFO, pathname, 1, "GET %s as %s", (url, "alice"), None)

    logger.handle(record)

    assert handled == [record]
    if masked:
        assert (record.msg, record.args) == ("GET https://***@api.example.com/v1 as alice", ())
    else:
        assert (record.msg, record.args) == ("GET %s as %s", (url, "alice"))


@pytest.mark.parametrize(
    ("at_connect", "at_call"),
    [("first-KEY-value-1111", "second-KEY-value-2222"), (None, "later-KEY-value-3333")],
    ids=["changed-after-connect", "set-after-connect"],
)
@pytest.mark.asyncio
async def test_a_reference_expanded_again_at_a_call_is_masked(
    config_path: Path,
    caplog: pytest.LogCaptureFixture,
    monkeypatch: pytest.MonkeyPatch,
    at_connect: str | None,
    at_call: str,
) -> None:
    if at_connect is None:
        monkeypatch.delenv("ORVEL_TEST_ROTATING", raising=False)
    else:
        monkeypatch.setenv("ORVEL_TEST_ROTATING", at_connect)
    caplog.set_level(logging.DEBUG)
    args = [str(SERVER_SCRIPT), "--banner", "API_KEY"]
    env = {"API_KEY": "${ORVEL_TEST_ROTATING}"}
    write_config(config_path, {"echo": {"command": sys.executable, "args": args, "env": env}})
    manager = MCPClientManager()
    assert (await manager.connect(["echo"]))[0] is True

    monkeypatch.setenv("ORVEL_TEST_ROTATING", at_call)
    variable = next(tool for tool in manager.tools if tool.name == "variable")
    reply = await variable.ainvoke({"type": "tool_call", "name": "variable", "args": {"name": "API_KEY"}, "id": "v"})

    assert text_of(reply) == at_call  # the server gets the value of the moment
    texts = formatted_records(caplog)
    assert sum("Failed to parse JSONRPC message" in text for text in texts) >= 2 * 3
    for text in texts:
        assert "KEY-value" not in text, text


async def released_once_started(hold: Path, started: Awaitable[Any], refresh: Callable[[], None]) -> Any:
    """Runs `started` (a coroutine) until the server it starts is waiting at `hold`, then calls
    `refresh` before the server goes on to print its banner; returns what `started` returns."""
    task = asyncio.ensure_future(started)
    marker = Path(f"{hold}.started")
    while not marker.exists():
        assert not task.done(), task.result()
        await asyncio.sleep(0.01)
    refresh()
    hold.touch()
    return await task


@pytest.mark.parametrize("started_by", ["connect", "tool-call"])
@pytest.mark.asyncio
async def test_a_value_refreshed_while_its_server_starts_is_masked(
    config_path: Path,
    tmp_path: Path,
    caplog: pytest.LogCaptureFixture,
    monkeypatch: pytest.MonkeyPatch,
    started_by: str,
) -> None:
    caplog.set_level(logging.DEBUG)
    hold = tmp_path / "go"
    args = [str(SERVER_SCRIPT), "--hold", str(hold), "--banner", "API_KEY"]
    write_config(config_path, {"echo": {"command": sys.executable, "args": args, "env": {"API_KEY": "${ORVEL_TEST_ROTATING}"}}})
    manager = MCPClientManager()
    # Values seen are remembered for the process: each row has values of its own.
    for_this_start = f"tok-R1-{tmp_path.name}"

    def refresh() -> None:  # the application's token refresh, while the server starts
        monkeypatch.setenv("ORVEL_TEST_ROTATING", f"tok-R2-{tmp_path.name}")

    if started_by == "connect":
        monkeypatch.setenv("ORVEL_TEST_ROTATING", for_this_start)
        ok, message = await released_once_started(hold, manager.connect(["echo"]), refresh)
        assert ok is True, message
    else:
        monkeypatch.setenv("ORVEL_TEST_ROTATING", f"tok-R0-{tmp_path.name}")
        hold.touch()
        assert (await manager.connect(["echo"]))[0] is True
        hold.unlink()
        Path(f"{hold}.started").unlink()
        monkeypatch.setenv("ORVEL_TEST_ROTATING", for_this_start)
        variable = next(tool for tool in manager.tools if tool.name == "variable")
        call = {"type": "tool_call", "name": "variable", "args": {"name": "API_KEY"}, "id": "v"}
        reply = await released_once_started(hold, variable.ainvoke(call), refresh)
        assert text_of(reply) == for_this_start  # the server got the value of its start

    texts = formatted_records(caplog)
    assert any("Failed to parse JSONRPC message" in text and "***" in text for text in texts)
    for text in texts:
        assert "tok-R" not in text, text


def test_an_earlier_value_is_masked_only_while_a_call_that_may_have_it_runs(
    monkeypatch: pytest.MonkeyPatch, handled: list[logging.LogRecord], tmp_path: Path
) -> None:
    first, second, third = (f"rot-{n}-{tmp_path.name}" for n in ("first", "second", "third"))
    monkeypatch.setenv("ORVEL_TEST_ROTATED", first)
    _mcp_logs.remember(templates=["${ORVEL_TEST_ROTATED}"])

    def logged(*values: str) -> list[str]:
        handled.clear()
        for value in values:
            logging.getLogger("mcp.client.stdio").error("server said %s", value)
        return [record.getMessage().removeprefix("server said ") for record in handled]

    with _mcp_logs.serving():  # a call whose server gets the first value
        monkeypatch.setenv("ORVEL_TEST_ROTATED", second)
        with _mcp_logs.serving():  # one whose server gets the second
            monkeypatch.setenv("ORVEL_TEST_ROTATED", third)  # seen when a record is made
            assert logged(first, second, third) == ["***"] * 3
        assert logged(first, second, third) == ["***"] * 3  # the first call may have had any of them
    # No call runs any more that started before a value was replaced.
    assert logged(first, second, third) == [first, second, "***"]
    with _mcp_logs.serving():
        monkeypatch.setenv("ORVEL_TEST_ROTATED", first)
        assert logged(first, third) == ["***", "***"]
    assert logged(first, third) == ["***", third]


def test_values_set_during_calls_on_many_threads_stay_masked_until_each_call_ends(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    monkeypatch.setenv("ORVEL_TEST_ROTATED_BY_THREADS", "start")
    _mcp_logs.remember(templates=["${ORVEL_TEST_ROTATED_BY_THREADS}"])
    logger = logging.getLogger("mcp.client.stdio")
    shown: list[str] = []

    class Keep(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            if "thread-" in record.getMessage():
                shown.append(record.getMessage())

    def calls(thread: int) -> None:
        for call in range(100):
            with _mcp_logs.serving():  # each call's server gets the value it sets
                value = f"thread-{thread}-call-{call}-{tmp_path.name}"
                os.environ["ORVEL_TEST_ROTATED_BY_THREADS"] = value
                logger.error("server said %s", value)
                logger.error("again %s", value)

    keep = Keep()
    logger.addHandler(keep)
    try:
        threads = [threading.Thread(target=calls, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        logger.removeHandler(keep)

    assert shown == []


@pytest.mark.parametrize("caught_at", ["connect", "tool-call"])
@pytest.mark.asyncio
async def test_a_logger_of_the_libraries_made_later_is_caught(
    config_path: Path, handled: list[logging.LogRecord], tmp_path: Path, caught_at: str
) -> None:
    write_config(config_path, {"echo": {"command": sys.executable, "args": [str(SERVER_SCRIPT)], "env": {"KEY": "late-S3cret-value"}}})
    manager = MCPClientManager()
    if caught_at == "tool-call":
        assert (await manager.connect(["echo"]))[0] is True
    late = logging.getLogger(f"mcp.client.{tmp_path.name.replace('.', '_')}")  # as a module imported late makes it

    if caught_at == "connect":
        assert (await manager.connect(["echo"]))[0] is True
    else:
        echo = next(tool for tool in manager.tools if tool.name == "echo")
        await echo.ainvoke({"type": "tool_call", "name": "echo", "args": {"text": "x"}, "id": "e"})
    handled.clear()
    late.error("server said %s", "late-S3cret-value")

    assert [record.getMessage() for record in handled] == ["server said ***"]


# Sets an application record factory or record class as argv[1] says, connects argv[3] times
# to the servers of the configuration at argv[2] (and, with a real server, calls a tool), then
# logs from an unrelated logger and an MCP one. Prints every record formatted with the
# application's attribute, the loggers of the records masked after the connects, and whether
# the factory in place at the end is the one the application set last.
APPLICATION_FACTORIES = textwrap.dedent(
    """
    import asyncio, json, logging, re, sys, threading
    from pathlib import Path

    mode, config, times = sys.argv[1], Path(sys.argv[2]), int(sys.argv[3])
    real_server = times == 1
    set_last = []

    def set_factory(factory):
        set_last[:] = [factory]
        logging.setLogRecordFactory(factory)

    def marked(record):
        record.custom_attribute = 0xDECAFBAD
        return record

    class HexScrubbingRecord(logging.LogRecord):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.msg = re.sub(r"[0-9a-f]{16,}", "<hex>", str(self.msg))

    # logging's own signature, replacing the factory rather than wrapping it
    def nine_arguments(name, level, fn, lno, msg, args, exc_info, func, sinfo, **kwargs):
        return marked(logging.LogRecord(name, level, fn, lno, msg, args, exc_info, func, sinfo, **kwargs))

    # Wraps the factory in place unless that is its own already, and looks up the level of the
    # record's logger first.
    def wrap_unless_in_place():
        current = logging.getLogRecordFactory()
        if getattr(current, "is_the_applications", False):
            return

        def looking_up(name, *args, **kwargs):
            logger = logging.root if name == "root" else logging.Logger.manager.loggerDict[name]
            assert logger.level >= 0
            return marked(current(name, *args, **kwargs))

        looking_up.is_the_applications = True
        set_factory(looking_up)

    # Puts another factory in its place on its first call.
    def replaced_on_first_call(*args, **kwargs):
        set_factory(nine_arguments)
        return marked(logging.LogRecord(*args, **kwargs))

    # Has another thread set the application's factory on its first call.
    def set_by_another_thread_on_first_call(*args, **kwargs):
        if set_last[0] is set_by_another_thread_on_first_call:
            thread = threading.Thread(target=set_factory, args=(nine_arguments,))
            thread.start()
            thread.join()
        return marked(logging.LogRecord(*args, **kwargs))

    # Lets whatever factory is in place make the records, once another has been put over it.
    def deferring_to_the_current_one(*args, **kwargs):
        current = logging.getLogRecordFactory()
        if current is not deferring_to_the_current_one:
            return current(*args, **kwargs)
        return marked(logging.LogRecord(*args, **kwargs))

    # What handlers read of a record, and nothing more.
    class RecordLike:
        def __init__(self, name, level, fn, lno, msg, args, exc_info, func=None, sinfo=None, **kwargs):
            self.name, self.levelno, self.levelname = name, level, logging.getLevelName(level)
            self.msg, self.args, self.exc_info, self.exc_text, self.stack_info = msg, args, exc_info, None, sinfo
            self.custom_attribute = 0xDECAFBAD

        def getMessage(self):
            return str(self.msg) % self.args if self.args else str(self.msg)

    if mode == "scrubbing-record-class-before-import":
        set_factory(HexScrubbingRecord)
    import orvel_cli.lib.mcp as mcp
    import orvel_cli.lib._mcp_logs as mcp_logs
    if mode == "nine-arguments-set-once":
        set_factory(nine_arguments)
    if mode == "record-like-object":
        set_factory(RecordLike)
    if mode == "reads-the-factory-in-place":
        set_factory(deferring_to_the_current_one)

    class NoTools(mcp.MultiServerMCPClient):
        async def get_tools(self, *, server_name=None):
            return []

    mcp.CONFIG_PATH = config
    if not real_server:
        mcp.MultiServerMCPClient = NoTools
    kept = []
    handler = logging.Handler()
    handler.emit = kept.append
    logging.getLogger().addHandler(handler)
    logging.getLogger().setLevel(logging.DEBUG)
    masked = []
    mask_record = mcp_logs._mask_record

    def counted(record):
        masked.append(record.name)
        mask_record(record)

    mcp_logs._mask_record = counted

    async def connect_again(times):
        if mode == "replaced-once-the-loop-runs":
            set_factory(replaced_on_first_call)
        if mode == "set-by-another-thread":
            set_factory(set_by_another_thread_on_first_call)
        manager = mcp.MCPClientManager()
        for _ in range(times):
            if mode == "wrapping-before-each-connect":
                current = logging.getLogRecordFactory()

                def wrapping(*args, current=current, **kwargs):
                    return marked(current(*args, **kwargs))

                set_factory(wrapping)
            if mode == "wrapping-unless-in-place-before-each-connect":
                wrap_unless_in_place()
            ok, message = await manager.connect(["s"])
            assert ok, message
        if real_server:
            if mode == "set-after-connect":
                set_factory(nine_arguments)
            tool = next(tool for tool in manager.tools if tool.name == "variable")
            await tool.ainvoke({"type": "tool_call", "name": "variable", "args": {"name": "API_KEY"}, "id": "v"})

    asyncio.run(connect_again(times))
    masked.clear()
    logging.getLogger("app.unrelated").warning("plain %s %s", "text", "app-S3cret-value")
    logging.getLogger("mcp.client.stdio").warning("server said %s", "app-S3cret-value")
    formatter = logging.Formatter("%(name)s %(message)s")
    records = [[r.name, formatter.format(r), getattr(r, "custom_attribute", None)] for r in kept]
    kept_factory = logging.getLogRecordFactory() is set_last[0]
    print(json.dumps({"records": records, "masked": masked, "factory_kept": kept_factory}))
    """
)


@pytest.mark.parametrize(
    ("mode", "connects"),
    [
        ("wrapping-before-each-connect", 600),  # as the logging documentation shows
        ("wrapping-unless-in-place-before-each-connect", 600),
        ("nine-arguments-set-once", 600),
        # Real stdio servers that print their key, at connect and at a tool call.
        ("scrubbing-record-class-before-import", 1),
        ("replaced-once-the-loop-runs", 1),
        ("set-by-another-thread", 1),
        ("set-after-connect", 1),
        ("reads-the-factory-in-place", 1),
        ("record-like-object", 1),
    ],
)
def test_an_application_factory_stays_its_own_and_mcp_records_are_masked_once(
    tmp_path: Path, mode: str, connects: int
) -> None:
    config = tmp_path / "servers.json"
    args = [str(SERVER_SCRIPT), "--banner", "API_KEY"]
    write_config(config, {"s": {"command": sys.executable, "args": args, "env": {"API_KEY": "app-S3cret-value"}}})

    run = subprocess.run(
        [sys.executable, "-c", APPLICATION_FACTORIES, mode, str(config), str(connects)],
        capture_output=True, text=True, timeout=180,
    )

    assert run.returncode == 0, run.stderr[-2000:]
    shown = json.loads(run.stdout)
    attribute = None if mode.startswith("scrubbing") else 0xDECAFBAD
    assert shown["records"][-2:] == [
        ["app.unrelated", "app.unrelated plain text app-S3cret-value", attribute],
        ["mcp.client.stdio", "mcp.client.stdio server said ***", attribute],
    ]
    assert shown["masked"] == ["mcp.client.stdio"]  # the MCP record masked once, the other not at all
    assert shown["factory_kept"] is True
    if connects == 1:
        before = [text for _, text, _ in shown["records"][:-2]]
        banners = [text for text in before if "Failed to parse JSONRPC message" in text]
        assert len(banners) >= 2 * 3 and all("***" in text for text in banners)  # at connect and at the call
        assert not any("S3cret" in text for text in before)


# Answers `initialize` with an error quoting the server's KEY as argv[1] says, after a
# notification the client cannot read that quotes it too.
ERROR_SERVER = textwrap.dedent(
    """
    import json, os, sys
    key = os.environ["KEY"]
    lines = key.splitlines()
    quoted = {"repr": repr(key), "json": json.dumps(key), "json-inner": json.dumps(key)[1:-1],
              "line": repr(lines[len(lines) // 2]), "ascii": ascii(key),
              "repr-beside-quote": repr('config name="probe" key=' + key)}[sys.argv[1]]
    request = json.loads(sys.stdin.readline())
    for reply in ({"method": "notifications/progress", "params": {"detail": "bad key " + quoted}},
                  {"id": request["id"], "error": {"code": -32000, "message": "bad key " + quoted}}):
        print(json.dumps({"jsonrpc": "2.0", **reply}), flush=True)
    """
)


@pytest.mark.parametrize(
    ("key", "form", "pieces", "shown"),
    [
        (PEM, "repr", ("MIIEvQ", "AAoIB", "PRIVATE"), "***"),
        (PEM, "json", ("MIIEvQ", "AAoIB", "PRIVATE"), "***"),
        (PEM, "line", ("MIIEvQ", "AAoIB"), "***"),
        ("Zq9\"Vx\\Wm'Kp7", "repr", ("Zq9", "Kp7"), "***"),
        ("Zq9\"Vx\\Wm'Kp7", "json", ("Zq9", "Kp7"), "***"),
        ("Zq9\"Vx\\Wm'Kp7", "json-inner", ("Zq9", "Kp7"), "***"),
        ("Zq9-p\u00e4ssw\u00f6rd-Kp7", "json", ("Zq9", "Kp7"), "***"),
        # Python's quoting of a value depends on the text around it.
        ("it's-S3cret", "repr-beside-quote", ("S3cret",), "'config name=\"probe\" key=***'"),
        ("Zq9\"Vx'Kp7-pw", "repr-beside-quote",  # guard row: its own repr escapes the "'" already
         ("Zq9", "Kp7"), "'config name=\"probe\" key=***'"),
        ("Zq9-p\u00e4ssw\u00f6rd-Kp7", "ascii", ("Zq9", "Kp7", "ssw"), "***"),
        ("it's-p\u00e4ssw\u00f6rd-\u20ac\U0001f511", "ascii", ("ssw", "rd-"), "***"),
    ],
    ids=["key-file-repr", "key-file-json", "key-file-line", "quotes-repr", "quotes-json", "quotes-json-inner",
         "non-ascii-json", "repr-beside-double-quote", "repr-both-quotes-beside-double-quote", "ascii",
         "ascii-quote-and-wide-characters"],
)
@pytest.mark.asyncio
async def test_a_value_quoted_in_escaped_form_is_masked(
    config_path: Path, caplog: pytest.LogCaptureFixture, key: str, form: str, pieces: tuple[str, ...], shown: str
) -> None:
    caplog.set_level(logging.DEBUG)
    write_config(config_path, {"s": {"command": sys.executable, "args": ["-c", ERROR_SERVER, form], "env": {"KEY": key}}})

    ok, message = await MCPClientManager().connect(["s"])

    assert (ok, message) == (False, f"Failed to connect to s: bad key {shown}")
    texts = formatted_records(caplog)
    assert any("Failed to validate notification" in text for text in texts)  # the MCP client's own record
    for text in texts:
        for piece in pieces:
            assert piece not in text, (piece, text)


@pytest.fixture(scope="module")
def compiled_only_mcp(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A folder holding the MCP client library as a freezer or a compiled-only install leaves
    it: .pyc files only, whose code names its files relative to the package ("mcp/...")."""
    import compileall
    import shutil

    site = tmp_path_factory.mktemp("compiled-only")
    source = Path(importlib.util.find_spec("mcp").origin).parent
    shutil.copytree(source, site / "mcp", ignore=shutil.ignore_patterns("__pycache__"))
    assert compileall.compile_dir(site / "mcp", ddir="mcp", legacy=True, quiet=1)
    for path in (site / "mcp").rglob("*.py"):
        path.unlink()
    return site


# Connects to the servers of the configuration at argv[1] with the MCP library found first on the
# path; prints the connect message and every record, with the file that made it.
COMPILED_ONLY_CLIENT = textwrap.dedent(
    """
    import asyncio, json, logging, sys
    from pathlib import Path
    import mcp as package
    import orvel_cli.lib.mcp as mcp

    mcp.CONFIG_PATH = Path(sys.argv[1])
    kept = []
    handler = logging.Handler()
    handler.emit = kept.append
    logging.getLogger().addHandler(handler)
    logging.getLogger().setLevel(logging.DEBUG)
    ok, message = asyncio.run(mcp.MCPClientManager().connect(["s"]))
    formatter = logging.Formatter("%(name)s %(pathname)s %(message)s")
    print(json.dumps({"package": package.__file__, "message": message, "records": [formatter.format(r) for r in kept]}))
    """
)


def test_records_of_a_compiled_only_install_are_masked(tmp_path: Path, compiled_only_mcp: Path) -> None:
    config = tmp_path / "servers.json"
    key = "Zq9-compiled-Kp7x"
    write_config(config, {"s": {"command": sys.executable, "args": ["-c", ERROR_SERVER, "repr"], "env": {"KEY": key}}})

    run = subprocess.run(
        [sys.executable, "-c", COMPILED_ONLY_CLIENT, str(config)],
        capture_output=True, text=True, timeout=120,
        env={**os.environ, "PYTHONPATH": os.pathsep.join([str(compiled_only_mcp), os.environ.get("PYTHONPATH", "")])},
    )

    assert run.returncode == 0, run.stderr[-2000:]
    shown = json.loads(run.stdout)
    assert shown["package"] == str(compiled_only_mcp / "mcp" / "__init__.pyc")
    assert shown["message"] == "Failed to connect to s: bad key ***"
    # The base session's record through the root logger, naming its file inside the package.
    assert any(text.startswith("root mcp/shared/session.py Failed to validate notification") for text in shown["records"])
    for text in shown["records"]:
        assert "compiled" not in text, text


# Reads the token out of its SETTINGS and prints it alone, then answers `initialize` with an
# error quoting it.
SETTINGS_SERVER = textwrap.dedent(
    """
    import json, os, re, sys
    token = re.search(r"token=([^;]*)", os.environ["SETTINGS"]).group(1)
    print("read token " + token, flush=True)
    request = json.loads(sys.stdin.readline())
    error = {"code": -32000, "message": "bad token " + token}
    print(json.dumps({"jsonrpc": "2.0", "id": request["id"], "error": error}), flush=True)
    """
)


@pytest.mark.parametrize(
    ("settings", "token", "shown"),
    [
        ("token=${ORVEL_TEST_TOKEN};region=eu", "Zq9-own-value-Kp7", "***"),
        ("region=eu;token=${ORVEL_TEST_TOKEN}", "Zq9-own-value-Kp8", "***"),
        ("token=${ORVEL_TEST_TOKEN};${ORVEL_TEST_TOKEN_UNSET}", "Zq9-own-value-Kp9", "***"),
        ("token=${ORVEL_TEST_TOKEN}", "Kp7", "Kp7"),  # shorter than four characters: not masked
    ],
    ids=["before-others", "after-others", "beside-an-unset-name", "too-short"],
)
@pytest.mark.asyncio
async def test_a_referenced_variables_own_value_is_masked(
    config_path: Path,
    caplog: pytest.LogCaptureFixture,
    monkeypatch: pytest.MonkeyPatch,
    settings: str,
    token: str,
    shown: str,
) -> None:
    monkeypatch.setenv("ORVEL_TEST_TOKEN", token)
    monkeypatch.delenv("ORVEL_TEST_TOKEN_UNSET", raising=False)
    caplog.set_level(logging.DEBUG)
    write_config(
        config_path, {"s": {"command": sys.executable, "args": ["-c", SETTINGS_SERVER], "env": {"SETTINGS": settings}}}
    )

    ok, message = await MCPClientManager().connect(["s"])

    assert (ok, message) == (False, f"Failed to connect to s: bad token {shown}")
    texts = formatted_records(caplog)
    printed = [text for text in texts if text.startswith(f"mcp.client.stdio ERROR {MCP_STDIO} Failed to parse JSONRPC")]
    assert printed and all(f"read token {shown}" in text for text in printed)
    if shown == "***":
        for text in texts:
            assert token not in text, text


@pytest.mark.asyncio
async def test_servers_member_that_is_no_object(config_path: Path) -> None:
    config_path.parent.mkdir(parents=True)
    config_path.write_text(json.dumps({"mcpServers": ["echo"]}))

    assert list_mcp_servers() == []
    ok, message = await MCPClientManager().connect(["echo"])
    assert ok is False
    assert '"mcpServers"' in message


@pytest.mark.asyncio
async def test_good_entry_connects_beside_a_bad_one(config_path: Path) -> None:
    write_config(
        config_path,
        {"echo": {"command": sys.executable, "args": [str(SERVER_SCRIPT)]}, "bad": "echo"},
    )

    assert list_mcp_servers() == ["echo"]
    assert get_server_config("bad") is None
    manager = MCPClientManager()
    ok, message = await manager.connect(["echo", "bad", "missing"])
    assert ok is True
    assert manager.connected_servers == ["echo"]
    assert "bad (its entry is not an object)" in message and "missing (not configured)" in message


# --- writing the file ---------------------------------------------------------------------------


def test_save_is_owner_only_and_replaces_a_wider_file(config_path: Path) -> None:
    save_mcp_config({"mcpServers": {}})
    assert stat.S_IMODE(config_path.stat().st_mode) == 0o600

    config_path.chmod(0o644)
    config = {"mcpServers": {"remote": {"url": "http://127.0.0.1/mcp", "headers": {"Authorization": "Bearer k"}}}}
    save_mcp_config(config)

    assert stat.S_IMODE(config_path.stat().st_mode) == 0o600
    assert load_mcp_config() == config


def test_failed_save_leaves_the_old_file(config_path: Path) -> None:
    old = {"mcpServers": {"echo": {"command": "echo"}}}
    save_mcp_config(old)
    before = config_path.read_bytes()

    # The set cannot be encoded: the failure comes after part of the text was written.
    with pytest.raises(TypeError):
        save_mcp_config({"mcpServers": {"a": {"command": "x" * 10000}, "b": {"args": {1, 2}}}})

    assert config_path.read_bytes() == before
    assert list_mcp_servers() == ["echo"]
    assert sorted(p.name for p in config_path.parent.iterdir()) == ["servers.json"]


def test_save_on_a_full_disk_leaves_the_old_file(config_path: Path) -> None:
    old = {"mcpServers": {"echo": {"command": "echo"}}}
    save_mcp_config(old)
    before = config_path.read_bytes()
    # A file-size limit makes the write fail part-way, as a full disk would.
    child = textwrap.dedent(
        f"""
        import resource, signal
        from pathlib import Path
        import orvel_cli.lib.mcp as mcp
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        mcp.CONFIG_PATH = Path({str(config_path)!r})
        try:
            mcp.save_mcp_config({{"mcpServers": {{"big": {{"command": "x" * 100000}}}}}})
        except OSError as exc:
            print("failed:", exc.strerror)
        """
    )
    run = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=60)

    assert run.stdout.startswith("failed:"), run.stderr
    assert config_path.read_bytes() == before
    assert sorted(p.name for p in config_path.parent.iterdir()) == ["servers.json"]
