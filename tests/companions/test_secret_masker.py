"""The compiled secret masker against a plain rendering of its rules, and its cases by name."""

from __future__ import annotations

import random
import re

import pytest

from orvel_cli.lib._masking import secret_masker

URL_USER_PART = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://([^/?#\s]*)@")


def reference(text: str, secrets: list[str], shortest: int) -> str:
    """The rules spelled out by brute force: every occurrence of a secret, the longest piece
    on either side of each "..." that begins or ends one, the user part of each URL; spans that
    overlap are masked as one."""
    secrets = [s for s in secrets if s]
    spans = [m.span(1) for m in URL_USER_PART.finditer(text)]
    for secret in secrets:
        at = text.find(secret)
        while at != -1:
            spans.append((at, at + len(secret)))
            at = text.find(secret, at + 1)
    cuts = []
    at = text.find("...")
    while at != -1:
        cuts.append(at)
        at = text.find("...", at + 3)
    starts, ends = [0, *(c + 3 for c in cuts)], [*cuts, len(text)]
    for k, cut in enumerate(cuts):
        before, after = text[starts[k] : cut], text[cut + 3 : ends[k + 1]]
        n = max((n for n in range(shortest, len(before) + 1) if any(s.startswith(before[len(before) - n :]) for s in secrets)), default=0)
        if n:
            spans.append((cut - n, cut))
        n = max((n for n in range(shortest, len(after) + 1) if any(s.endswith(after[:n]) for s in secrets)), default=0)
        if n:
            spans.append((cut + 3, cut + 3 + n))
    merged: list[list[int]] = []
    for start, end in sorted(spans):
        if merged and start < merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([start, end])
    out, kept = [], 0
    for start, end in merged:
        out += [text[kept:start], "***"]
        kept = end
    return "".join(out) + text[kept:]


@pytest.mark.parametrize(
    ("letters", "most_secrets"),
    # Few letters, so that secrets overlap, share prefixes and meet cuts; a character outside
    # the first plane and one of two bytes, so that every width of text is read. Then many
    # secrets over more letters, so that nodes near the root have many children.
    [("ab.\u00e9\U0001d538", 5), ("abcdefghijklm.", 400)],
    ids=["few-letters", "many-children"],
)
def test_agrees_with_the_rules_on_random_texts(letters: str, most_secrets: int) -> None:
    rng = random.Random(20261218)
    for _ in range(3000):
        secrets = ["".join(rng.choices(letters, k=rng.randint(1, 7))) for _ in range(rng.randint(0, most_secrets))]
        text = "".join(rng.choices(letters + ":/@ x", k=rng.randint(0, 40)))
        shortest = rng.randint(1, 4)
        masked = secret_masker(secrets, shortest=shortest, mask="***", cut="...")(text)
        assert masked == reference(text, secrets, shortest), (text, secrets, shortest)


@pytest.mark.parametrize(
    ("secrets", "text", "masked"),
    [
        (["abcd", "cdefgh"], "<abcdefgh>", "<***>"),  # overlapping secrets: nothing of either shows
        (["abcd", "efgh"], "<abcdefgh>", "<******>"),
        (["S3cret-value"], "start S3cr...alue end", "start ***...*** end"),
        (["S3cret-value"], "S3c...lue", "S3c...lue"),  # pieces shorter than four characters
        (["S3cret-value"], "Chapter 1 .......... 5 S3cret-value", "Chapter 1 .......... 5 ***"),
        ([], "http://bob:pw@host/ https://a@b@c/x ftp://@h", "http://***@host/ https://***@c/x ftp://***@h"),
        ([], "mail bob@example.com, path a/b@c", "mail bob@example.com, path a/b@c"),
        (["\U0001f511-key-\u00e9"], "x \U0001f511-key-\u00e9 y", "x *** y"),
    ],
    ids=["overlapping", "touching", "cut", "short-pieces", "leader-dots", "url-user-parts", "no-url", "wide"],
)
def test_cases(secrets: list[str], text: str, masked: str) -> None:
    assert secret_masker(secrets, shortest=4, mask="***", cut="...")(text) == masked


def test_a_text_with_nothing_to_mask_comes_back_as_it_is() -> None:
    text = "nothing secret here " * 100
    assert secret_masker(["S3cret"], shortest=4, mask="***", cut="...")(text) is text
