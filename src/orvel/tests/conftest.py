"""Fixtures shared by the package's test suites."""

import time
from typing import Any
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


@pytest.fixture
def jwt_payload() -> dict[str, Any]:
    """Claims of a token that is valid for the next hour, issued now."""
    now = int(time.time())
    return {"sub": "user-123", "email": "test@example.com", "iat": now, "exp": now + 3600}


@pytest.fixture
def expired_jwt_payload() -> dict[str, Any]:
    """Claims of a token issued two hours ago that expired an hour ago."""
    now = int(time.time())
    return {"sub": "user-123", "email": "test@example.com", "iat": now - 7200, "exp": now - 3600}
