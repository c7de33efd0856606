"""Masking of the MCP libraries' log records and the companion's failure texts.

The secrets are those of every server connected in this process: values kept for the process
(header values, literal env values, a URL's user and password) and what the env values that
name variables stand for at the moment (what each expands to, and each named variable's own
value). A named variable's earlier values are kept only while a call that may have started a
server with one is still running: the server of a call ends with it, and its records with it.

Masking is a `logging.Filter` on the libraries' own loggers, which Python runs once for each
record such a logger handles, before any handler and before the record goes on to the parent
loggers' handlers. The record factory, and every record an application makes, stay the
application's own.
"""

from __future__ import annotations

import functools
import importlib
import importlib.resources
import itertools
import json
import logging
import os
import re
import sys
import threading
from collections.abc import Callable, Generator, Iterable, Iterator
from contextlib import contextmanager
from importlib.resources.abc import Traversable
from types import ModuleType
from typing import NamedTuple, cast

from orvel_cli.lib._masking import secret_masker

__all__ = [
    "ENV_REFERENCE",
    "SHORTEST_SECRET",
    "attach",
    "expanded",
    "masked",
    "remember",
    "serving",
    "with_last_words",
]

# Shorter pieces are no secrets worth the name, and hiding them would garble the text.
SHORTEST_SECRET = 4
_MASK = "***"
# Where a library cuts a long value short (pydantic shows the first and last characters of an
# input around "..."), the pieces on either side are the start and the end of the value.
_CUT = "..."

# --- env references ----------------------------------------------------------------------------

# The adapter expands "${NAME}" in env values from this process's environment, leaving unknown
# names as they stand.
ENV_REFERENCE = re.compile(r"\$\{([^}]+)\}")


def _environ_value(name: str) -> str | None:
    try:
        return os.environ.get(name)
    except UnicodeError:
        return None  # a name with a lone surrogate has no form in the environment


def expanded(value: str, environ: dict[str, str | None] | None = None) -> str:
    """`value` as the adapter expands it for the server's environment: from `environ` (names and
    what they held when read) when given, else from the environment of the moment."""

    def variable(reference: re.Match[str]) -> str:
        name = reference.group(1)
        held = environ.get(name) if environ is not None else _environ_value(name)
        # An unset name, or one with a lone surrogate (on which the adapter fails and the
        # connection reports it), stays as it is written.
        return reference.group(0) if held is None else held

    return ENV_REFERENCE.sub(variable, value)


def with_last_words(values: Iterable[str]) -> list[str]:
    """Each value and its last word (a header's credential after "Bearer")."""
    return [piece for value in values for piece in (value, value.rsplit(" ", 1)[-1])]


# --- the forms a secret is quoted in -------------------------------------------------------------


def _quoted_forms(text: str) -> set[str]:
    """`text` as written and in each form `_quoted` gives, and each of those quoted once more (a
    server's error quoting a repr, shown in the repr of the message that carried it): the forms
    in which an error or a log record may quote it."""
    once = _quoted(text)
    return {text, *once, *(twice for form in once for twice in _quoted(form))}


def _quoted(text: str) -> set[str]:
    """`text` as Python's repr and ascii() write it, and as a JSON string (escaped, or with
    non-ASCII kept), each with and without its quotes. Within a longer text, repr and ascii()
    escape a "'" only when that text also holds a '"', so both ways are kept."""
    forms = {repr(text), ascii(text)}
    for body in ("".join(repr(c)[1:-1] for c in text), "".join(ascii(c)[1:-1] for c in text)):
        forms |= {body, body.replace("'", "\\'")}
    for quoted in (json.dumps(text), json.dumps(text, ensure_ascii=False)):
        forms |= {quoted, quoted[1:-1]}
    return forms


def forms_of(value: str) -> frozenset[str]:
    """Every form in which a message may quote `value`: the value, and each line of a multi-line
    one (a key file's lines), as `_quoted_forms` gives; none for a value shorter than
    `SHORTEST_SECRET`."""
    lines = value.splitlines()
    pieces = [value, *lines, *(line.strip() for line in lines)] if len(lines) > 1 else [value]
    return frozenset(form for piece in pieces if len(piece) >= SHORTEST_SECRET for form in _quoted_forms(piece))


def masker_for(forms: Iterable[str]) -> Callable[[str], str]:
    return secret_masker(forms, shortest=SHORTEST_SECRET, mask=_MASK, cut=_CUT)


# --- the known secrets ---------------------------------------------------------------------------


class _Snapshot(NamedTuple):
    """What a record is masked with: replaced whole, never changed in place, so a record made
    on another thread reads one consistent state."""

    masker: Callable[[str], str]
    # The variables that env values name, with what they held when last read.
    environ: tuple[tuple[str, str | None], ...]


