"""FilesystemBackend on real files: results, error texts and confinement to the root."""

from __future__ import annotations

import json
import os
import socket
import subprocess
import sys
import threading
from collections.abc import Callable, Iterator
from fnmatch import fnmatchcase
from pathlib import Path

import pytest

from orvel.backends import filesystem
from orvel.backends.filesystem import (
    EditResult,
    FileInfo,
    FilesystemBackend,
    GrepMatch,
    WriteResult,
)


@pytest.fixture
def root(tmp_path: Path) -> Path:
    """A small project, with a secret beside it that the backend must never reach."""
    root = tmp_path / "root"
    (root / "src" / "pkg").mkdir(parents=True)
    (root / "docs").mkdir()
    (root / "README.md").write_text("# Title\nuse a.b here\n")
    (root / "src" / "main.py").write_text("import os\nprint('a.b')\naxb = 1\n")
    (root / "src" / "pkg" / "util.py").write_text("def f():\n    return 'a.b'\n")
    (root / "docs" / "guide.md").write_text("a.b in docs\n")
    (tmp_path / "secret.txt").write_text("a.b secret\n")
    (tmp_path / "secret_dir").mkdir()
    (tmp_path / "secret_dir" / "key.py").write_text("a.b key\n")
    return root


@pytest.fixture
def backend(root: Path) -> FilesystemBackend:
    return FilesystemBackend(root_dir=root)


def paths(infos: list[FileInfo]) -> list[str]:
    return [info["path"] for info in infos]


# --- read ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("content", "offset", "limit", "expected"),
    [
        ("one\ntwo\nthree\n", 0, 2000, "     1\tone\n     2\ttwo\n     3\tthree"),
        ("one\ntwo\nthree\nfour", 1, 2, "     2\ttwo\n     3\tthree"),
        ("no newline at end", 0, 10, "     1\tno newline at end"),
        ("tab\there\n\nafter blank\n", 0, 10, "     1\ttab\there\n     2\t\n     3\tafter blank"),
        ("", 0, 10, "System reminder: File exists but has empty contents"),
        ("one\ntwo\n", 2, 10, "Error: Line offset 2 exceeds file length (2 lines)"),
        ("x" * 2500 + "\nshort\n", 0, 10, "     1\t" + "x" * 2000 + "\n     2\tshort"),
    ],
    ids=["whole", "window", "no-final-newline", "blank-line", "empty", "offset-past-end", "long-line"],
)
def test_read_numbers_lines_like_cat_n(
    backend: FilesystemBackend, root: Path, content: str, offset: int, limit: int, expected: str
) -> None:
    (root / "f.txt").write_text(content)
    assert backend.read("/f.txt", offset=offset, limit=limit) == expected


def test_read_line_numbers_are_right_aligned_in_six_columns(
    backend: FilesystemBackend, root: Path
) -> None:
    (root / "many.txt").write_text("".join(f"l{i}\n" for i in range(1, 12001)))
    out = backend.read("/many.txt", offset=11998, limit=5)
    assert out == " 11999\tl11999\n 12000\tl12000"


@pytest.mark.parametrize("chunk", [1, 2, 5, 1 << 18])
@pytest.mark.parametrize(
    "data",
    [
        b"a\r\nb\rc\nd",
        b"one\n\ntwo\r\n\r\nthree\r",
        "\u00e9\U0001f600\u2028x\x85y\x1cz\x0b\x0c\u2029\n".encode(),
        b"x" * 4100 + b"\ny" * 3,
        b"",
        b"\n",
        b"fine\nthen\xff",
    ],
    ids=["breaks", "blank-lines", "unicode-breaks", "long-line", "empty", "one-break", "bad-tail"],
)
def test_read_in_chunks_answers_as_a_whole_read(
    backend: FilesystemBackend, root: Path, monkeypatch: pytest.MonkeyPatch, chunk: int, data: bytes
) -> None:
    # Chunk edges fall inside "\r\n", inside a character and inside a long line.
    monkeypatch.setattr(filesystem, "_CHUNK", chunk)
    (root / "f.txt").write_bytes(data)
    for offset, limit in [(0, 2000), (0, 1), (1, 2), (2, 100), (3, 0), (0, -1), (1, -2), (-4, 2), (50, 1)]:
        try:
            lines = data.decode("utf-8").splitlines()
        except UnicodeDecodeError:
            expected = "Error: File '/f.txt' is not a UTF-8 text file"
        else:
            start = max(offset, 0)
            expected = filesystem.format_read(lines[start : start + limit], start, len(lines))
        assert backend.read("/f.txt", offset=offset, limit=limit) == expected, (offset, limit)


