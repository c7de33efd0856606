"""Masking of the MCP libraries' records: a 100 KB record holding 16,000 "..." (leader dots and
ellipses) against a plain record of the same length, with the secrets of 1, 20 and 200 servers
of five random 32-character env values each.

Run: .venv/bin/python bench/bench_mcp_masking.py
"""

from __future__ import annotations

import random
import string
import time
import timeit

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
    forms = mcp._forms(values)
    masker = mcp._masker(forms)
    return masker, len(forms), time.perf_counter() - started


def best(masker: object, text: str) -> float:
    """Seconds of one masking, the best of 15 rounds of 3."""
    return min(timeit.repeat(lambda: masker(text), number=3, repeat=15)) / 3  # type: ignore[operator]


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
          f'with "..." {costs[200][1] / costs[1][1]:.2f}x')


if __name__ == "__main__":
    main()
