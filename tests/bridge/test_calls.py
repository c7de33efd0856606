"""Errors raised from C code and outside texts in messages: each comes out as the exception
Python raises for the same code, with every resource closed."""

from __future__ import annotations

import importlib
import sys
from types import SimpleNamespace
from typing import Any

import pytest

import orvel.graph
from orvel.clients import docrelay
from orvel.clients.docrelay import DocrelayClient
from orvel.databases.connections import _create_engine_from_config


class StatusError(Exception):
    pass


def fake_httpx(status: int = 200, body: Any = None, suppress: bool = False) -> SimpleNamespace:
    """A stand-in for the httpx module whose clients log what is done with them."""
    log: list[Any] = []

    class Response:
        def raise_for_status(self) -> None:
            if status >= 400:
                raise StatusError(f"status {status}")

        def json(self) -> Any:
            if body is None:
                raise ValueError("Expecting value: line 1 column 1 (char 0)")
            return body

    class Client:
        def __init__(self, timeout: float) -> None:
            log.append(("client", timeout))

        def __enter__(self) -> Client:
            log.append("enter")
            return self

        def __exit__(self, kind: Any, value: Any, traceback: Any) -> bool:
            log.append(("exit", kind, type(value), sys.exception() is value))
            return suppress

        def get(self, url: str, *, headers: Any = None, params: Any = None) -> Response:
            log.append(("get", url, headers, params))
            return Response()

        def post(self, url: str, *, headers: Any = None, json: Any = None) -> Response:
            log.append(("post", url, headers, json))
            return Response()

    return SimpleNamespace(Client=Client, log=log)


def reference_make_request(httpx: Any) -> Any:
    """The request as Python code makes it, over the given httpx module."""

    def _make_request(self: Any, method: Any, endpoint: Any, **kwargs: Any) -> Any:
        with httpx.Client(timeout=self.timeout) as client:
            response = getattr(client, method)(f"{self.base_url}{endpoint}", headers=self.headers, **kwargs)
            response.raise_for_status()
            return response.json()

    return _make_request


def run(make_request: Any, *args: Any, **kwargs: Any) -> Any:
    try:
        return ("returned", make_request(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001 - the outcome is what is compared
        return ("raised", type(exc).__name__, str(exc))


REQUESTS = {
    "get": (("get", "/api/chromadb/collections"), {}, {}),
    "post with a body": (("post", "/api/chromadb"), {"json": {"query": "q"}}, {}),
    "upper-case method": (("GET", "/x"), {}, {}),
    "no such operation": (("fetch", "/x"), {}, {}),
    "method that is no text": ((1, "/x"), {}, {}),
    "headers given twice": (("get", "/x"), {"headers": {"A": "b"}}, {}),
    "headers given twice, more after": (("post", "/x"), {"json": 1, "headers": {}, "zz": 2}, {}),
    "keyword the operation lacks": (("get", "/x"), {"timeout": 3}, {}),
    "keyword with a lone surrogate": (("get", "/x"), {"\ud800": 3}, {}),
    "endpoint that is no text": (("get", 5), {}, {}),
    "error status": (("get", "/x"), {}, {"status": 500}),
    "body that is no JSON": (("get", "/x"), {}, {"body": None}),
    "error the client swallows": (("get", "/x"), {}, {"status": 401, "suppress": True}),
    "operation error the client swallows": (("fetch", "/x"), {}, {"suppress": True}),
}


@pytest.mark.parametrize("case", list(REQUESTS))
def test_make_request_behaves_as_its_python_form(case: str, monkeypatch: pytest.MonkeyPatch) -> None:
    args, kwargs, reply = REQUESTS[case]
    reply = {"body": {"collections": ["dbt_docs"]}, **reply}
    client = DocrelayClient(base_url="http://proxy.test/", access_token="t0k", timeout=7.0)

    ours = fake_httpx(**reply)
    monkeypatch.setattr(docrelay, "httpx", ours)
    got = run(client._make_request, *args, **kwargs)
    theirs = fake_httpx(**reply)
    expected = run(reference_make_request(theirs), client, *args, **kwargs)

    assert got == expected
    assert ours.log == theirs.log
    assert ours.log[:2] == [("client", 7.0), "enter"]
    assert sum(entry[0] == "exit" for entry in ours.log if isinstance(entry, tuple)) == 1


class Formatted:
    def __format__(self, spec: str) -> str:
        return "formatted"

    def __str__(self) -> str:
        return "str"


@pytest.mark.parametrize("kind", ["\ud800", "ORACLE", 5, Formatted()], ids=["surrogate", "text", "int", "formatted"])
def test_unknown_connection_type_is_named_as_an_f_string_names_it(kind: Any) -> None:
    with pytest.raises(ValueError) as raised:
        _create_engine_from_config({"type": kind})
    assert str(raised.value) == f"Unsupported connection type: {kind}"


def test_missing_graph_factory_at_an_undecodable_path(monkeypatch: pytest.MonkeyPatch) -> None:
    # A path from bytes that are no UTF-8 holds lone surrogates.
    monkeypatch.setattr(orvel.graph, "__file__", "/srv/\udcff/graph.py")
    monkeypatch.delattr(orvel.graph, "create_orvel_agent")
    monkeypatch.delitem(sys.modules, "orvel.agents", raising=False)
    with pytest.raises(ImportError) as python:
        exec("from orvel.graph import create_orvel_agent", {})
    with pytest.raises(ImportError) as ours:
        importlib.import_module("orvel.agents")
    assert type(ours.value) is type(python.value)
    assert (str(ours.value), ours.value.name, ours.value.path) == (
        str(python.value),
        python.value.name,
        python.value.path,
    )
    assert "orvel.agents" not in sys.modules