_snapshot = _Snapshot(masker_for(()), ())
_lock = threading.RLock()  # a record made while the masker is being built must not block it
# Everything below is changed under the lock only.
_kept: set[str] = set()  # kept for the process
_templates: dict[str, None] = {}  # env values that name variables, in the order first seen
_live: set[str] = set()  # what the templates and the variables they name stand for now
# Earlier values of those, with the stamp at which each was found replaced.
_retired: dict[str, int] = {}
_stamp = 0  # counts the changes found in the variables
# Calls that may have started a server (connects and tool calls), with the stamp at their
# start, in the order they started: the first is the oldest.
_in_flight: dict[int, int] = {}
_call_ids = itertools.count()
_forms: dict[str, frozenset[str]] = {}  # the forms of each secret masked now
_masked_forms = frozenset[str]()


def _read_locked(*, templates_added: bool = False) -> None:
    """Reads the variables that the templates name; when they changed (or templates were
    added), retires what the templates stood for and is no longer, and makes the masker anew."""
    global _stamp
    names = dict.fromkeys(name for template in _templates for name in ENV_REFERENCE.findall(template))
    environ = tuple((name, _environ_value(name)) for name in names)
    if environ == _snapshot.environ and not templates_added:
        return
    held = dict(environ)
    live = set(with_last_words([
        *(expanded(template, held) for template in _templates),
        *(value for value in held.values() if value is not None),
    ]))
    if live != _live:
        _stamp += 1
        for gone in _live - live:
            _retired[gone] = _stamp
        for value in live:
            _retired.pop(value, None)
        _live.clear()
        _live.update(live)
    _drop_retired_locked()
    _build_locked(environ)


def _drop_retired_locked() -> None:
    """Forgets the earlier values that no call still running can have started a server with:
    those found replaced before the oldest such call started."""
    oldest = next(iter(_in_flight.values()), None)
    for value in [value for value, stamp in _retired.items() if oldest is None or stamp <= oldest]:
        del _retired[value]


def _build_locked(environ: tuple[tuple[str, str | None], ...] | None = None) -> None:
    global _snapshot, _masked_forms
    secrets = _kept | _live | _retired.keys()
    for gone in _forms.keys() - secrets:
        del _forms[gone]
    for added in secrets - _forms.keys():
        _forms[added] = forms_of(added)
    forms = frozenset[str]().union(*_forms.values())
    masker = _snapshot.masker if forms == _masked_forms else masker_for(forms)
    _masked_forms = forms
    _snapshot = _Snapshot(masker, _snapshot.environ if environ is None else environ)


def remember(values: Iterable[str] = (), templates: Iterable[str] = ()) -> None:
    """Keeps `values` for the process, and the env `templates` with what they stand for now."""
    with _lock:
        added = set(values) - _kept
        new_templates = [template for template in dict.fromkeys(templates) if template not in _templates]
        _kept.update(added)
        _templates.update(dict.fromkeys(new_templates))
        if new_templates:
            _read_locked(templates_added=True)
        elif added:
            _build_locked()


def _masker() -> Callable[[str], str]:
    """The masker, made anew first if a variable that the env values name has changed since it
    was last read."""
    snapshot = _snapshot
    if any(_environ_value(name) != value for name, value in snapshot.environ):
        with _lock:
            _read_locked()
        snapshot = _snapshot
    return snapshot.masker


def masked(text: str) -> str:
    """`text` with every known secret masked, in any form listed above, and the user part of
    every URL in it."""
    return _masker()(text)


@contextmanager
def serving() -> Generator[None]:
    """Around a call that may start a server (a connect, a tool call): catches the loggers made
    since the last call and reads the variables just before; every value they held at its start
    or since stays masked until the call is over, since the server got the value of the moment
    the adapter started it and may print it at any time."""
    attach()
    with _lock:
        _read_locked()
        call = next(_call_ids)
        _in_flight[call] = _stamp
    try:
        yield
    finally:
        with _lock:
            del _in_flight[call]
            if _retired:
                before = len(_retired)
                _drop_retired_locked()
                if len(_retired) != before:
                    _build_locked()


# --- the MCP libraries' log records ---------------------------------------------------------------

_PACKAGES = ("mcp", "langchain_mcp_adapters")
# The transports and sessions, imported now so that their loggers exist before any record.
for _module in (
    "mcp.client.session",
    "mcp.client.sse",
    "mcp.client.stdio",
    "mcp.client.streamable_http",
    "mcp.client.websocket",
    "mcp.client.auth",
    "mcp.shared.session",
    "langchain_mcp_adapters.client",
    "langchain_mcp_adapters.sessions",
    "langchain_mcp_adapters.tools",
):
    try:
        importlib.import_module(_module)
    except ImportError:
        pass  # a transport whose own dependency is not installed (websockets) is never used
# Loggers of the libraries outside their own names: the client session logs under "client", its
# base session through the root logger, the Windows process helpers under "client.stdio.win32".
# An application may have loggers of those names too, so only records made by the libraries'
# own files are masked there.
_FOREIGN_LOGGERS = ("", "client", "client.stdio.win32")


def _files_in(folder: Traversable, inside: tuple[str, ...]) -> Iterator[tuple[str, ...]]:
    for entry in folder.iterdir():
        if entry.is_dir():
            if entry.name != "__pycache__":
                yield from _files_in(entry, (*inside, entry.name))
        elif entry.name.endswith((".py", ".pyc")):
            yield (*inside, entry.name.rpartition(".")[0])


