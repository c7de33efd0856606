"""Masking of known secrets in texts, in time that grows with the length of the text."""

from collections.abc import Callable, Iterable

def secret_masker(secrets: Iterable[str], *, shortest: int, mask: str, cut: str) -> Callable[[str], str]:
    """A function that masks `secrets` in any text it is given, built once for them."""
