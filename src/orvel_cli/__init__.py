"""Command-line companion: local settings under ~/.orvel/."""
