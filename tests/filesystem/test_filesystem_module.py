"""What Python sees of the filesystem module: signatures, texts, call-time lookups, the cap."""

from __future__ import annotations

import asyncio
import collections
import copy
import importlib.machinery
import inspect
import typing
from unittest.mock import MagicMock

import pytest

import orvel.middleware.filesystem as fs

MODES = "Literal['files_with_matches', 'content', 'count']"


@pytest.mark.parametrize(
    ("name", "signature", "doc"),
    [
        ("_ls_tool_generator", "(backend: 'BackendProtocol') -> 'BaseTool'", None),
        ("_read_file_tool_generator", "(backend: 'BackendProtocol') -> 'BaseTool'", None),
        ("_write_file_tool_generator", "(backend: 'BackendProtocol') -> 'BaseTool'", "Generate the write_file tool"),
        ("_edit_file_tool_generator", "(backend: 'BackendProtocol') -> 'BaseTool'", "Generate the edit_file tool."),
        ("_grep_tool_generator", "(backend: 'BackendProtocol') -> 'BaseTool'", "Generate the grep tool."),
        ("_glob_tool_generator", "(backend: 'BackendProtocol') -> 'BaseTool'", "Generate the glob tool"),
        (
            "format_grep_matches",
            f"(matches: 'list[GrepMatch]', output_mode: \"{MODES}\") -> 'str'",
            "Format structured grep matches using existing formatting logic.",
        ),
        (
            "_format_grep_results",
            f"(results: 'dict[str, list[tuple[int, str]]]', output_mode: \"{MODES}\") -> 'str'",
            "Format grep search results based on output mode.",
        ),
        (
            "truncate_if_too_long",
            "(result: 'list[str] | str') -> 'list[str] | str'",
            "Truncate list or string result if it exceeds token limit (rough estimate: 4 chars/token).",
        ),
    ],
)
def test_module_functions_look_like_python_functions(name: str, signature: str, doc: str | None) -> None:
    fn = getattr(fs, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, "orvel.middleware.filesystem")
    assert fn.__globals__ is vars(fs)
    typing.get_type_hints(fn, include_extras=True)  # every annotation resolves in the module


@pytest.mark.parametrize(
    ("builder", "tool_signature", "description"),
    [
        ("_ls_tool_generator", "(path: 'str') -> 'list[str]'", "LIST_FILES_TOOL_DESCRIPTION"),
        ("_read_file_tool_generator", "(file_path: 'str', offset: 'int' = 0, limit: 'int' = 500) -> 'str'", "READ_FILE_TOOL_DESCRIPTION"),
        ("_write_file_tool_generator", "(file_path: 'str', content: 'str') -> 'str'", "WRITE_FILE_TOOL_DESCRIPTION"),
        (
            "_edit_file_tool_generator",
            "(file_path: 'str', old_string: 'str', new_string: 'str', *, replace_all: 'bool' = False) -> 'str'",
            "EDIT_FILE_TOOL_DESCRIPTION",
        ),
        (
            "_grep_tool_generator",
            f"(pattern: 'str', path: 'str | None' = None, glob: 'str | None' = None, output_mode: \"{MODES}\" = 'files_with_matches') -> 'str'",
            "GREP_TOOL_DESCRIPTION",
        ),
        ("_glob_tool_generator", "(pattern: 'str', path: 'str' = '.') -> 'list[str]'", "GLOB_TOOL_DESCRIPTION"),
    ],
)
def test_tools_carry_their_function_and_description(builder: str, tool_signature: str, description: str) -> None:
    tool = getattr(fs, builder)(MagicMock())
    assert tool.name == builder.removeprefix("_").removesuffix("_tool_generator")
    assert tool.description == getattr(fs, description)
    assert str(inspect.signature(tool.func)) == tool_signature
    assert tool.func.__doc__ is None
    assert tool.func.__qualname__ == f"{builder}.<locals>.{tool.name}"


