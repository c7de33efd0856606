"""Subagent definitions: research, documentation and codebase exploration."""
