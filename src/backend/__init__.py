"""Web backend companion: token verification and stored database connections."""
