"""Coroutine hooks written in C++, seen from asyncio: laziness, results, errors, cancellation."""

from __future__ import annotations

import asyncio
import gc
import subprocess
import sys
from typing import Any
from unittest.mock import MagicMock

import pytest

from orvel.middleware.filesystem import FilesystemMiddleware


class Request:
    system_prompt = None


@pytest.fixture
def middleware() -> FilesystemMiddleware:
    return FilesystemMiddleware(MagicMock())


def test_body_runs_only_when_awaited(middleware) -> None:
    request, handler = Request(), MagicMock()
    pending = middleware.awrap_model_call(request, handler)
    assert asyncio.iscoroutine(pending)
    assert request.system_prompt is None and not handler.called
    pending.close()
    assert not handler.called


@pytest.mark.asyncio
async def test_tasks_results_and_chained_awaits(middleware) -> None:
    async def handler(request):
        await asyncio.sleep(0.01)
        await asyncio.sleep(0)
        return ("a", "tuple")  # a tuple survives StopIteration whole

    task = asyncio.create_task(middleware.awrap_tool_call(Request(), handler))
    assert await task == ("a", "tuple")
    results = await asyncio.gather(*(middleware.awrap_tool_call(Request(), handler) for _ in range(20)))
    assert results == [("a", "tuple")] * 20


@pytest.mark.asyncio
async def test_handler_errors_propagate_unchanged(middleware) -> None:
    error = LookupError("boom")

    async def handler(request):
        await asyncio.sleep(0)
        raise error

    with pytest.raises(LookupError) as caught:
        await middleware.awrap_model_call(Request(), handler)
    assert caught.value is error
    with pytest.raises(TypeError):
        await middleware.awrap_tool_call(Request(), lambda request: 42)


@pytest.mark.asyncio
async def test_cancellation_reaches_the_awaited_handler(middleware) -> None:
    seen = []
    started = asyncio.Event()

    async def handler(request):
        started.set()
        try:
            await asyncio.Future()
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise

    task = asyncio.create_task(middleware.awrap_model_call(Request(), handler))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert seen == ["cancelled"]


def test_manual_protocol(middleware) -> None:
    async def handler(request):
        await asyncio.sleep(0)
        return "done"

    coroutine = middleware.awrap_tool_call(Request(), handler)
    with pytest.raises(TypeError, match="just-started"):
        coroutine.send(1)
    assert coroutine.send(None) is None  # asyncio.sleep(0) yields a bare None
    with pytest.raises(StopIteration) as stop:
        coroutine.send(None)
    assert stop.value.value == "done"
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coroutine.send(None)

    fresh = middleware.awrap_tool_call(Request(), handler)
    with pytest.raises(KeyError):
        fresh.throw(KeyError("early"))

    closed = []

    async def holding(request):
        try:
            await asyncio.sleep(0)
        finally:
            closed.append(True)

    suspended = middleware.awrap_tool_call(Request(), holding)
    suspended.send(None)
    suspended.close()
    assert closed == [True]


def test_no_references_leak(middleware) -> None:
    request = Request()
    marker = object()

    async def handler(req):
        await asyncio.sleep(0)
        return marker

    async def many():
        for _ in range(200):
            await middleware.awrap_tool_call(request, handler)
            middleware.wrap_tool_call(request, lambda r: marker)

    asyncio.run(many())
    gc.collect()
    before = (sys.getrefcount(request), sys.getrefcount(marker))
    asyncio.run(many())
    gc.collect()
    assert (sys.getrefcount(request), sys.getrefcount(marker)) == before


# A handler that drives the coroutine awaiting it: CPython refuses with ValueError, and so
# must the bridge (it once resumed or freed the running frame). Run in a child process so a
# crash shows as an exit status instead of taking the test run down. The same script runs
# over a plain Python coroutine, which gives the expected outcome.
REENTRANT = r"""
import asyncio, sys
from unittest.mock import MagicMock
from orvel.middleware.filesystem import FilesystemMiddleware

class Request:
    system_prompt = None

operation, kind = sys.argv[1], sys.argv[2]
middleware = FilesystemMiddleware(MagicMock())

async def plain(request, handler):
    return await handler(request)

def wrap(handler):
    wrapper = middleware.awrap_tool_call if kind == "bridge" else plain
    return wrapper(Request(), handler)

def drive(coroutine):
    try:
        if operation == "throw":
            coroutine.throw(KeyError("in"))
        else:
            getattr(coroutine, operation)(*([None] if operation == "send" else []))
    except ValueError as exc:
        return f"ValueError: {exc}"
    except BaseException as exc:
        return f"other: {exc!r}"
    return "accepted"

seen = []
if operation == "close-while-closing":
    operation = "send"

    async def handler(request):
        try:
            await asyncio.sleep(0)
        finally:
            seen.append(drive(coroutine))

    coroutine = wrap(handler)
    coroutine.send(None)
    coroutine.close()
    print(seen)
else:
    async def handler(request):
        seen.append(drive(coroutine))
        await asyncio.sleep(0)
        return "done"

    async def main():
        global coroutine
        coroutine = wrap(handler)
        return await coroutine

    print(asyncio.run(main()), seen)
"""


@pytest.mark.parametrize("operation", ["send", "throw", "close", "close-while-closing"])
def test_driving_the_running_coroutine_is_refused(operation: str) -> None:
    outputs = {}
    for kind in ("bridge", "python"):
        done = subprocess.run(
            [sys.executable, "-c", REENTRANT, operation, kind], capture_output=True, text=True, timeout=60
        )
        assert done.returncode == 0, (kind, done.returncode, done.stderr)
        outputs[kind] = done.stdout.splitlines()[-1]  # an editable install may report a rebuild first
    assert "ValueError: coroutine already executing" in outputs["python"]
    assert outputs["bridge"] == outputs["python"]


class Unlucky:
    """An awaitable whose iterator fails to look up `throw` and `close` with ValueError."""

    def __await__(self) -> Any:
        return self

    def __iter__(self) -> Any:
        return self

    def __next__(self) -> str:
        return "tick"

    def __getattr__(self, name: str) -> Any:
        if name in ("throw", "close"):
            raise ValueError(f"no {name} today")
        raise AttributeError(name)


async def plain(request: Any, handler: Any) -> Any:
    return await handler(request)


@pytest.mark.parametrize("operation", ["throw", "close"])
def test_a_failing_lookup_on_the_awaited_iterator_is_reported(operation: str, middleware, monkeypatch) -> None:
    # As CPython does: `throw` raises the lookup's error; `close` reports it as unraisable.
    unraisable: list[str] = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: unraisable.append(repr(info.exc_value)))
    outcomes = {}
    for kind, wrap in (("bridge", middleware.awrap_tool_call), ("python", plain)):
        coroutine = wrap(Request(), lambda request: Unlucky())
        assert coroutine.send(None) == "tick"
        try:
            if operation == "throw":
                coroutine.throw(KeyError("in"))
            else:
                coroutine.close()
            outcome = "returned"
        except Exception as exc:  # noqa: BLE001 - the outcome is what is compared
            outcome = repr(exc)
        outcomes[kind] = (outcome, unraisable[:])
        unraisable.clear()
        del coroutine
        gc.collect()
        unraisable.clear()
    assert outcomes["bridge"] == outcomes["python"]
    assert "no " + operation + " today" in str(outcomes["python"])
