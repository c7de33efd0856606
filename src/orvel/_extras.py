"""The optional extras of the `orvel` distribution, and the error a module raises when the
extra that brings one of its dependencies is not installed.

A module that needs an extra imports its dependencies inside `try`; a `ModuleNotFoundError`
is raised again through `missing_extra`, which keeps the missing module's `name` and adds
what to install. The C++ modules do the same through the bridge.
"""

from __future__ import annotations

import importlib.util

__all__ = ["missing_extra", "require_module"]


def missing_extra(error: ModuleNotFoundError, needed_by: str, extra: str) -> ModuleNotFoundError:
    """`error` as the module `needed_by` reports it: the same missing module (`name`, `path`),
    with a text that names the extra bringing it and the command that installs it."""
    return ModuleNotFoundError(
        f"{error.msg}: {needed_by} needs the '{extra}' extra; install it with: pip install 'orvel[{extra}]'",
        name=error.name,
        path=error.path,
    )


def require_module(name: str) -> None:
    """Raises `ModuleNotFoundError`, as `import <name>` would, when `name` is not installed;
    imports nothing but its parent packages. For modules that another library loads only
    later (a SQLAlchemy dialect), so that their absence shows when the module needing them
    loads."""
    if importlib.util.find_spec(name) is None:
        raise ModuleNotFoundError(f"No module named '{name}'", name=name)