def test_texts_and_constants() -> None:
    assert len(fs.FILESYSTEM_SYSTEM_PROMPT) == 483
    assert fs.FILESYSTEM_SYSTEM_PROMPT.count("\n") == 10 and not fs.FILESYSTEM_SYSTEM_PROMPT.endswith("\n")
    assert len(fs.TRUNCATION_GUIDANCE) == 69
    assert "By default, it reads up to 500 lines starting from the beginning of the file\n" in fs.READ_FILE_TOOL_DESCRIPTION
    assert (fs.DEFAULT_READ_OFFSET, fs.DEFAULT_READ_LIMIT, fs.TOOL_RESULT_TOKEN_LIMIT) == (0, 500, 20000)
    assert fs.FilesystemMiddleware.__doc__ == "Middleware for providing filesystem tools to an agent."
    assert fs.FilesystemMiddleware.state_schema is fs.FilesystemState
    assert fs.FilesystemState.__annotations__ == fs.AgentState.__annotations__
    assert str(inspect.signature(fs.FilesystemMiddleware)) == "(backend: 'FilesystemBackend')"
    assert fs.FilesystemMiddleware.__init__.__doc__ == "Initialize the filesystem middleware"
    assert fs.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))  # compiled, not Python
    for name in ("Callable", "Literal", "ToolRuntime" if hasattr(fs, "ToolRuntime") else "tool", "Command", "BackendProtocol"):
        assert hasattr(fs, name)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: fs.truncate_if_too_long(), "truncate_if_too_long() missing 1 required positional argument: 'result'"),
        (lambda: fs.format_grep_matches([]), "format_grep_matches() missing 1 required positional argument: 'output_mode'"),
        (lambda: fs.truncate_if_too_long("a", "b"), "truncate_if_too_long() takes 1 positional argument but 2 were given"),
        (lambda: fs.truncate_if_too_long(res="a"), "truncate_if_too_long() got an unexpected keyword argument 'res'"),
        (lambda: fs.truncate_if_too_long("a", result="a"), "truncate_if_too_long() got multiple values for argument 'result'"),
        (
            lambda: fs._edit_file_tool_generator(MagicMock()).func("/a", "b", "c", True),
            "_edit_file_tool_generator.<locals>.edit_file() takes 3 positional arguments but 4 were given",
        ),
    ],
)
def test_wrong_arguments_raise_type_error_as_python_would(call, message: str) -> None:
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


# --- grep formatting and the cap -------------------------------------------------------


def matches(*rows: tuple[str, int, str]) -> list[dict]:
    return [{"path": p, "line": n, "text": t} for p, n, t in rows]


@pytest.mark.parametrize(
    ("mode", "expected"),
    [
        ("files_with_matches", "/A.py\n/a.py\n/b.py"),
        ("count", "/A.py: 1\n/a.py: 2\n/b.py: 1"),
        ("content", "/A.py:\n  1: upper\n/a.py:\n  7: same\n  7: same\n/b.py:\n  10000000000000000000000: big"),
    ],
)
def test_grep_formats_sort_paths_by_code_point_and_keep_duplicates(mode: str, expected: str) -> None:
    rows = matches(("/b.py", 10**22, "big"), ("/a.py", 7, "same"), ("/A.py", 1, "upper"), ("/a.py", 7, "same"))
    assert fs.format_grep_matches(rows, mode) == expected


def test_grep_text_keeps_every_code_point() -> None:
    text = "naïve \u2603 \U0001f600 \udcff"
    assert fs.format_grep_matches(matches(("/x", 1, text)), "content") == f"/x:\n  1: {text}"


def test_unknown_mode_is_refused_only_when_there_is_something_to_format() -> None:
    assert fs.format_grep_matches([], "lines") == "No matches found"
    with pytest.raises(ValueError, match="^Unknown output_mode: lines$"):
        fs.format_grep_matches(matches(("/x", 1, "t")), "lines")
    with pytest.raises(ValueError, match="^Unknown output_mode: None$"):
        fs._format_grep_results({}, None)
    for mode in ("files_with_matches", "count", "content"):
        assert fs._format_grep_results({}, mode) == ""


