"""File and command backends the middleware act through."""
