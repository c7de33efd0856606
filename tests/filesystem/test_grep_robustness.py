"""Grep formatting and the cap against the plain Python rendering: any iterable, objects that
run code while they are read, path orders across text widths, lengths past the machine's."""

from __future__ import annotations

import ast
import importlib.util
import random
import sys
from collections.abc import Callable
from pathlib import Path
from unittest.mock import MagicMock

import pytest

import orvel.middleware.filesystem as fs
from orvel.backends.protocol import EditResult, WriteResult

ROOT = Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("grep_reference", ROOT / "bench" / "reference.py")
reference = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(reference)

MODES = ("content", "count", "files_with_matches")


def outcome(fn: Callable[[], object]) -> object:
    """The result, or the exception's type and text."""
    try:
        return fn()
    except Exception as error:  # noqa: BLE001 - compared whole
        return (type(error), str(error))


def same_as_python(make: Callable[[], object], mode: str) -> None:
    """Native and plain formatting of two fresh, equal inputs give the same text or error."""
    assert outcome(lambda: fs.format_grep_matches(make(), mode)) == outcome(
        lambda: reference.format_grep_matches(make(), mode)
    )


# --- any iterable ---------------------------------------------------------------------------


def fresh_matches(count: int = 2000, files: int = 7) -> list[dict]:
    # Every value made anew, so that nothing but the match holds it.
    return [
        {"path": "".join(["/src/f", str(i % files), ".py"]), "line": i, "text": "".join(["line ", str(i)])}
        for i in range(count)
    ]


@pytest.mark.parametrize("mode", MODES)
def test_a_generator_formats_as_the_list_does(mode: str) -> None:
    expected = reference.format_grep_matches(fresh_matches(), mode)
    assert fs.format_grep_matches((m for m in fresh_matches()), mode) == expected
    assert fs.format_grep_matches(iter(fresh_matches()), mode) == expected
    assert fs.format_grep_matches(tuple(fresh_matches()), mode) == expected
    assert fs.format_grep_matches(fresh_matches(), mode) == expected


def test_a_generator_that_fails_part_way_raises_its_own_error() -> None:
    def matches():
        yield from fresh_matches(10)
        raise OSError("backend went away")

    with pytest.raises(OSError, match="backend went away"):
        fs.format_grep_matches(matches(), "content")
    # An empty generator is still something to format, as in Python.
    assert fs.format_grep_matches(iter([]), "count") == ""
    with pytest.raises(ValueError, match="Unknown output_mode: lines"):
        fs.format_grep_matches(iter([]), "lines")


# --- objects whose code runs while they are read -----------------------------------------------


class Key:
    """A dict key that collides with "text" and, when compared, empties the other matches."""

    def __init__(self, victims: list[dict]) -> None:
        self.victims = victims

    def __hash__(self) -> int:
        return hash("text")

    def __eq__(self, other: object) -> bool:
        for match in self.victims:
            match.clear()
            match.update(path="/gone", line=0, text="replaced " + "x" * 50)
        return False


def colliding_keys() -> list[dict]:
    rows = fresh_matches(300, 5)
    rows[3][Key(rows[4:])] = "extra"  # looking "text" up in this match runs Key.__eq__
    return rows


class Line:
    """A line number whose text form rewrites the matches, drops the list and grows it."""

    def __init__(self, rows: list[dict]) -> None:
        self.rows = rows

    def __str__(self) -> str:
        for match in self.rows:
            match["text"] = "after " + "y" * 40
            match["path"] = "/moved"
        self.rows.clear()
        self.rows.extend({"path": "/new", "line": 1, "text": "late"} for _ in range(50))
        return "seven"

    __format__ = lambda self, spec: str(self)  # noqa: E731 - f-strings in the plain rendering


def rewriting_line() -> list[dict]:
    rows = fresh_matches(300, 5)
    rows[5]["line"] = Line(rows)
    return rows


class Path_(str):
    """A path whose hash and equality run code that changes the matches after it."""

    rows: list[dict] = []

    def __hash__(self) -> int:
        for match in self.rows[10:]:
            match["text"] = "z" * 30
        return str.__hash__(self)

    def __eq__(self, other: object) -> bool:
        del self.rows[200:]
        return str.__eq__(self, other)

    __str__ = lambda self: "P:" + str.__str__(self)  # noqa: E731


def hashing_paths() -> list[dict]:
    rows = fresh_matches(300, 5)
    Path_.rows = rows
    rows[7]["path"] = Path_("/src/f2.py")
    return rows


class Mapping:
    """A match that is no dict: each lookup is Python code, and makes a new value."""

    def __init__(self, i: int) -> None:
        self.i = i

    def __getitem__(self, key: str) -> object:
        return {"path": "/m" + str(self.i % 3), "line": self.i, "text": "text " + str(self.i)}[key]


def mappings() -> list[object]:
    return [Mapping(i) for i in range(100)] + fresh_matches(100, 3)


class Text:
    def __init__(self, i: int) -> None:
        self.i = i

    def __str__(self) -> str:
        return "T" + str(self.i)

    __format__ = lambda self, spec: str(self)  # noqa: E731


def other_values() -> list[dict]:
    rows = fresh_matches(200, 4)
    rows[0]["line"] = 10**40
    rows[1]["line"] = True
    rows[2]["text"] = Text(2)
    rows[3]["text"] = 3.5
    return rows


def missing_key() -> list[dict]:
    rows = fresh_matches(50, 3)
    del rows[30]["line"]
    return rows


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    "make", [colliding_keys, rewriting_line, hashing_paths, mappings, other_values, missing_key], ids=lambda f: f.__name__
)
def test_objects_that_run_code_format_as_python_does(make: Callable[[], object], mode: str) -> None:
    same_as_python(make, mode)
    same_as_python(lambda: iter(make()), mode)


