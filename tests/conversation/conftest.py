"""A temporary settings directory for the project-memory tests."""

from __future__ import annotations

from pathlib import Path

import pytest

from orvel.middleware import mnemo


@pytest.fixture
def projects_dir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """Points the memory module at a fresh settings directory under a temporary home."""
    orvel_dir = tmp_path / "home" / ".orvel"
    monkeypatch.setattr(mnemo, "ORVEL_DIR", orvel_dir)
    monkeypatch.setattr(mnemo, "PROJECTS_DIR", orvel_dir / "projects")
    return orvel_dir / "projects"