def _library_files(package: ModuleType) -> set[tuple[str, ...]]:
    """The files of `package` by their path inside it, without extension: ("mcp", "shared",
    "session"). Read through the import system, so a zipped install is read too; the modules
    imported by now are added by name, for an install whose files cannot be listed."""
    name = package.__name__
    found: set[tuple[str, ...]] = set()
    try:
        found.update(_files_in(importlib.resources.files(name), (name,)))
    except (OSError, TypeError, ValueError, ModuleNotFoundError):
        pass
    for module_name, module in list(sys.modules.items()):
        if module_name == name or module_name.startswith(name + "."):
            is_package = hasattr(module, "__path__")
            found.add((*module_name.split("."), *(("__init__",) if is_package else ())))
    return found


_LIBRARY_FILES = frozenset[tuple[str, ...]]().union(*(_library_files(sys.modules[name]) for name in _PACKAGES))


@functools.lru_cache(maxsize=4096)
def _is_library_file(pathname: str) -> bool:
    """Whether `pathname` is a file of the MCP libraries, known by its path inside their
    packages: an install whose files carry relative names ("mcp/shared/session.py", as a
    compiled-only or frozen install makes them) is known as well as one under any folder."""
    parts = re.split(r"[\\/]", pathname)
    stem, dot, extension = parts[-1].rpartition(".")
    if not dot or extension not in ("py", "pyc"):
        return False
    parts[-1] = stem
    return any(part in _PACKAGES and tuple(parts[at:]) in _LIBRARY_FILES for at, part in enumerate(parts))


def _made_by_library(record: logging.LogRecord) -> bool:
    # Records made by hand may carry a Path, bytes, None or anything at all.
    pathname: object = getattr(record, "pathname", None)
    try:
        if isinstance(pathname, os.PathLike):
            pathname = os.fspath(cast("os.PathLike[str]", pathname))
        if isinstance(pathname, bytes):
            pathname = os.fsdecode(pathname)
    except (TypeError, UnicodeError):
        return False
    return isinstance(pathname, str) and _is_library_file(pathname)


_exception_formatter = logging.Formatter()


def _mask_record(record: logging.LogRecord) -> None:
    """Masks the secrets in `record`'s message with its arguments, its exception text and its
    stack: each part is replaced by its masked text only when that hides something."""
    mask = _masker()
    try:
        message = record.getMessage()
    except (TypeError, ValueError):
        # Arguments that do not fit: a handler would print the message and them as they are.
        message = f"{record.msg!s} % {record.args!r}"
    masked_message = mask(message)
    if masked_message is not message:
        record.msg, record.args = masked_message, ()
    exc_info = getattr(record, "exc_info", None)
    if exc_info and exc_info[0] is not None:
        text = _exception_formatter.formatException(exc_info)
        masked_text = mask(text)
        if masked_text is not text:
            # Handlers append exc_text when it is set; the exception itself would be formatted
            # anew by any handler that gets it, so the record no longer carries it.
            record.exc_info, record.exc_text = None, masked_text
    else:
        exc_text: str | None = getattr(record, "exc_text", None)
        if exc_text:
            record.exc_text = mask(exc_text)
    stack_info: str | None = getattr(record, "stack_info", None)
    if stack_info:
        record.stack_info = mask(stack_info)


class _MaskingFilter(logging.Filter):
    """Masks the records of one logger: all of them, or with `by_file` those made by the MCP
    libraries' files. It never drops a record it can mask, and never lets one through whose
    text it cannot read."""

    def __init__(self, *, by_file: bool) -> None:
        super().__init__()
        self.by_file = by_file

    def filter(self, record: logging.LogRecord) -> bool:
        if self.by_file and not _made_by_library(record):
            return True
        try:
            _mask_record(record)
        except Exception:  # noqa: BLE001 - a message whose text cannot be had is not shown
            try:
                record.msg, record.args = "(a record of the MCP libraries whose text could not be read)", ()
                record.exc_info = record.exc_text = record.stack_info = None
            except Exception:  # noqa: BLE001 - a record that takes no new text is dropped
                return False
        return True


_EVERY_RECORD = _MaskingFilter(by_file=False)
_LIBRARY_RECORDS = _MaskingFilter(by_file=True)


def attach() -> None:
    """Puts the masking filter on every logger of the MCP libraries that exists now, and on the
    loggers outside their names that their files log to. Run again at each connect and tool
    call, for the loggers made since (a filter runs only for the records of its own logger)."""
    logging.getLogger().addFilter(_LIBRARY_RECORDS)
    loggers = logging.Logger.manager.loggerDict
    for name, logger in list(loggers.items()):
        if not isinstance(logger, logging.Logger):
            continue  # a placeholder for loggers below it makes no records
        if name.split(".", 1)[0] in _PACKAGES:
            logger.addFilter(_EVERY_RECORD)
        elif name in _FOREIGN_LOGGERS:
            logger.addFilter(_LIBRARY_RECORDS)


attach()
