"""Functions made in C++ against Python functions of the same signature: names of any text
read back as set, and every argument error worded as the interpreter words it."""

from __future__ import annotations

import inspect
import json
import subprocess
import sys
from collections.abc import Callable
from typing import Any

import pytest

from orvel.clients.docrelay import DocrelayClient
from orvel.databases import bigquery
from orvel.databases.connections import get_db_engine
from orvel.middleware.filesystem import FilesystemMiddleware, _edit_file_tool_generator


def twin(fn: Any) -> Callable[..., None]:
    """A Python function with `fn`'s signature and qualified name, which does nothing."""
    defaults: dict[str, Any] = {}

    class Default:
        def __init__(self, value: Any) -> None:
            self.name = f"_default{len(defaults)}"
            defaults[self.name] = value

        def __repr__(self) -> str:
            return self.name

    empty = inspect.Parameter.empty
    parameters = [
        p.replace(annotation=empty, default=empty if p.default is empty else Default(p.default))
        for p in inspect.signature(fn).parameters.values()
    ]
    source = f"def {fn.__name__}{inspect.Signature(parameters)}: pass"
    namespace = dict(defaults)
    exec(source, namespace)
    made = namespace[fn.__name__]
    made.__qualname__ = fn.__qualname__
    return made


def outcome(fn: Callable[..., Any], args: tuple[Any, ...], kwargs: dict[str, Any]) -> tuple[str, str]:
    try:
        fn(*args, **kwargs)
    except TypeError as exc:
        return type(exc).__name__, str(exc)
    return "bound", ""


def edit_file_tool() -> Any:
    return _edit_file_tool_generator(object()).func


FUNCTIONS: dict[str, Callable[[], Any]] = {
    "method": lambda: FilesystemMiddleware.wrap_model_call,
    "coroutine method": lambda: FilesystemMiddleware.awrap_model_call,
    "defaults only": lambda: get_db_engine,
    "var keyword": lambda: DocrelayClient._make_request,
    "keyword-only": lambda: bigquery.create_bigquery_engine.__wrapped__,
    "tool with keyword-only": edit_file_tool,
}

# Calls that bind nothing: each one's first fault, as Python finds it.
CALLS: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = [
    ("method", (), {}),
    ("method", (1, 2, 3, 4), {}),
    ("method", (1, 2), {"zz": 1}),
    ("method", (1, 2, 3), {"zz": 1}),
    ("method", (1, 2, 3, 4), {"zz": 1}),  # the keyword is blamed before the count
    ("method", (1,), {"self": 2, "request": 3, "handler": 4}),
    ("method", (), {"\ud800": 1}),
    ("coroutine method", (1,), {"handler": 2}),
    ("coroutine method", (1, 2, 3, 4, 5), {}),
    ("defaults only", (1, 2, 3, 4), {}),
    ("defaults only", (1,), {"connection_id": 2}),
    ("defaults only", (), {"\ud800": 1}),
    ("defaults only", (), {"conection_id": 1}),
    ("var keyword", (1,), {}),
    ("var keyword", (1, 2, 3, 4), {"json": {}}),
    ("var keyword", (1, 2), {"method": 3}),
    ("keyword-only", (), {}),
    ("keyword-only", (1,), {}),
    ("keyword-only", (1, 2), {"project_id": "p"}),
    ("keyword-only", (1,), {"project_id": "p", "credentials_json": "{}"}),
    ("tool with keyword-only", ("a", "b", "c", "d"), {"replace_all": True}),
    ("tool with keyword-only", ("a",), {"replace_all": True}),
    ("tool with keyword-only", (), {"file_path": "a", "old_string": "b", "new_string": "c", "\udcff": 1}),
]


@pytest.mark.parametrize(("which", "args", "kwargs"), CALLS, ids=[f"{w}-{i}" for i, (w, _, _) in enumerate(CALLS)])
def test_argument_errors_read_as_python_writes_them(which: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
    fn = FUNCTIONS[which]()
    expected = outcome(twin(fn), args, kwargs)
    assert expected[0] == "TypeError"  # the table holds only calls that bind nothing
    assert outcome(fn, args, kwargs) == expected


# Run in a child process: assigning a name the function once copied as UTF-8 crashed the
# interpreter. Each function is compared with its Python twin, operation by operation.
NAMES = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from test_functions import FUNCTIONS, twin

class Name(str):
    pass

def probe(fn):
    seen = []
    for attribute in ("__name__", "__qualname__"):
        for value in ("\ud800", "caf\xe9.\U0001f600", Name("sub")):
            setattr(fn, attribute, value)
            got = getattr(fn, attribute)
            seen.append([attribute, ascii(got), got is value])
        for bad in (1, None):
            try:
                setattr(fn, attribute, bad)
            except TypeError as exc:
                seen.append([attribute, str(exc)])
        try:
            delattr(fn, attribute)
        except TypeError as exc:
            seen.append([attribute, str(exc)])
    fn.__qualname__ = "\ud800.<locals>.f"
    seen.append(ascii(repr(fn)) == ascii(f"<function {fn.__qualname__} at {id(fn):#x}>"))
    try:
        fn(**{"\udcff": 1})
    except TypeError as exc:
        seen.append(ascii(str(exc)))
    return seen

for which, make in FUNCTIONS.items():
    fn = make()
    print(json.dumps([which, probe(fn) == probe(twin(fn)), probe(fn)]))
"""


def test_names_of_any_text_read_back_as_set() -> None:
    done = subprocess.run(
        [sys.executable, "-c", NAMES, str(__import__("pathlib").Path(__file__).parent)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    rows = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("[")]
    assert [row[0] for row in rows] == list(FUNCTIONS)
    for which, same, seen in rows:
        assert same, (which, seen)