def test_equal_paths_group_together_whatever_the_objects() -> None:
    # Equal texts made apart are one file, as they are one dict key; many files grow the table.
    rows = [{"path": "/dir/" + str(i % 300), "line": i, "text": "t"} for i in range(900)]
    rows += [{"path": "".join(["/dir/", "7"]), "line": 1000, "text": "u"}]
    counts = dict(line.rsplit(": ", 1) for line in fs.format_grep_matches(rows, "count").split("\n"))
    assert len(counts) == 300 and counts["/dir/7"] == "4" and counts["/dir/8"] == "3"
    assert fs.format_grep_matches(rows, "content").count("/dir/7:\n") == 1


class Match(collections.UserDict):
    """A mapping that is no dict: its lookups run Python code."""


def test_any_mapping_and_any_value_format_as_python_would() -> None:
    plain = matches(("/b", 2, "two"), ("/a", 1, "one"))
    mixed = plain + [Match(path="/a", line=10**30, text="big"), {"path": "/b", "line": "7", "text": 3.5}]
    assert fs.format_grep_matches(mixed, "content") == (
        "/a:\n  1: one\n  1000000000000000000000000000000: big\n/b:\n  2: two\n  7: 3.5"
    )
    assert fs.format_grep_matches(mixed, "count") == "/a: 2\n/b: 2"
    widths = matches(("/w", 1, "ascii"), ("/w", 2, "été"), ("/w", 3, "☃"), ("/😀", 4, "x"))
    expected = "/w:\n  1: ascii\n  2: \u00e9t\u00e9\n  3: \u2603\n/\U0001f600:\n  4: x"
    assert fs.format_grep_matches(widths, "content") == expected


def test_grouped_mapping_with_other_keys_and_empty_files() -> None:
    results = {2: [(1, "x")], 1: []}
    assert fs._format_grep_results(results, "content") == "1:\n2:\n  1: x"
    assert fs._format_grep_results(results, "count") == "1: 0\n2: 1"
    with pytest.raises(TypeError, match="expected str instance, int found"):
        fs._format_grep_results(results, "files_with_matches")
    with pytest.raises(ValueError, match="not enough values to unpack"):
        fs._format_grep_results({"/a": [(1,)]}, "content")


def test_a_match_without_a_key_raises_key_error() -> None:
    with pytest.raises(KeyError, match="text"):
        fs.format_grep_matches([{"path": "/x", "line": 1}], "content")


@pytest.mark.parametrize(
    ("size", "truncated"),
    [(80000, False), (80001, True)],
)
def test_text_cap_boundary(size: int, truncated: bool) -> None:
    text = "é" * size
    result = fs.truncate_if_too_long(text)
    if truncated:
        assert result == text[:80000] + "\n" + fs.TRUNCATION_GUIDANCE
        assert len(result) == 80070
    else:
        assert result is text


@pytest.mark.parametrize(
    ("items", "expected_kept"),
    [
        (["x" * 1000] * 90, 80),
        (["x" * 1000] * 80, None),  # exactly at the budget: the list itself
        (["x" * 80001], 0),
        (["x" * 70000, "y" * 20000, "z"], 2),  # 3 * 80000 // 90001: leading items may still exceed
    ],
)
def test_list_cap(items: list[str], expected_kept: int | None) -> None:
    result = fs.truncate_if_too_long(items)
    if expected_kept is None:
        assert result is items
    else:
        assert result == items[:expected_kept] + [fs.TRUNCATION_GUIDANCE]


def test_grep_returns_backend_text_unchanged_however_long() -> None:
    backend = MagicMock()
    backend.grep_raw.return_value = "E" * 100_000
    grep = fs._grep_tool_generator(backend)
    assert grep.invoke({"pattern": "x"}) == "E" * 100_000
    assert grep.func("x", output_mode="nonsense") == "E" * 100_000  # the mode is never looked at


def test_grep_output_is_capped() -> None:
    backend = MagicMock()
    backend.grep_raw.return_value = matches(*((f"/f{i:05}.py", 1, "t") for i in range(20000)))
    result = fs._grep_tool_generator(backend).invoke({"pattern": "x"})
    assert len(result) == 80070 and result.endswith("\n" + fs.TRUNCATION_GUIDANCE)


# --- names looked up when the code runs -------------------------------------------------