READ_WINDOWS = """
import json, sys
from orvel.backends.filesystem import FilesystemBackend

def peak_kib():
    # The high-water mark of this process's resident memory, begun anew at exec (unlike
    # getrusage's, which keeps the parent's).
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

backend = FilesystemBackend(sys.argv[1])
before = peak_kib()
answers = [backend.read("/big.log", limit=1), backend.read("/big.log", offset=1_000_000, limit=10)]
print(json.dumps({"answers": answers, "grown_kib": peak_kib() - before}))
"""


def test_reading_a_few_lines_of_a_big_file_holds_only_those(tmp_path: Path) -> None:
    # 64 MiB of lines: read whole, the file, its text and its lines would take some 300 MiB.
    line = "2027-01-02 10:00:00 INFO served request in 12 ms, nothing more.\n"
    assert len(line) == 64
    (tmp_path / "big.log").write_text(line * (1 << 20))
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:  # AddressSanitizer sets freed memory aside, where it counts as held
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=0"
    run = subprocess.run(
        [sys.executable, "-c", READ_WINDOWS, str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=300,
        check=True,
        env=env,
    )
    report = json.loads(run.stdout)
    text = line.rstrip("\n")
    assert report["answers"] == [
        "     1\t" + text,
        "\n".join(f"{n:6d}\t{text}" for n in range(1_000_001, 1_000_011)),
    ]
    assert report["grown_kib"] < 48 * 1024


@pytest.mark.parametrize(
    ("path", "expected"),
    [
        ("/missing.py", "Error: File '/missing.py' not found"),
        ("/src", "Error: '/src' is a directory. Use ls to list its contents."),
        ("/bin.dat", "Error: File '/bin.dat' is not a UTF-8 text file"),
    ],
)
def test_read_reports_unreadable_paths(
    backend: FilesystemBackend, root: Path, path: str, expected: str
) -> None:
    (root / "bin.dat").write_bytes(b"\xff\xfe\x00\x01")
    assert backend.read(path) == expected


def test_relative_and_absolute_virtual_paths_name_the_same_file(
    backend: FilesystemBackend,
) -> None:
    assert backend.read("src/main.py") == backend.read("/src/main.py") == backend.read(
        "/src/pkg/../main.py"
    )
    assert backend.read("/src/main.py").startswith("     1\timport os")


# --- write and edit ----------------------------------------------------------------


def test_write_creates_parent_folders_and_reports_virtual_path(
    backend: FilesystemBackend, root: Path
) -> None:
    content = "line 'one'\n\"two\"\n\u00e9t\u00e9 \u2603\n"
    result = backend.write("new/deep/file.py", content)
    assert result == WriteResult(error=None, path="/new/deep/file.py")
    assert (root / "new" / "deep" / "file.py").read_text(encoding="utf-8") == content


def test_write_refuses_an_existing_file_and_leaves_it_alone(
    backend: FilesystemBackend, root: Path
) -> None:
    result = backend.write("/README.md", "overwritten")
    assert result.error == (
        "Cannot write to /README.md because it already exists. "
        "Read and then make an edit, or write to a new path."
    )
    assert result.path is None
    assert (root / "README.md").read_text() == "# Title\nuse a.b here\n"


def test_edit_replaces_a_unique_string_and_keeps_other_bytes(
    backend: FilesystemBackend, root: Path
) -> None:
    (root / "crlf.txt").write_bytes(b"keep\r\nold value\r\nkeep\r\n")
    result = backend.edit("/crlf.txt", "old value", "new value")
    assert result == EditResult(error=None, path="/crlf.txt", occurrences=1)
    assert (root / "crlf.txt").read_bytes() == b"keep\r\nnew value\r\nkeep\r\n"


def test_edit_replace_all_counts_every_replacement(backend: FilesystemBackend, root: Path) -> None:
    (root / "r.py").write_text("x = 1\nx = 2\nx = 3\n")
    result = backend.edit("/r.py", "x =", "y =", replace_all=True)
    assert (result.error, result.path, result.occurrences) == (None, "/r.py", 3)
    assert (root / "r.py").read_text() == "y = 1\ny = 2\ny = 3\n"


@pytest.mark.parametrize(
    ("path", "old", "replace_all", "fragments"),
    [
        ("/r.py", "x =", False, ["appears 3 times", "replace_all=True", "'/r.py'"]),
        ("/r.py", "absent", False, ["String not found", "'absent'", "Read the file"]),
        ("/r.py", "", True, ["old_string is empty"]),
        ("/gone.py", "x", False, ["Error: File '/gone.py' not found"]),
        ("/bin.dat", "x", False, ["Error: File '/bin.dat' is not a UTF-8 text file"]),
    ],
    ids=["not-unique", "not-found", "empty-old", "missing-file", "binary"],
)
def test_edit_refusals_explain_and_change_nothing(
    backend: FilesystemBackend,
    root: Path,
    path: str,
    old: str,
    replace_all: bool,
    fragments: list[str],
) -> None:
    (root / "r.py").write_text("x = 1\nx = 2\nx = 3\n")
    (root / "bin.dat").write_bytes(b"\xffx\xfe")
    result = backend.edit(path, old, "changed", replace_all=replace_all)
    assert result.error is not None and result.error.startswith("Error")
    assert all(fragment in result.error for fragment in fragments), result.error
    assert (result.path, result.occurrences) == (None, None)
    assert (root / "r.py").read_text() == "x = 1\nx = 2\nx = 3\n"
    assert (root / "bin.dat").read_bytes() == b"\xffx\xfe"


def tree(root: Path) -> dict[str, bytes | None]:
    """Every entry below `root` and the bytes of each file."""
    return {
        str(path.relative_to(root)): None if path.is_dir() else path.read_bytes() for path in sorted(root.rglob("*"))
    }


@pytest.mark.parametrize(
    ("call", "refusal"),
    [
        (
            lambda b: b.write("/new.txt", "smile \ud83d").error,
            "Error: Cannot write '/new.txt': the content holds the lone surrogate \\ud83d at character 6, "
            "which cannot be encoded as UTF-8",
        ),
        (
            lambda b: b.write("/new\ud83d.txt", "x").error,
            "Error: Cannot write '/new\\ud83d.txt': the path holds the lone surrogate \\ud83d at character 4, "
            "which cannot be encoded as UTF-8",
        ),
        (
            # A name the file system would take (as the byte 0xff), but no text the model can be shown.
            lambda b: b.write("/deep/er/\udcff.txt", "x").error,
            "Error: Cannot write '/deep/er/\\udcff.txt': the path holds the lone surrogate \\udcff at "
            "character 9, which cannot be encoded as UTF-8",
        ),
        (
            lambda b: b.edit("/README.md", "Title", "T\ud83d").error,
            "Error: Cannot edit '/README.md': new_string holds the lone surrogate \\ud83d at character 1, "
            "which cannot be encoded as UTF-8",
        ),
        (
            lambda b: b.edit("/README.md", "\ud83d", "x", replace_all=True).error,
            "Error: Cannot edit '/README.md': old_string holds the lone surrogate \\ud83d at character 0, "
            "which cannot be encoded as UTF-8",
        ),
    ],
    ids=["write-content", "write-path", "write-escaped-byte-path", "edit-new", "edit-old"],
)
def test_text_that_cannot_be_encoded_is_refused_before_anything_changes(
    backend: FilesystemBackend, root: Path, call: Callable[[FilesystemBackend], str | None], refusal: str
) -> None:
    before = tree(root)
    error = call(backend)
    assert error == refusal
    error.encode("utf-8")  # the next model call sends it
    assert tree(root) == before


def test_error_texts_show_a_lone_surrogate_as_an_escape(backend: FilesystemBackend) -> None:
    # A path the model sent comes back in the error text, which must still encode.
    answers = [backend.read("/gone\udcff.txt"), backend.read("/gone\ud83d.txt"), backend.grep_raw("x", path="/\udcff")]
    assert answers == [
        "Error: File '/gone\\udcff.txt' not found",
        "Error: Path '/gone\\ud83d.txt' is outside the root directory",
        "Error: Path '/\\udcff' not found",
    ]


# --- files that are not regular ---------------------------------------------------------


@pytest.fixture
def odd(root: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Path]:
    """A fifo, a link to it and a socket inside the root."""
    os.mkfifo(root / "pipe")
    (root / "to_pipe").symlink_to(root / "pipe")
    monkeypatch.chdir(root)  # a short socket path, whatever the temporary folder
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind("sock")
        yield root


def without_blocking(call: Callable[[], object], fifo: Path) -> object:
    """What `call` gives; a call stuck opening or reading `fifo` is let go and fails the test."""
    done: list[object] = []
    worker = threading.Thread(target=lambda: done.append(call()), daemon=True)
    worker.start()
    worker.join(10)
    blocked = worker.is_alive()
    while worker.is_alive():  # a writer that comes and goes lets a blocked open or read return
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
        worker.join(0.1)
    assert not blocked, "blocked on a fifo"
    return done[0]


@pytest.mark.parametrize("name", ["pipe", "to_pipe", "sock"])
def test_files_that_are_not_regular_are_refused_without_blocking(odd: Path, name: str) -> None:
    backend = FilesystemBackend(root_dir=odd)
    answers = without_blocking(
        lambda: (backend.read(f"/{name}"), backend.edit(f"/{name}", "a", "b").error, backend.grep_raw("", path=f"/{name}")),
        odd / "pipe",
    )
    assert answers == (
        f"Error: Cannot read '/{name}': Not a regular file",
        f"Error: Cannot edit '/{name}': Not a regular file",
        [],
    )
    assert backend.write(f"/{name}", "x").error == (
        f"Cannot write to /{name} because it already exists. Read and then make an edit, or write to a new path."
    )
    assert (odd / "pipe").is_fifo() and (odd / "sock").is_socket()
    everything = without_blocking(lambda: backend.grep_raw(""), odd / "pipe")
    assert isinstance(everything, list) and {m["path"] for m in everything} == {"/README.md", "/docs/guide.md", "/src/main.py", "/src/pkg/util.py"}


# --- ls, glob, grep ----------------------------------------------------------------


def test_ls_lists_sorted_entries_with_folders_marked(backend: FilesystemBackend) -> None:
    assert backend.ls_info("/") == [
        {"path": "/README.md", "is_dir": False},
        {"path": "/docs/", "is_dir": True},
        {"path": "/src/", "is_dir": True},
    ]
    assert paths(backend.ls_info("src")) == ["/src/main.py", "/src/pkg/"]
    assert backend.ls_info("/nowhere") == []


@pytest.mark.parametrize(
    ("pattern", "path", "expected"),
    [
        ("**/*.py", ".", ["/src/main.py", "/src/pkg/util.py"]),
        ("*.md", "/", ["/README.md"]),
        ("*.py", "/src", ["/src/main.py"]),
        ("/src/**/*.py", "/docs", ["/src/main.py", "/src/pkg/util.py"]),
        ("src/*", ".", ["/src/main.py", "/src/pkg/"]),
        ("**/gu?de.md", ".", ["/docs/guide.md"]),
        ("*.rs", ".", []),
    ],
)
def test_glob_matches_relative_to_path(
    backend: FilesystemBackend, pattern: str, path: str, expected: list[str]
) -> None:
    assert paths(backend.glob_info(pattern, path=path)) == expected


def spanning(pattern: list[str], parts: list[str]) -> bool:
    """The plain definition: "**" spans any number of segments, any other segment matches one."""
    if not pattern:
        return not parts
    if pattern[0] == "**":
        return any(spanning(pattern[1:], parts[i:]) for i in range(len(parts) + 1))
    return bool(parts) and fnmatchcase(parts[0], pattern[0]) and spanning(pattern[1:], parts[1:])


GLOB_PATTERNS = [
    "", "**", "**/**", "*", "a", "a/**", "**/a", "**/**/a", "a/**/b", "a/**/**/b/**", "**/*.py",
    "*/**/?", "**/[ab]/**", "[!a]*/**", "b*/**/**/*.py", "**/a/**/a/**/c", "a/*/b", "**/.h*",
]
GLOB_PATHS = [
    "", "a", "b", "a/b", "b/a", "a/a/a", "a/x/b", "a/b/c", "x.py", "a/x.py", "b/c/d/x.py", "ba/x/y.py",
    "a/b/a/b/c", "a/x/a/y/c", ".hidden", "a/.h/b", "a/b/b/b/b/b/b/b",
]


@pytest.mark.parametrize("pattern", GLOB_PATTERNS)
def test_glob_segments_match_as_the_plain_definition_does(pattern: str) -> None:
    segments = [p for p in pattern.split("/") if p]
    for path in GLOB_PATHS:
        parts = [p for p in path.split("/") if p]
        assert filesystem.glob_match(segments, parts) == spanning(segments, parts), path


MANY_STARS = """
import json, sys
from orvel.backends.filesystem import FilesystemBackend

backend = FilesystemBackend(sys.argv[1])
stars = "/".join(["**"] * 20)
print(json.dumps([
    backend.glob_info(stars + "/nomatch"),
    backend.glob_info(stars + "/*.txt"),
    backend.grep_raw("x", glob=stars + "/nomatch"),
    [m["path"] for m in backend.grep_raw("x", glob=stars + "/f.txt")],
]))
"""


def test_repeated_double_stars_cost_no_more_than_one(tmp_path: Path) -> None:
    # Tried as ways to split the path, 20 "**" over 13 levels are some 10**9 attempts.
    deep = tmp_path.joinpath(*"abcdefghijkl")
    deep.mkdir(parents=True)
    (deep / "f.txt").write_text("x\n")
    run = subprocess.run(
        [sys.executable, "-c", MANY_STARS, str(tmp_path)], capture_output=True, text=True, timeout=60, check=True
    )
    shown = "/" + "/".join("abcdefghijkl") + "/f.txt"
    assert json.loads(run.stdout) == [[], [{"path": shown, "is_dir": False}], [], [shown]]


def test_grep_is_literal_and_reports_line_numbers(backend: FilesystemBackend) -> None:
    # "a.b" as a regex would also match "axb = 1".
    matches = backend.grep_raw("a.b")
    assert matches == [
        GrepMatch(path="/README.md", line=2, text="use a.b here"),
        GrepMatch(path="/docs/guide.md", line=1, text="a.b in docs"),
        GrepMatch(path="/src/main.py", line=2, text="print('a.b')"),
        GrepMatch(path="/src/pkg/util.py", line=2, text="    return 'a.b'"),
    ]


@pytest.mark.parametrize(
    ("path", "glob", "expected"),
    [
        ("/src", None, ["/src/main.py", "/src/pkg/util.py"]),
        (None, "*.md", ["/README.md", "/docs/guide.md"]),
        ("/", "src/pkg/*.py", ["/src/pkg/util.py"]),
        ("/src", "**/*.py", ["/src/main.py", "/src/pkg/util.py"]),
        ("/src/main.py", None, ["/src/main.py"]),
        ("/src/main.py", "*.md", []),
    ],
)
def test_grep_scopes_by_path_and_glob(
    backend: FilesystemBackend, path: str | None, glob: str | None, expected: list[str]
) -> None:
    matches = backend.grep_raw("a.b", path=path, glob=glob)
    assert isinstance(matches, list)
    assert [m["path"] for m in matches] == expected


def test_grep_skips_binary_and_undecodable_files(backend: FilesystemBackend, root: Path) -> None:
    (root / "blob.bin").write_bytes(b"a.b\x00\x01")
    (root / "latin1.txt").write_bytes("a.b caf\u00e9\n".encode("latin-1"))
    matches = backend.grep_raw("a.b", path="/")
    assert isinstance(matches, list)
    assert {m["path"] for m in matches}.isdisjoint({"/blob.bin", "/latin1.txt"})


def test_grep_missing_path_is_an_error_text(backend: FilesystemBackend) -> None:
    assert backend.grep_raw("x", path="/nope") == "Error: Path '/nope' not found"


# --- confinement ---------------------------------------------------------------------


@pytest.fixture
def escapes(root: Path) -> FilesystemBackend:
    """Symlinks inside the root that point out of it."""
    (root / "leak.txt").symlink_to(root.parent / "secret.txt")
    (root / "leakdir").symlink_to(root.parent / "secret_dir", target_is_directory=True)
    (root / "newleak.txt").symlink_to(root.parent / "created_outside.txt")
    return FilesystemBackend(root_dir=root)


OUTSIDE_PATHS = [
    "../secret.txt",
    "/../secret.txt",
    "src/../../secret.txt",
    "/src/../../root/README.md",
    "/leak.txt",
    "/leakdir/key.py",
]


@pytest.mark.parametrize("path", OUTSIDE_PATHS)
def test_paths_leaving_the_root_are_refused(
    escapes: FilesystemBackend, root: Path, path: str
) -> None:
    refusal = f"Error: Path '{path}' is outside the root directory"
    assert escapes.read(path) == refusal
    assert escapes.edit(path, "a.b", "stolen").error == refusal
    assert escapes.write(path, "x").error == refusal
    assert escapes.grep_raw("a.b", path=path) == refusal
    assert (root.parent / "secret.txt").read_text() == "a.b secret\n"
    assert (root.parent / "secret_dir" / "key.py").read_text() == "a.b key\n"


def test_write_through_dangling_outward_symlink_is_refused(
    escapes: FilesystemBackend, root: Path
) -> None:
    assert escapes.write("/newleak.txt", "x").error is not None
    assert escapes.write("../created_outside.txt", "x").error is not None
    assert not (root.parent / "created_outside.txt").exists()


def test_listings_never_follow_links_out_of_the_root(escapes: FilesystemBackend) -> None:
    assert "/leak.txt" not in paths(escapes.ls_info("/"))
    assert "/leakdir/" not in paths(escapes.ls_info("/"))
    assert escapes.ls_info("/leakdir") == []
    assert escapes.ls_info("..") == []
    assert paths(escapes.glob_info("**/*.py")) == ["/src/main.py", "/src/pkg/util.py"]
    assert escapes.glob_info("../*.txt") == []
    grep = escapes.grep_raw("secret")
    assert grep == []
    assert "key" not in str(escapes.grep_raw("a.b"))


def test_symlinks_within_the_root_are_followed(backend: FilesystemBackend, root: Path) -> None:
    (root / "alias.py").symlink_to(root / "src" / "main.py")
    assert backend.read("/alias.py").startswith("     1\timport os")
    matches = backend.grep_raw("import os")
    assert isinstance(matches, list)
    assert [m["path"] for m in matches] == ["/alias.py", "/src/main.py"]


# --- real paths ----------------------------------------------------------------------


def test_without_virtual_mode_paths_are_real_and_still_confined(root: Path) -> None:
    backend = FilesystemBackend(root_dir=root, virtual_mode=False)
    assert backend.get_cwd() == str(root.resolve())
    main = str(root / "src" / "main.py")
    assert backend.read(main) == backend.read("src/main.py")
    assert paths(backend.glob_info("**/*.py", path=str(root))) == [
        main,
        str(root / "src" / "pkg" / "util.py"),
    ]
    assert backend.write("new.txt", "x").path == str(root / "new.txt")
    outside = str(root.parent / "secret.txt")
    assert backend.read(outside) == f"Error: Path '{outside}' is outside the root directory"


def test_cwd_is_the_root_folder(root: Path) -> None:
    assert FilesystemBackend(root_dir=root).get_cwd() == str(root.resolve())


def test_default_root_is_the_current_directory(root: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.chdir(root / "src")
    backend = FilesystemBackend()
    assert backend.get_cwd() == str((root / "src").resolve())
    assert paths(backend.ls_info("/")) == ["/main.py", "/pkg/"]


@pytest.mark.parametrize(
    ("name", "error", "reason"),
    [
        ("missing", FileNotFoundError, "does not exist"),
        ("README.md", NotADirectoryError, "is not a folder"),
        ("README.md/below", FileNotFoundError, "does not exist"),
    ],
)
def test_a_root_that_is_no_folder_is_refused(
    root: Path, name: str, error: type[OSError], reason: str
) -> None:
    # A typo in root_dir must not list as empty and then grow a new tree on the first write.
    with pytest.raises(error, match=reason) as raised:
        FilesystemBackend(root_dir=root / name)
    assert raised.value.filename == str((root / name).resolve())
    assert not (root / "missing").exists()