class Named(str):
    """A path of a text subclass: grouped as an object, ordered by its own `<`."""


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("first", [1.5, (1, 2), None, 7, b"/bytes", Named("/src/f9.py")], ids=repr)
def test_a_first_path_that_is_no_text_is_never_read_as_one(first: object, mode: str) -> None:
    # Texts grouped after another object once had their shared start measured against it.
    def make() -> list[dict]:
        rows = fresh_matches(40, 4)
        rows.insert(0, {"path": first, "line": 1, "text": "first"})
        return rows

    same_as_python(make, mode)
    same_as_python(lambda: iter(make()), mode)


# --- ordering -------------------------------------------------------------------------------------

ALPHABET = ["a", "b", "/", "A", "\x00", "é", "ÿ", "Ā", "\udcff", "\uffff", "☃", "😀", "0"]


def paths_of_every_width(count: int, seed: int) -> list[str]:
    rng = random.Random(seed)
    stems = ["", "/home/user/project/src/components/shared/", "/src/pkg/", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"]
    made = set()
    while len(made) < count:
        tail = "".join(rng.choice(ALPHABET[: rng.randint(3, len(ALPHABET))]) for _ in range(rng.choice([0, 1, 7, 8, 9, 33])))
        made.add(rng.choice(stems) + tail)
    return list(made)


@pytest.mark.parametrize("count", [20, 300, 3000])
@pytest.mark.parametrize("seed", [1, 2])
def test_paths_sort_by_code_point_whatever_their_width(count: int, seed: int) -> None:
    rng = random.Random(seed)
    paths = paths_of_every_width(count, seed)
    rows = [{"path": rng.choice(paths), "line": i, "text": rng.choice(ALPHABET) * 3} for i in range(2 * count)]
    for mode in MODES:
        assert fs.format_grep_matches(rows, mode) == reference.format_grep_matches(rows, mode)
    grouped = {path: [(1, "x")] for path in paths}
    for mode in MODES:
        assert fs._format_grep_results(grouped, mode) == reference._format_grep_results(grouped, mode)
    # Texts of one width only, sharing long prefixes, take the byte-wise way.
    ascii_paths = [f"/srv/data/warehouse/models/staging/{i % 7}/{'x' * (i % 40)}{i}.sql" for i in range(count)]
    rows = [{"path": p, "line": 1, "text": "t"} for p in ascii_paths]
    assert fs.format_grep_matches(rows, "files_with_matches") == "\n".join(sorted(ascii_paths))


# --- error texts and replies as Python's text formatting gives them -----------------------------


@pytest.mark.parametrize("mode", ["a\x00b", "\udcff", "", "CONTENT"])
def test_unknown_mode_message_is_the_mode_itself(mode: str) -> None:
    with pytest.raises(ValueError) as raised:
        fs.format_grep_matches(fresh_matches(3), mode)
    assert str(raised.value) == f"Unknown output_mode: {mode}"
    with pytest.raises(ValueError) as raised:
        fs._format_grep_results({"/a": [(1, "x")]}, mode)
    assert str(raised.value) == f"Unknown output_mode: {mode}"


def test_a_mode_that_is_no_text_is_compared_as_python_compares_it() -> None:
    same_as_python(lambda: fresh_matches(3), 5)  # type: ignore[arg-type]
    same_as_python(lambda: fresh_matches(3), None)  # type: ignore[arg-type]

    class Content(str):
        def __eq__(self, other: object) -> bool:
            return other == "count"

        __hash__ = str.__hash__

    same_as_python(lambda: fresh_matches(30), Content("content"))


def test_write_and_edit_replies_keep_any_path() -> None:
    path = "/data/r\udcffport.csv"  # a file name with bytes that are not UTF-8
    backend = MagicMock()
    backend.write.return_value = WriteResult(path=path)
    backend.edit.return_value = EditResult(path=path, occurrences=2)
    assert fs._write_file_tool_generator(backend).invoke({"file_path": path, "content": "x"}) == f"Updated file {path}"
    reply = fs._edit_file_tool_generator(backend).invoke({"file_path": path, "old_string": "a", "new_string": "b"})
    assert reply == f"Successfully replaced 2 instance(s) of the string in '{path}'"


# --- the cap ----------------------------------------------------------------------------------------


class Huge:
    def __len__(self) -> int:
        return sys.maxsize


@pytest.mark.parametrize(
    "items",
    [
        [Huge(), Huge(), "x"],
        [Huge()] * 5,
        ["x" * 10, Huge()],
        [Huge(), "y"] * 3,
    ],
)
def test_list_cap_sums_huge_lengths_exactly(items: list) -> None:
    assert fs.truncate_if_too_long(items) == reference.truncate_if_too_long(items)


def test_cap_of_a_huge_text_like_object_keeps_pythons_error() -> None:
    class TooLong:
        def __len__(self) -> int:
            return sys.maxsize + 1

    assert outcome(lambda: fs.truncate_if_too_long([TooLong()])) == outcome(
        lambda: reference.truncate_if_too_long([TooLong()])
    )


def test_shipped_suite_imports_its_doubles_in_order() -> None:
    suite = ROOT / "src" / "orvel" / "tests" / "integration" / "test_diskprobe.py"
    imports = [
        [alias.name for alias in node.names]
        for node in ast.parse(suite.read_text()).body
        if isinstance(node, ast.ImportFrom) and node.module == "unittest.mock"
    ]
    assert imports == [["MagicMock", "AsyncMock"]]
