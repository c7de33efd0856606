import json
from pathlib import Path
from unittest.mock import AsyncMock, MagicMock, patch

import pytest

from orvel_cli.lib.mcp import (
    CONFIG_PATH,  # noqa: F401
    MCPClientManager,
    MCPServerConfig,  # noqa: F401
    get_server_config,
    list_mcp_servers,
    load_mcp_config,
    save_mcp_config,
)
from orvel_cli.lib.mcp import split_mcp_add_argv


class TestLoadMcpConfig:
    """Tests for load_mcp_config function."""

    def test_returns_none_when_file_missing(self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        """Should return None when config file doesn't exist."""
        fake_config_path = tmp_path / ".orvel" / "mcp" / "servers.json"
        monkeypatch.setattr("orvel_cli.lib.mcp.CONFIG_PATH", fake_config_path)
        result = load_mcp_config()
        assert result is None

    def test_returns_none_for_invalid_json(self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        """Should return None when config file contains invalid JSON."""
        fake_config_path = tmp_path / ".orvel" / "mcp" / "servers.json"
        fake_config_path.parent.mkdir(parents=True, exist_ok=True)
        fake_config_path.write_text("{ invalid json }")
        monkeypatch.setattr("orvel_cli.lib.mcp.CONFIG_PATH", fake_config_path)
        result = load_mcp_config()
        assert result is None

    def test_returns_dict_for_valid_json(self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        """Should return parsed dict for valid JSON config."""
        fake_config_path = tmp_path / ".orvel" / "mcp" / "servers.json"
        config = {"mcpServers": {"test-server": {"command": "python", "args": ["-m", "mcp_server"]}}}
        fake_config_path.parent.mkdir(parents=True, exist_ok=True)
        fake_config_path.write_text(json.dumps(config))
        monkeypatch.setattr("orvel_cli.lib.mcp.CONFIG_PATH", fake_config_path)
        result = load_mcp_config()
        assert result == config

    def test_returns_none_on_os_error(self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        """Should return None on OS read errors."""
        fake_config_path = tmp_path / ".orvel" / "mcp" / "servers.json"
        fake_config_path.parent.mkdir(parents=True, exist_ok=True)
        fake_config_path.write_text("{}")
        monkeypatch.setattr("orvel_cli.lib.mcp.CONFIG_PATH", fake_config_path)
        with patch.object(Path, "read_text", side_effect=OSError("Permission denied")):
            with patch.object(Path, "exists", return_value=True):
                result = load_mcp_config()
        assert result is None


class TestSaveMcpConfig:
    """Tests for save_mcp_config function."""

    def test_creates_parent_directories(self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        """Should create parent directories if they don't exist."""
        fake_config_path = tmp_path / ".orvel" / "mcp" / "servers.json"
        monkeypatch.setattr("orvel_cli.lib.mcp.CONFIG_PATH", fake_config_path)
        config = {"mcpServers": {}}
        save_mcp_config(config)
        assert fake_config_path.exists()
        assert json.loads(fake_config_path.read_text()) == config

    def test_writes_formatted_json(self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        """Should write JSON with indentation."""
        fake_config_path = tmp_path / ".orvel" / "mcp" / "servers.json"
        monkeypatch.setattr("orvel_cli.lib.mcp.CONFIG_PATH", fake_config_path)
        config = {"mcpServers": {"test": {"command": "echo"}}}
        save_mcp_config(config)
        content = fake_config_path.read_text()
        assert "\n" in content
        assert "  " in content


class TestListMcpServers:
    """Tests for list_mcp_servers function."""

    def test_returns_empty_list_when_no_config(self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        """Should return empty list when config doesn't exist."""
        fake_config_path = tmp_path / ".orvel" / "mcp" / "servers.json"
        monkeypatch.setattr("orvel_cli.lib.mcp.CONFIG_PATH", fake_config_path)
        result = list_mcp_servers()
        assert result == []

    def test_extracts_server_names(self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        """Should extract server names from config."""
        fake_config_path = tmp_path / ".orvel" / "mcp" / "servers.json"
        config = {
            "mcpServers": {
                "server-a": {"command": "echo"},
                "server-b": {"url": "http://localhost"},
            }
        }
        fake_config_path.parent.mkdir(parents=True, exist_ok=True)
        fake_config_path.write_text(json.dumps(config))
        monkeypatch.setattr("orvel_cli.lib.mcp.CONFIG_PATH", fake_config_path)
        result = list_mcp_servers()
        assert set(result) == {"server-a", "server-b"}

    def test_returns_empty_list_when_no_servers_key(self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        """Should return empty list when mcpServers key is missing."""
        fake_config_path = tmp_path / ".orvel" / "mcp" / "servers.json"
        config = {"otherKey": "value"}
        fake_config_path.parent.mkdir(parents=True, exist_ok=True)
        fake_config_path.write_text(json.dumps(config))
        monkeypatch.setattr("orvel_cli.lib.mcp.CONFIG_PATH", fake_config_path)
        result = list_mcp_servers()
        assert result == []


class TestGetServerConfig:
    """Tests for get_server_config function."""

    def test_returns_config_for_existing_server(self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        """Should return config dict for existing server."""
        fake_config_path = tmp_path / ".orvel" / "mcp" / "servers.json"
        server_config = {"command": "python", "args": ["-m", "server"]}
        config = {"mcpServers": {"my-server": server_config}}
        fake_config_path.parent.mkdir(parents=True, exist_ok=True)
        fake_config_path.write_text(json.dumps(config))
        monkeypatch.setattr("orvel_cli.lib.mcp.CONFIG_PATH", fake_config_path)
        result = get_server_config("my-server")
        assert result == server_config

    def test_returns_none_for_nonexistent_server(self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        """Should return None for non-existent server."""
        fake_config_path = tmp_path / ".orvel" / "mcp" / "servers.json"
        config = {"mcpServers": {"other-server": {}}}
        fake_config_path.parent.mkdir(parents=True, exist_ok=True)
        fake_config_path.write_text(json.dumps(config))
        monkeypatch.setattr("orvel_cli.lib.mcp.CONFIG_PATH", fake_config_path)
        result = get_server_config("nonexistent")
        assert result is None

    def test_returns_none_when_no_config(self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        """Should return None when config doesn't exist."""
        fake_config_path = tmp_path / ".orvel" / "mcp" / "servers.json"
        monkeypatch.setattr("orvel_cli.lib.mcp.CONFIG_PATH", fake_config_path)
        result = get_server_config("any-server")
        assert result is None


class TestLinkprobeClientManagerInit:
    """Tests for MCPClientManager initialization."""

    def test_init_state(self) -> None:
        """Manager should initialize with empty state."""
        manager = MCPClientManager()
        assert manager._client is None
        assert manager._connected_servers == []
        assert manager._tools == []


class TestLinkprobeClientManagerProperties:
    """Tests for MCPClientManager properties."""

    def test_connected_servers_returns_copy(self) -> None:
        """connected_servers should return a copy of the list."""
        manager = MCPClientManager()
        manager._connected_servers = ["server-a"]
        servers = manager.connected_servers
        servers.append("server-b")
        assert manager._connected_servers == ["server-a"]

    def test_tools_returns_copy(self) -> None:
        """tools should return a copy of the list."""
        manager = MCPClientManager()
        mock_tool = MagicMock()
        manager._tools = [mock_tool]
        tools = manager.tools
        assert tools == [mock_tool]
        assert tools is not manager._tools

    def test_is_connected_returns_false_initially(self) -> None:
        """is_connected should be False when no servers connected."""
        manager = MCPClientManager()
        assert manager.is_connected is False

    def test_is_connected_returns_true_when_connected(self) -> None:
        """is_connected should be True when servers are connected."""
        manager = MCPClientManager()
        manager._connected_servers = ["server-a"]
        assert manager.is_connected is True


class TestLinkprobeClientManagerConnect:
    """Tests for MCPClientManager.connect method."""

    @pytest.mark.asyncio
    async def test_connect_returns_error_when_no_config(self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        """connect() should return error when no config exists."""
        fake_config_path = tmp_path / ".orvel" / "mcp" / "servers.json"
        monkeypatch.setattr("orvel_cli.lib.mcp.CONFIG_PATH", fake_config_path)
        manager = MCPClientManager()
        success, message = await manager.connect(["some-server"])
        assert success is False
        assert "No MCP config found" in message

    @pytest.mark.asyncio
    async def test_connect_returns_error_when_no_valid_servers(
        self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        """connect() should return error when no requested servers exist in config."""
        fake_config_path = tmp_path / ".orvel" / "mcp" / "servers.json"
        monkeypatch.setattr("orvel_cli.lib.mcp.CONFIG_PATH", fake_config_path)
        config = {"mcpServers": {"other-server": {"command": "echo"}}}
        fake_config_path.parent.mkdir(parents=True, exist_ok=True)
        fake_config_path.write_text(json.dumps(config))
        manager = MCPClientManager()
        success, message = await manager.connect(["nonexistent-server"])
        assert success is False
        assert "No valid server configs" in message

    @pytest.mark.asyncio
    async def test_connect_builds_stdio_config(self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        """connect() should build correct config for stdio transport."""
        fake_config_path = tmp_path / ".orvel" / "mcp" / "servers.json"
        monkeypatch.setattr("orvel_cli.lib.mcp.CONFIG_PATH", fake_config_path)
        config = {
            "mcpServers": {
                "stdio-server": {
                    "command": "python",
                    "args": ["-m", "mcp_server"],
                    "env": {"API_KEY": "secret"},
                }
            }
        }
        fake_config_path.parent.mkdir(parents=True, exist_ok=True)
        fake_config_path.write_text(json.dumps(config))
        manager = MCPClientManager()
        with patch("orvel_cli.lib.mcp.MultiServerMCPClient") as mock_client_class:
            mock_client = AsyncMock()
            mock_client.get_tools = AsyncMock(return_value=[])
            mock_client_class.return_value = mock_client
            await manager.connect(["stdio-server"])
            call_args = mock_client_class.call_args[0][0]
            assert "stdio-server" in call_args
            assert call_args["stdio-server"]["transport"] == "stdio"
            assert call_args["stdio-server"]["command"] == "python"
            assert call_args["stdio-server"]["args"] == ["-m", "mcp_server"]
            assert call_args["stdio-server"]["env"] == {"API_KEY": "secret"}

    @pytest.mark.asyncio
    async def test_connect_builds_http_config(self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        """connect() should build correct config for HTTP transport."""
        fake_config_path = tmp_path / ".orvel" / "mcp" / "servers.json"
        monkeypatch.setattr("orvel_cli.lib.mcp.CONFIG_PATH", fake_config_path)
        config = {
            "mcpServers": {
                "http-server": {
                    "url": "http://localhost:3000/mcp",
                    "headers": {"Authorization": "Bearer token"},
                }
            }
        }
        fake_config_path.parent.mkdir(parents=True, exist_ok=True)
        fake_config_path.write_text(json.dumps(config))
        manager = MCPClientManager()
        with patch("orvel_cli.lib.mcp.MultiServerMCPClient") as mock_client_class:
            mock_client = AsyncMock()
            mock_client.get_tools = AsyncMock(return_value=[])
            mock_client_class.return_value = mock_client
            await manager.connect(["http-server"])
            call_args = mock_client_class.call_args[0][0]
            assert call_args["http-server"]["transport"] == "streamable_http"
            assert call_args["http-server"]["url"] == "http://localhost:3000/mcp"
            assert call_args["http-server"]["headers"] == {"Authorization": "Bearer token"}

    @pytest.mark.asyncio
    async def test_connect_handles_client_exception(self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        """connect() should handle exceptions from MultiServerMCPClient."""
        fake_config_path = tmp_path / ".orvel" / "mcp" / "servers.json"
        monkeypatch.setattr("orvel_cli.lib.mcp.CONFIG_PATH", fake_config_path)
        config = {"mcpServers": {"server": {"command": "echo"}}}
        fake_config_path.parent.mkdir(parents=True, exist_ok=True)
        fake_config_path.write_text(json.dumps(config))
        manager = MCPClientManager()
        with patch("orvel_cli.lib.mcp.MultiServerMCPClient") as mock_client_class:
            mock_client_class.side_effect = Exception("Connection failed")
            success, message = await manager.connect(["server"])
            assert success is False
            assert "Connection failed" in message


class TestLinkprobeClientManagerDisconnect:
    """Tests for MCPClientManager.disconnect method."""

    @pytest.mark.asyncio
    async def test_disconnect_clears_state(self) -> None:
        """disconnect() should clear all state."""
        manager = MCPClientManager()
        manager._client = MagicMock()
        manager._connected_servers = ["server-a"]
        manager._tools = [MagicMock()]
        await manager.disconnect()
        assert manager._client is None
        assert manager._connected_servers == []
        assert manager._tools == []


class TestLinkprobeClientManagerGetToolsSystemPrompt:
    """Tests for MCPClientManager.get_tools_system_prompt method."""

    def test_returns_empty_string_when_no_tools(self) -> None:
        """Should return empty string when no tools available."""
        manager = MCPClientManager()
        result = manager.get_tools_system_prompt()
        assert result == ""

    def test_formats_tool_descriptions(self) -> None:
        """Should format tool names and descriptions."""
        manager = MCPClientManager()
        tool1 = MagicMock()
        tool1.name = "search_docs"
        tool1.description = "Search documentation"
        tool2 = MagicMock()
        tool2.name = "run_query"
        tool2.description = "Execute SQL query"
        manager._tools = [tool1, tool2]
        result = manager.get_tools_system_prompt()
        assert "## MCP Tools" in result
        assert "**search_docs**" in result
        assert "Search documentation" in result
        assert "**run_query**" in result
        assert "Execute SQL query" in result

    def test_truncates_long_descriptions(self) -> None:
        """Should truncate descriptions longer than 200 chars."""
        manager = MCPClientManager()
        tool = MagicMock()
        tool.name = "long_tool"
        tool.description = "A" * 300
        manager._tools = [tool]
        result = manager.get_tools_system_prompt()
        assert "A" * 200 in result
        assert "..." in result
        assert "A" * 201 not in result

    def test_handles_tool_without_description(self) -> None:
        """Should handle tools without descriptions."""
        manager = MCPClientManager()
        tool = MagicMock()
        tool.name = "no_desc_tool"
        tool.description = None
        manager._tools = [tool]
        result = manager.get_tools_system_prompt()
        assert "**no_desc_tool**" in result
        assert "No description" in result


class TestSplitMcpAddArgv:
    """Tests for _split_mcp_add_argv -- separator handling."""

    def test_splits_on_double_dash(self) -> None:
        """Should split argv on -- and return command args separately."""
        with patch("orvel_cli.lib.mcp.sys") as mock_sys:
            mock_sys.argv = ["orvel", "mcp", "add", "context7", "--", "npx", "-y", "@upstash/context7-mcp", "--api-key", "QZX"]
            parser_args, command_args = split_mcp_add_argv()
        assert parser_args == ["mcp", "add", "context7"]
        assert command_args == ["npx", "-y", "@upstash/context7-mcp", "--api-key", "QZX"]

    def test_splits_with_env_flag_before_separator(self) -> None:
        """Should preserve -e flags in parser args."""
        with patch("orvel_cli.lib.mcp.sys") as mock_sys:
            mock_sys.argv = ["orvel", "mcp", "add", "-e", "FOO=bar", "context7", "--", "npx", "-y", "pkg"]
            parser_args, command_args = split_mcp_add_argv()
        assert parser_args == ["mcp", "add", "-e", "FOO=bar", "context7"]
        assert command_args == ["npx", "-y", "pkg"]

    def test_no_double_dash_returns_empty_command_args(self) -> None:
        """Should return empty command_args when -- is not present."""
        with patch("orvel_cli.lib.mcp.sys") as mock_sys:
            mock_sys.argv = ["orvel", "mcp", "add", "context7", "npx", "arg1"]
            parser_args, command_args = split_mcp_add_argv()
        assert parser_args == ["mcp", "add", "context7", "npx", "arg1"]
        assert command_args == []

    def test_non_mcp_command_unaffected(self) -> None:
        """Should not split non-mcp commands."""
        with patch("orvel_cli.lib.mcp.sys") as mock_sys:
            mock_sys.argv = ["orvel", "other", "--", "something"]
            parser_args, command_args = split_mcp_add_argv()
        assert parser_args == ["other", "--", "something"]
        assert command_args == []

    def test_empty_args_after_double_dash(self) -> None:
        """Should handle -- with nothing after it."""
        with patch("orvel_cli.lib.mcp.sys") as mock_sys:
            mock_sys.argv = ["orvel", "mcp", "add", "context7", "--"]
            parser_args, command_args = split_mcp_add_argv()
        assert parser_args == ["mcp", "add", "context7"]
        assert command_args == []
