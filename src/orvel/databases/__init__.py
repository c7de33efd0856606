"""Warehouse connections: cached engine factories and the connection dispatcher."""
