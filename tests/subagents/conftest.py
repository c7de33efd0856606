"""Fixtures of the subagent tests: the loopback server of the client tests."""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent.parent / "clients"))

from loopback import loopback  # noqa: E402, F401  (the fixture, re-exported)
