"""Integration tests for filesystem middleware."""

from unittest.mock import MagicMock, AsyncMock

import pytest

from orvel.backends.protocol import EditResult, FileInfo, GrepMatch, WriteResult  # noqa: F401
from orvel.middleware.filesystem import (
    FILESYSTEM_SYSTEM_PROMPT,
    TOOL_RESULT_TOKEN_LIMIT,
    TRUNCATION_GUIDANCE,
    FilesystemMiddleware,
    _edit_file_tool_generator,
    _glob_tool_generator,
    _grep_tool_generator,
    _ls_tool_generator,
    _read_file_tool_generator,
    _write_file_tool_generator,
    format_grep_matches,
    truncate_if_too_long,
)


class TestFormatGrepMatches:
    """Tests for format_grep_matches helper function."""

    def test_files_with_matches_mode(self, sample_grep_matches: list[GrepMatch]) -> None:
        """Test files_with_matches output mode returns file paths."""
        result = format_grep_matches(sample_grep_matches, "files_with_matches")
        lines = result.split("\n")
        assert "/path/to/file1.py" in lines
        assert "/path/to/file2.py" in lines
        assert len(lines) == 2

    def test_content_mode(self, sample_grep_matches: list[GrepMatch]) -> None:
        """Test content output mode returns file paths with line content."""
        result = format_grep_matches(sample_grep_matches, "content")
        assert "/path/to/file1.py:" in result
        assert "10: matching line 1" in result
        assert "25: matching line 2" in result
        assert "/path/to/file2.py:" in result
        assert "5: matching line 3" in result

    def test_count_mode(self, sample_grep_matches: list[GrepMatch]) -> None:
        """Test count output mode returns match counts per file."""
        result = format_grep_matches(sample_grep_matches, "count")
        lines = result.split("\n")
        assert "/path/to/file1.py: 2" in lines
        assert "/path/to/file2.py: 1" in lines

    def test_empty_matches_returns_no_matches_found(self) -> None:
        """Test empty matches list returns 'No matches found'."""
        result = format_grep_matches([], "files_with_matches")
        assert result == "No matches found"

    def test_empty_matches_count_mode(self) -> None:
        """Test empty matches in count mode also returns 'No matches found'."""
        result = format_grep_matches([], "count")
        assert result == "No matches found"


class TestTruncateIfTooLong:
    """Tests for truncate_if_too_long helper function."""

    def test_string_under_limit_unchanged(self) -> None:
        """Test string under token limit is returned unchanged."""
        short_string = "This is a short string"
        result = truncate_if_too_long(short_string)
        assert result == short_string

    def test_string_over_limit_truncated_with_guidance(self) -> None:
        """Test string over token limit is truncated with guidance message."""
        long_string = "x" * (TOOL_RESULT_TOKEN_LIMIT * 4 + 1000)
        result = truncate_if_too_long(long_string)
        assert isinstance(result, str)
        assert len(result) < len(long_string)
        assert TRUNCATION_GUIDANCE in result

    def test_list_under_limit_unchanged(self) -> None:
        """Test list under token limit is returned unchanged."""
        short_list = ["item1", "item2", "item3"]
        result = truncate_if_too_long(short_list)
        assert result == short_list

    def test_list_over_limit_truncated(self) -> None:
        """Test list over token limit is truncated with guidance."""
        char_per_item = 1000
        items_needed = (TOOL_RESULT_TOKEN_LIMIT * 4) // char_per_item + 10
        long_list = ["x" * char_per_item for _ in range(items_needed)]
        result = truncate_if_too_long(long_list)
        assert isinstance(result, list)
        assert len(result) < len(long_list)
        assert TRUNCATION_GUIDANCE in result[-1]


class TestLsToolGenerator:
    """Tests for _ls_tool_generator."""

    def test_returns_paths_from_ls_info(self, mock_backend: MagicMock) -> None:
        """Test ls tool returns paths from backend ls_info."""
        mock_backend.ls_info.return_value = [
            {"path": "/dir/file1.py", "is_dir": False},
            {"path": "/dir/file2.py", "is_dir": False},
            {"path": "/dir/subdir/", "is_dir": True},
        ]
        ls_tool = _ls_tool_generator(mock_backend)
        result = ls_tool.invoke({"path": "/dir"})
        assert result == ["/dir/file1.py", "/dir/file2.py", "/dir/subdir/"]
        mock_backend.ls_info.assert_called_once_with("/dir")

    def test_returns_empty_list_for_nonexistent_path(self, mock_backend: MagicMock) -> None:
        """Test ls tool returns empty list when path doesn't exist."""
        mock_backend.ls_info.return_value = []
        ls_tool = _ls_tool_generator(mock_backend)
        result = ls_tool.invoke({"path": "/nonexistent"})
        assert result == []


