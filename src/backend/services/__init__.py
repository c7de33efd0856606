"""Data services of the web backend."""
