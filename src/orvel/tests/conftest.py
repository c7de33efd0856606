"""Fixtures shared by the package's test suites."""

from unittest.mock import MagicMock

import pytest

from orvel.backends.protocol import GrepMatch


@pytest.fixture
def mock_backend() -> MagicMock:
    """A fresh stand-in for the file backend; tests set the results of its operations."""
    return MagicMock()


@pytest.fixture
def sample_grep_matches() -> list[GrepMatch]:
    """Three matches in two files."""
    return [
        {"path": "/path/to/file1.py", "line": 10, "text": "matching line 1"},
        {"path": "/path/to/file1.py", "line": 25, "text": "matching line 2"},
        {"path": "/path/to/file2.py", "line": 5, "text": "matching line 3"},
    ]