class TestReadFileToolGenerator:
    """Tests for _read_file_tool_generator."""

    def test_passes_offset_limit_to_backend(self, mock_backend: MagicMock) -> None:
        """Test read_file passes offset and limit parameters to backend."""
        mock_backend.read.return_value = "     1\tline 1\n     2\tline 2"
        read_tool = _read_file_tool_generator(mock_backend)
        result = read_tool.invoke({"file_path": "/test.py", "offset": 10, "limit": 50})
        mock_backend.read.assert_called_once_with("/test.py", offset=10, limit=50)
        assert "line 1" in result

    def test_uses_default_offset_and_limit(self, mock_backend: MagicMock) -> None:
        """Test read_file uses default offset and limit when not specified."""
        mock_backend.read.return_value = "     1\tline 1"
        read_tool = _read_file_tool_generator(mock_backend)
        read_tool.invoke({"file_path": "/test.py"})
        mock_backend.read.assert_called_once_with("/test.py", offset=0, limit=500)


class TestWriteFileToolGenerator:
    """Tests for _write_file_tool_generator."""

    def test_returns_error_on_failure(self, mock_backend: MagicMock) -> None:
        """Test write_file returns error message when backend fails."""
        mock_backend.write.return_value = WriteResult(error="File already exists")
        write_tool = _write_file_tool_generator(mock_backend)
        result = write_tool.invoke({"file_path": "/test.py", "content": "content"})
        assert result == "File already exists"

    def test_returns_success_message_on_write(self, mock_backend: MagicMock) -> None:
        """Test write_file returns success message when write succeeds."""
        mock_backend.write.return_value = WriteResult(path="/test.py")
        write_tool = _write_file_tool_generator(mock_backend)
        result = write_tool.invoke({"file_path": "/test.py", "content": "content"})
        assert "Updated file /test.py" in result
        mock_backend.write.assert_called_once_with("/test.py", "content")


class TestEditFileToolGenerator:
    """Tests for _edit_file_tool_generator."""

    def test_returns_error_on_failure(self, mock_backend: MagicMock) -> None:
        """Test edit_file returns error message when backend fails."""
        mock_backend.edit.return_value = EditResult(error="File not found")
        edit_tool = _edit_file_tool_generator(mock_backend)
        result = edit_tool.invoke({"file_path": "/test.py", "old_string": "old", "new_string": "new"})
        assert result == "File not found"

    def test_returns_success_with_occurrence_count(self, mock_backend: MagicMock) -> None:
        """Test edit_file returns success with occurrence count."""
        mock_backend.edit.return_value = EditResult(path="/test.py", occurrences=3)
        edit_tool = _edit_file_tool_generator(mock_backend)
        result = edit_tool.invoke(
            {"file_path": "/test.py", "old_string": "old", "new_string": "new", "replace_all": True}
        )
        assert "Successfully replaced 3 instance(s)" in result
        assert "'/test.py'" in result
        mock_backend.edit.assert_called_once_with("/test.py", "old", "new", replace_all=True)


class TestGrepToolGenerator:
    """Tests for _grep_tool_generator."""

    def test_formats_results_correctly(self, mock_backend: MagicMock) -> None:
        """Test grep tool formats results correctly."""
        mock_backend.grep_raw.return_value = [{"path": "/file.py", "line": 10, "text": "match line"}]
        grep_tool = _grep_tool_generator(mock_backend)
        result = grep_tool.invoke({"pattern": "match"})
        assert "/file.py" in result
        mock_backend.grep_raw.assert_called_once_with("match", path=None, glob=None)

    def test_returns_error_string_on_invalid_regex(self, mock_backend: MagicMock) -> None:
        """Test grep tool returns error string when backend returns error."""
        mock_backend.grep_raw.return_value = "Invalid regex pattern: unbalanced"
        grep_tool = _grep_tool_generator(mock_backend)
        result = grep_tool.invoke({"pattern": "[invalid"})
        assert "Invalid regex pattern" in result

    def test_passes_path_and_glob_parameters(self, mock_backend: MagicMock) -> None:
        """Test grep tool passes path and glob to backend."""
        mock_backend.grep_raw.return_value = []
        grep_tool = _grep_tool_generator(mock_backend)
        grep_tool.invoke({"pattern": "search", "path": "/src", "glob": "*.py", "output_mode": "count"})
        mock_backend.grep_raw.assert_called_once_with("search", path="/src", glob="*.py")


