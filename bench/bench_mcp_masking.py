"""Masking of the MCP libraries' records: a 100 KB record holding 16,000 "..." (leader dots and
ellipses) against a plain record of the same length, with the secrets of 1, 20 and 200 servers
of five random 32-character env values each. Then what a tool call that sees a rotated token
costs after 1,000 rotations against after 10, and what a connect and an MCP record cost after
600 connects against after 1, under an application factory that wraps the one in place before
each connect unless it is its own, looking up the record's logger first.

Run: .venv/bin/python bench/bench_mcp_masking.py
"""

from __future__ import annotations

import asyncio
import json
import logging
import os
import random
import statistics
import string
import tempfile
import time
import timeit
import tracemalloc
from pathlib import Path
from typing import Any

import orvel_cli.lib._mcp_logs as mcp_logs
import orvel_cli.lib.mcp as mcp

LENGTH = 100_000
CUTS = 16_000
rng = random.Random(29)


def words(count: int) -> list[str]:
    return ["".join(rng.choices(string.ascii_lowercase, k=rng.randint(2, 4))) for _ in range(count)]


def record_with_cuts() -> str:
    """Table-of-contents lines with leader dots ("ch 12 ......... 5") and ellipses ("so... ")."""
    parts, cuts = [], 0
    while cuts < CUTS:
        if rng.random() < 0.5:
            parts.append(f"{rng.choice(words(1))} {'.' * 9} {rng.randint(1, 99)}\n")
            cuts += 3
        else:
            parts.append(f"{rng.choice(words(1))}... ")
            cuts += 1
    text = "".join(parts)
    assert text.count("...") >= CUTS and len(text) <= LENGTH, (text.count("..."), len(text))
    return text + " ".join(words(LENGTH))[: LENGTH - len(text)]


def plain_record() -> str:
    return " ".join(words(LENGTH))[:LENGTH]


def masker_for(servers: int) -> tuple[object, int, float]:
    alphabet = string.ascii_letters + string.digits
    values: list[str] = []
    for _ in range(servers):
        env = {f"KEY_{i}": "".join(rng.choices(alphabet, k=32)) for i in range(5)}
        values += mcp._secret_values({"command": "server", "env": env})
    started = time.perf_counter()
    forms = frozenset[str]().union(*(mcp_logs.forms_of(value) for value in values))
    masker = mcp_logs.masker_for(forms)
    return masker, len(forms), time.perf_counter() - started


def best(masker: object, text: str) -> float:
    """Seconds of one masking, the best of 15 rounds of 3."""
    return min(timeit.repeat(lambda: masker(text), number=3, repeat=15)) / 3  # type: ignore[operator]


class _Discard(logging.Handler):
    def emit(self, record: logging.LogRecord) -> None:
        self.format(record)


def rotations() -> None:
    """A tool call that sees a token rotated since the last one (the interceptor reads it, the
    server's record quotes it), over the secrets of 20 servers: the median of 25 such calls after
    10 rotations and after 1,000, and the memory held in between."""
    alphabet = string.ascii_letters + string.digits
    for _ in range(20):
        env = {f"KEY_{i}": "".join(rng.choices(alphabet, k=32)) for i in range(5)}
        mcp_logs.remember(mcp._secret_values({"command": "server", "env": env}))
    mcp_logs.remember(templates=["Bearer ${BENCH_ROTATED_TOKEN}", "token=${BENCH_ROTATED_TOKEN};region=eu"])
    server_logger = logging.getLogger("mcp.client.stdio")

    async def handler(request: Any) -> None:
        server_logger.error("server started with %s", os.environ["BENCH_ROTATED_TOKEN"])

    async def calls(count: int) -> list[float]:
        costs = []
        for _ in range(count):
            os.environ["BENCH_ROTATED_TOKEN"] = "".join(rng.choices(alphabet, k=40))
            started = time.perf_counter()
            await mcp._expand_again(None, handler)  # type: ignore[arg-type]
            costs.append(time.perf_counter() - started)
        return costs

    async def run() -> tuple[float, float, int]:
        after_10 = statistics.median((await calls(35))[10:])
        tracemalloc.start()
        held = tracemalloc.get_traced_memory()[0]
        await calls(1_000 - 35)
        after_1000 = statistics.median(await calls(25))
        grown = tracemalloc.get_traced_memory()[0] - held
        tracemalloc.stop()
        return after_10, after_1000, grown

    discard = _Discard()
    logging.getLogger().addHandler(discard)
    after_10, after_1000, grown = asyncio.run(run())
    logging.getLogger().removeHandler(discard)
    print(f"rotations: a call that sees one costs {after_10 * 1e3:.2f} ms after 10, {after_1000 * 1e3:.2f} ms "
          f"after 1,000 ({after_1000 / after_10:.2f}x, target at most 3x); memory grown by {grown / 1024:.0f} KB")


