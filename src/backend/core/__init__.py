"""Core services of the web backend."""
