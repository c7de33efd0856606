"""Companion library: MCP configuration and local database connections."""
