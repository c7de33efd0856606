"""Clients for web search and documentation search."""