class TestGlobToolGenerator:
    """Tests for _glob_tool_generator."""

    def test_returns_paths_from_glob_info(self, mock_backend: MagicMock) -> None:
        """Test glob tool returns paths from backend glob_info."""
        mock_backend.glob_info.return_value = [{"path": "/src/file1.py"}, {"path": "/src/file2.py"}]
        glob_tool = _glob_tool_generator(mock_backend)
        result = glob_tool.invoke({"pattern": "**/*.py"})
        assert result == ["/src/file1.py", "/src/file2.py"]
        mock_backend.glob_info.assert_called_once_with("**/*.py", path=".")

    def test_passes_custom_path(self, mock_backend: MagicMock) -> None:
        """Test glob tool passes custom path to backend."""
        mock_backend.glob_info.return_value = []
        glob_tool = _glob_tool_generator(mock_backend)
        glob_tool.invoke({"pattern": "*.txt", "path": "/docs"})
        mock_backend.glob_info.assert_called_once_with("*.txt", path="/docs")


class TestDiskprobeMiddleware:
    """Tests for FilesystemMiddleware class."""

    def test_init_creates_all_six_tools(self, mock_backend: MagicMock) -> None:
        """Test __init__ creates all 6 filesystem tools."""
        middleware = FilesystemMiddleware(mock_backend)
        assert len(middleware.tools) == 6
        tool_names = {t.name for t in middleware.tools}
        expected_names = {"ls", "read_file", "write_file", "edit_file", "grep", "glob"}
        assert tool_names == expected_names

    def test_wrap_model_call_appends_system_prompt(self, mock_backend: MagicMock) -> None:
        """Test wrap_model_call appends filesystem system prompt."""
        middleware = FilesystemMiddleware(mock_backend)
        mock_request = MagicMock()
        mock_request.system_prompt = "Original prompt"
        mock_response = MagicMock()
        mock_handler = MagicMock(return_value=mock_response)
        result = middleware.wrap_model_call(mock_request, mock_handler)
        assert FILESYSTEM_SYSTEM_PROMPT in mock_request.system_prompt
        assert "Original prompt" in mock_request.system_prompt
        mock_handler.assert_called_once_with(mock_request)
        assert result == mock_response

    def test_wrap_model_call_sets_system_prompt_when_none(self, mock_backend: MagicMock) -> None:
        """Test wrap_model_call sets system prompt when originally None."""
        middleware = FilesystemMiddleware(mock_backend)
        mock_request = MagicMock()
        mock_request.system_prompt = None
        mock_handler = MagicMock(return_value=MagicMock())
        middleware.wrap_model_call(mock_request, mock_handler)
        assert mock_request.system_prompt == FILESYSTEM_SYSTEM_PROMPT

    @pytest.mark.asyncio
    async def test_awrap_model_call_appends_system_prompt(self, mock_backend: MagicMock) -> None:
        """Test awrap_model_call appends filesystem system prompt (async)."""
        middleware = FilesystemMiddleware(mock_backend)
        mock_request = MagicMock()
        mock_request.system_prompt = "Async prompt"
        mock_response = MagicMock()
        mock_handler = AsyncMock(return_value=mock_response)
        result = await middleware.awrap_model_call(mock_request, mock_handler)
        assert FILESYSTEM_SYSTEM_PROMPT in mock_request.system_prompt
        assert "Async prompt" in mock_request.system_prompt
        mock_handler.assert_called_once_with(mock_request)
        assert result == mock_response

    @pytest.mark.asyncio
    async def test_awrap_model_call_sets_system_prompt_when_none(self, mock_backend: MagicMock) -> None:
        """Test awrap_model_call sets system prompt when originally None."""
        middleware = FilesystemMiddleware(mock_backend)
        mock_request = MagicMock()
        mock_request.system_prompt = None
        mock_handler = AsyncMock(return_value=MagicMock())
        await middleware.awrap_model_call(mock_request, mock_handler)
        assert mock_request.system_prompt == FILESYSTEM_SYSTEM_PROMPT

    def test_wrap_tool_call_passes_through(self, mock_backend: MagicMock) -> None:
        """Test wrap_tool_call passes request to handler unchanged."""
        middleware = FilesystemMiddleware(mock_backend)
        mock_request = MagicMock()
        mock_response = MagicMock()
        mock_handler = MagicMock(return_value=mock_response)
        result = middleware.wrap_tool_call(mock_request, mock_handler)
        mock_handler.assert_called_once_with(mock_request)
        assert result == mock_response