def connects() -> None:
    """The cost of a connect, and of an MCP record through the application's factory, after 1
    connect and after 600, the application wrapping the factory in place before each connect
    unless it is its own."""

    class NoTools(mcp.MultiServerMCPClient):
        async def get_tools(self, *, server_name: str | None = None) -> list[Any]:
            return []

    def wrap_unless_in_place() -> None:
        current = logging.getLogRecordFactory()
        if getattr(current, "is_the_applications", False):
            return

        def looking_up(name: str, *args: Any, **kwargs: Any) -> logging.LogRecord:
            logger = logging.root if name == "root" else logging.Logger.manager.loggerDict[name]
            assert isinstance(logger, logging.Logger) and logger.level >= 0
            return current(name, *args, **kwargs)

        looking_up.is_the_applications = True  # type: ignore[attr-defined]
        logging.setLogRecordFactory(looking_up)

    folder = Path(tempfile.mkdtemp())
    mcp.CONFIG_PATH = folder / "servers.json"
    mcp.CONFIG_PATH.write_text(json.dumps({"mcpServers": {"s": {"command": "server", "env": {"KEY": "bench-S3cret-v"}}}}))
    mcp.MultiServerMCPClient = NoTools  # type: ignore[misc]
    handler = _Discard()
    logging.getLogger().addHandler(handler)
    record_logger = logging.getLogger("mcp.client.stdio")
    manager = mcp.MCPClientManager()

    async def connect() -> float:
        wrap_unless_in_place()
        started = time.perf_counter()
        ok, message = await manager.connect(["s"])
        assert ok, message
        return time.perf_counter() - started

    def record() -> float:
        return min(timeit.repeat(lambda: record_logger.error("server said %s", "bench-S3cret-v"), number=200, repeat=7)) / 200

    async def run() -> None:
        first = await connect()
        connect_1 = statistics.median([first] + [await connect() for _ in range(9)])
        record_1 = record()
        for _ in range(600 - 10 - 10):
            await connect()
        connect_600 = statistics.median([await connect() for _ in range(10)])
        record_600 = record()
        print(f"connects: a connect costs {connect_1 * 1e3:.2f} ms after 1 to 10, {connect_600 * 1e3:.2f} ms after 600 "
              f"({connect_600 / connect_1:.2f}x); an MCP record {record_1 * 1e6:.1f} us, then {record_600 * 1e6:.1f} us "
              f"({record_600 / record_1:.2f}x); targets at most 3x")

    asyncio.run(run())
    logging.getLogger().removeHandler(handler)


def main() -> None:
    dotted, plain = record_with_cuts(), plain_record()
    print(f'records: {len(dotted):,} characters with {dotted.count("..."):,} "...", {len(plain):,} with none')
    print(f"{'servers':>8} {'forms':>8} {'build ms':>9} {'plain ms':>9} {'... ms':>8} {'ratio':>6}")
    costs = {}
    for servers in (1, 20, 200):
        masker, forms, build = masker_for(servers)
        assert masker(dotted) is dotted and masker(plain) is plain  # type: ignore[operator]
        costs[servers] = (best(masker, plain), best(masker, dotted))
        p, d = costs[servers]
        print(f"{servers:>8} {forms:>8} {build * 1e3:>9.1f} {p * 1e3:>9.2f} {d * 1e3:>8.2f} {d / p:>6.2f}")
    print(f"growth from 1 to 200 servers: plain {costs[200][0] / costs[1][0]:.2f}x, "
          f'with "..." {costs[200][1] / costs[1][1]:.2f}x (targets: ratio at most 20, growth at most 3x)')
    rotations()
    connects()


if __name__ == "__main__":
    main()