def test_module_attributes_are_read_at_call_time(monkeypatch: pytest.MonkeyPatch) -> None:
    seen = {}

    def formatter(results, mode):
        seen["results"], seen["mode"] = results, mode
        return "formatted"

    monkeypatch.setattr(fs, "_format_grep_results", formatter)
    assert fs.format_grep_matches(matches(("/b", 2, "x"), ("/a", 1, "y"), ("/b", 3, "z")), "count") == "formatted"
    assert seen == {"results": {"/b": [(2, "x"), (3, "z")], "/a": [(1, "y")]}, "mode": "count"}

    monkeypatch.setattr(fs, "TOOL_RESULT_TOKEN_LIMIT", 1)
    monkeypatch.setattr(fs, "TRUNCATION_GUIDANCE", "[cut]")
    assert fs.truncate_if_too_long("abcdef") == "abcd\n[cut]"

    monkeypatch.setattr(fs, "truncate_if_too_long", lambda text: f"<{text}>")
    monkeypatch.setattr(fs, "format_grep_matches", lambda found, mode: f"{len(found)}:{mode}")
    backend = MagicMock()
    backend.grep_raw.return_value = matches(("/a", 1, "y"))
    assert fs._grep_tool_generator(backend).invoke({"pattern": "y", "output_mode": "content"}) == "<1:content>"

    monkeypatch.setattr(fs, "DEFAULT_READ_LIMIT", 7)
    assert str(inspect.signature(fs._read_file_tool_generator(backend).func)).endswith("limit: 'int' = 7) -> 'str'")
    monkeypatch.setattr(fs, "GLOB_TOOL_DESCRIPTION", "patched")
    assert fs._glob_tool_generator(backend).description == "patched"

    built = []
    monkeypatch.setattr(fs, "_ls_tool_generator", lambda b: built.append(b) or fs._glob_tool_generator(b))
    middleware = fs.FilesystemMiddleware(backend=backend)
    assert built == [backend] and middleware.backend is backend


# --- hooks ------------------------------------------------------------------------------


class Request:
    def __init__(self, system_prompt):
        self.system_prompt = system_prompt


@pytest.mark.parametrize(("before", "after"), [(None, ""), ("", ""), ("P", "P\n\n")])
def test_model_hooks_append_the_instance_section(before, after) -> None:
    middleware = fs.FilesystemMiddleware(MagicMock())
    middleware.system_prompt = "SECTION"
    sync_request, async_request = Request(before), Request(before)
    handler = MagicMock(return_value="response")
    assert middleware.wrap_model_call(sync_request, handler) == "response"

    async def ahandler(request):
        await asyncio.sleep(0)
        return request

    assert asyncio.run(middleware.awrap_model_call(async_request, ahandler)) is async_request
    assert sync_request.system_prompt == async_request.system_prompt == after + "SECTION"
    # A retry hands the changed request to the hook again: the section is not added twice.
    middleware.wrap_model_call(sync_request, handler)
    assert sync_request.system_prompt == after + "SECTION"


def test_middleware_and_tools_copy_like_python_objects() -> None:
    middleware = fs.FilesystemMiddleware(MagicMock())
    clone = copy.deepcopy(middleware)
    assert [t.name for t in clone.tools] == [t.name for t in middleware.tools]
    assert clone.tools[0].func is middleware.tools[0].func  # functions copy as themselves
    assert copy.copy(fs.format_grep_matches) is fs.format_grep_matches


def test_hooks_bind_as_methods() -> None:
    cls = fs.FilesystemMiddleware
    middleware = cls(MagicMock())
    assert cls.__dict__["wrap_model_call"].__get__(None, cls) is cls.wrap_model_call
    assert str(inspect.signature(middleware.awrap_tool_call)) == "(request: 'ToolCallRequest', handler) -> 'ToolMessage | Command'"
    assert middleware.wrap_tool_call.__self__ is middleware
    assert inspect.iscoroutinefunction(cls.awrap_model_call) and asyncio.iscoroutinefunction(middleware.awrap_tool_call)
    assert not inspect.iscoroutinefunction(cls.wrap_model_call)
    cls.wrap_tool_call.__can_jump_to__ = ["end"]  # hook attributes are settable, as on functions
    assert middleware.wrap_tool_call.__can_jump_to__ == ["end"]
    del cls.wrap_tool_call.__can_jump_to__
